#!/usr/bin/python3
"""The proof of work in the browser: headless chromium loads a blank page
served from 127.0.0.1 that starts demo/page/work.js as a Web Worker, solves
RUNS works of BITS bits (fresh random salts) one after the other and prints
the median, quartiles and the hashes per second. Pin with taskset to one core
(`taskset -c 2 bench/load/spam/work_browser.py`); the machine is shared, so
compare with the native figures of work_bench from the same minute.

Settings (environment): BITS (default 20), RUNS (default 21).
"""

import functools
import http.server
import json
import os
import secrets
import statistics
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests"))

from harness import Browser  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>work</title>
<script>
function solve(salt, bits) {
  return new Promise((resolve, reject) => {
    const worker = new Worker("/work.js");
    worker.onmessage = (event) => { worker.terminate(); resolve(event.data); };
    worker.onerror = (event) => reject(new Error(event.message));
    worker.postMessage({ salt, bits });
  });
}
</script>"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(directory):
    handler = functools.partial(QuietHandler, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    bits = int(os.environ.get("BITS", "20"))
    runs = int(os.environ.get("RUNS", "21"))
    with tempfile.TemporaryDirectory() as directory:
        site = os.path.join(directory, "site")
        os.mkdir(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(PAGE)
        with open(os.path.join(ROOT, "demo", "page", "work.js")) as f, \
                open(os.path.join(site, "work.js"), "w") as out:
            out.write(f.read())
        server = serve(site)
        browser = Browser(directory)
        try:
            browser.call("Page.navigate", url="http://127.0.0.1:%d/" % server.server_port)
            browser.evaluate("new Promise(r => document.readyState === 'complete' ? r() :"
                             " addEventListener('load', () => r()))", wait=True)
            times, hashes = [], []
            for _ in range(runs):
                salt = secrets.token_hex(16)
                found = browser.evaluate("solve(%s, %d)" % (json.dumps(salt), bits), wait=True)
                times.append(found["milliseconds"])
                hashes.append(found["hashes"])
        finally:
            browser.stop()
            server.shutdown()
    quartiles = statistics.quantiles(times, n=4)
    rate = sum(hashes) / (sum(times) / 1000)
    print("work of %d bits in chromium, %d runs: median %.0f ms (quartiles %.0f-%.0f ms), "
          "%.2f M hashes/s" % (bits, runs, statistics.median(times), quartiles[0], quartiles[2],
                               rate / 1e6))


if __name__ == "__main__":
    main()
