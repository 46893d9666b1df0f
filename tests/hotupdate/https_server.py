#!/usr/bin/env python3
"""HTTPS server on loopback for the hot-update tests.

Usage: https_server.py ROOT CERT KEY LOG

Serves the files below ROOT. A file may have a sidecar "<name>.serve.json" that changes how it is
answered: {"status": 500} (status code), {"delay": 5} (seconds before the answer),
{"repeat": ["a", 1000]} (a body of that many copies of the byte instead of the file),
{"pad": [" ", 1000]} (the file followed by that many copies of the byte). Every request
path is appended to LOG once the request has been read. Prints the port on the first line of
standard output; ends when standard input closes (the test process that started it went away).
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time

root, cert, key, log_path = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log_path, "a") as log:
            log.write(self.path + "\n")
        path = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
        if not path.startswith(os.path.normpath(root) + os.sep) or not os.path.isfile(path):
            self.answer(404, b"")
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
        if "repeat" in serve or "pad" in serve:
            byte, count = serve.get("repeat") or serve["pad"]
            if "repeat" in serve:
                content = b""
            self.send_response(status)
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
        self.answer(status, content)

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes are expected (clients that refuse the certificate)


def watch_stdin():
    while sys.stdin.buffer.read(1):
        pass
    os._exit(0)


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
# The handshake happens in the request's own thread, so one stalled client never holds up others.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
threading.Thread(target=watch_stdin, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
