#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 for the client tests.

Prints "PORT <n>" once it listens, then serves until killed (or for --lifetime seconds at most).

  /echo[...]          200, a JSON object with the method, path, headers and base64 body
  /status/<code>      that status, body "status <code>"
  /bytes/<n>          n bytes (with Content-Length)
  /chunked/<n>        n bytes in chunked encoding
  /delay/<ms>         200 after ms milliseconds, body "<ms>"
  /stall              reads the request, then never answers
  /trickle/<n>        announces n bytes, sends one every 0.3 s
  /redirect?to=PATH   302 to PATH
  /set-cookie         200 with "Set-Cookie: session=s3cr3t; Path=/"
  /barrier/<n>        answers once n requests wait at the barrier (503 after 10 s)
"""

import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

barrier_lock = threading.Condition()
barrier_count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        global barrier_count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlparse(self.path)
        parts = url.path.strip("/").split("/")
        head = parts[0]
        if head == "echo":
            doc = {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": base64.b64encode(body).decode(),
            }
            self.reply(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif head == "status":
            code = int(parts[1])
            self.reply(code, ("status %d" % code).encode())
        elif head == "bytes":
            self.reply(200, bytes(i % 256 for i in range(int(parts[1]))))
        elif head == "chunked":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = bytes(i % 256 for i in range(n))
            for i in range(0, n, 500):
                piece = data[i:i + 500]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif head == "delay":
            ms = int(parts[1])
            time.sleep(ms / 1000.0)
            self.reply(200, str(ms).encode())
        elif head == "stall":
            time.sleep(60)
            self.close_connection = True
        elif head == "trickle":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.3)
        elif head == "redirect":
            to = parse_qs(url.query).get("to", ["/echo"])[0]
            self.reply(302, b"", [("Location", to)])
        elif head == "set-cookie":
            self.reply(200, b"set", [("Set-Cookie", "session=s3cr3t; Path=/")])
        elif head == "barrier":
            n = int(parts[1])
            with barrier_lock:
                barrier_count += 1
                barrier_lock.notify_all()
                met = barrier_lock.wait_for(lambda: barrier_count >= n, timeout=10)
            self.reply(200 if met else 503, b"barrier")
        else:
            self.reply(404, b"no such path")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any
    do_PROPFIND = handle_any


def main():
    args = sys.argv[1:]
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    lifetime = 300
    while args:
        flag = args.pop(0)
        if flag == "--tls":
            cert, key = args.pop(0), args.pop(0)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            server.socket = context.wrap_socket(server.socket, server_side=True)
        elif flag == "--lifetime":
            lifetime = float(args.pop(0))
    # Never outlive a test that forgot to stop us.
    threading.Timer(lifetime, lambda: server.shutdown()).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
