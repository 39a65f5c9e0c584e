#!/usr/bin/env python3
"""Serves one file with ranges; all connections together send at most RATE
bytes a second (one token bucket), however many there are.

  shared_rate_server.py FILE RATE PORT_FILE
"""
import http.server
import os
import re
import sys
import threading
import time

CHUNK = 64 * 1024


class Bucket:
    def __init__(self, rate):
        self.rate = rate
        self.next = time.monotonic()
        self.lock = threading.Lock()

    def take(self, n):
        with self.lock:
            now = time.monotonic()
            self.next = max(self.next, now) + n / self.rate
            at = self.next
        delay = at - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def handler(path, bucket):
    size = os.path.getsize(path)

    class H(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            first, last = 0, size - 1
            m = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
            if m:
                first = int(m.group(1))
                last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
                self.send_response(206)
                self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(last - first + 1))
            self.send_header("ETag", '"one"')
            self.end_headers()
            with open(path, "rb") as f:
                f.seek(first)
                left = last - first + 1
                while left > 0:
                    n = min(CHUNK, left)
                    bucket.take(n)
                    try:
                        self.wfile.write(f.read(n))
                    except (BrokenPipeError, ConnectionResetError):
                        return
                    left -= n

    return H


def main():
    path, rate, port_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler(path, Bucket(rate)))
    srv.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
