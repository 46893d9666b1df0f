#!/usr/bin/env python3
"""The loopback HTTP(S) server of the tests: fixed routes for the clients, files for the rest.

Usage: loopback_server.py [--tls CERT KEY] [--root DIR] [--log FILE] [--lifetime SECONDS]

Prints "PORT <n>" once it listens, then serves until standard input closes (the test process that
started it went away), it is killed, or --lifetime seconds (300 by default) have passed.

Routes, for every method:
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
  /hangup             200 "bye" as if the connection stayed open, then closes it

Any other path is a file below --root (404 without one). A file may have a sidecar
"<name>.serve.json" that changes how it is answered: {"status": 500} (status code), {"delay": 5}
(seconds before the answer), {"repeat": ["a", 1000]} (a body of that many copies of the byte instead
of the file), {"pad": [" ", 1000]} (the file followed by that many copies of the byte).

With --log every request path is appended to FILE once the request has been read.
"""

import base64
import json
import mimetypes
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

ROUTES = {"echo", "status", "bytes", "chunked", "delay", "stall", "trickle", "redirect",
          "set-cookie", "barrier", "hangup"}

barrier_lock = threading.Condition()
barrier_count = 0
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None
    log_path = None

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
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.log_path:
            with log_lock, open(self.log_path, "a") as log:
                log.write(self.path + "\n")
        url = urlparse(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] in ROUTES:
            self.route(url, parts, body)
        elif self.root:
            self.serve_file(url.path)
        else:
            self.reply(404, b"no such path")

    def route(self, url, parts, body):
        global barrier_count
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
        elif head == "hangup":
            self.reply(200, b"bye")
            self.close_connection = True

    def serve_file(self, url_path):
        root = os.path.normpath(self.root)
        path = os.path.normpath(os.path.join(root, url_path.lstrip("/")))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.reply(404, b"")
            return
        serve = {}
        if os.path.isfile(path + ".serve.json"):
            with open(path + ".serve.json") as f:
                serve = json.load(f)
        if serve.get("delay"):
            time.sleep(serve["delay"])
        status = serve.get("status", 200)
        with open(path, "rb") as f:
            content = f.read()
        kind, _ = mimetypes.guess_type(path)
        headers = [("Content-Type", kind + ("; charset=utf-8" if kind.startswith("text/") else ""))
                   ] if kind else []
        if "repeat" in serve or "pad" in serve:
            byte, count = serve.get("repeat") or serve["pad"]
            if "repeat" in serve:
                content = b""
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(content) + count))
            self.end_headers()
            chunk = byte.encode() * (1 << 20)
            left = count
            try:
                self.wfile.write(content)
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        self.reply(status, content, headers)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any
    do_PROPFIND = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # failed handshakes and dropped connections are expected (clients that give up)


def watch_stdin(server):
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)


def main():
    args = sys.argv[1:]
    server = Server(("127.0.0.1", 0), Handler)
    lifetime = 300
    while args:
        flag = args.pop(0)
        if flag == "--tls":
            cert, key = args.pop(0), args.pop(0)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            # The handshake happens in the request's own thread, so one stalled client never
            # holds up the others.
            server.socket = context.wrap_socket(server.socket, server_side=True,
                                                do_handshake_on_connect=False)
        elif flag == "--root":
            Handler.root = args.pop(0)
        elif flag == "--log":
            Handler.log_path = args.pop(0)
        elif flag == "--lifetime":
            lifetime = float(args.pop(0))
        else:
            sys.exit("unknown option " + flag)
    # Never outlive the test that started us, even when it forgot to stop us or crashed.
    threading.Thread(target=watch_stdin, args=(server,), daemon=True).start()
    threading.Timer(lifetime, lambda: os._exit(0)).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
