#!/usr/bin/python3
"""An HTTPS receiver on 127.0.0.1 for the webhook client's tests.

Usage: https_server.py CERT KEY OUT STATUS... ; prints "ready <port>", then
answers each POST with the next status in turn (the last one ever after)
after appending one JSON line to OUT per request: path, headers, body.
Status 0 stands for a 200 whose head never ends within 16 KiB."""
import http.server
import json
import ssl
import sys

statuses = [int(s) for s in sys.argv[4:]] or [200]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        status = statuses.pop(0) if len(statuses) > 1 else statuses[0]
        with open(sys.argv[3], "a", encoding="utf-8") as out:
            out.write(json.dumps({"path": self.path,
                                  "headers": dict(self.headers),
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        if status == 0:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 20000)
            self.wfile.write(b"\r\n\r\n")
            return
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", server.server_address[1], flush=True)
server.serve_forever()
