"""Issues an exact number of challenges: POST /api/captcha/new, `total` times
in all, over `connections` keep-alive connections, each sending its share in
pipelined batches. Prints "RESULT requests=<n> ok=<answers with 200>".

usage: issue.py <port> <total> [connections]
"""

import socket
import sys
import threading

BATCH = 50
REQUEST = b"POST /api/captcha/new HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n"


def answers(sock, count):
    """Reads `count` answers; returns how many had status 200."""
    buffered, ok = b"", 0
    for _ in range(count):
        while b"\r\n\r\n" not in buffered:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            buffered += chunk
        head, _, buffered = buffered.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(buffered) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            buffered += chunk
        buffered = buffered[length:]
        ok += head.startswith(b"HTTP/1.1 200 ")
    return ok


def client(port, share, results, index):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        done = ok = 0
        while done < share:
            n = min(BATCH, share - done)
            sock.sendall(REQUEST * n)
            ok += answers(sock, n)
            done += n
        results[index] = (done, ok)


def main():
    port, total = int(sys.argv[1]), int(sys.argv[2])
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    results = [(0, 0)] * connections
    threads = []
    for i in range(connections):
        share = total // connections + (1 if i < total % connections else 0)
        t = threading.Thread(target=client, args=(port, share, results, i))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    print("RESULT requests=%d ok=%d" % (sum(r[0] for r in results), sum(r[1] for r in results)))


if __name__ == "__main__":
    main()
