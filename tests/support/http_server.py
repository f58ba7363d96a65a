#!/usr/bin/env python3
"""A small HTTP(S) server on loopback for tests.

    http_server.py --port-file FILE [--cert CRT --key KEY] [--silent] [--keep-alive]
                   [--routes ROUTES.json] [--log LOG]

Binds 127.0.0.1 on a free port and writes the port to FILE once it listens (written whole, so
a reader never sees half a number). With --cert/--key it speaks HTTPS. With --silent it only
listens: the kernel accepts connections, nothing ever answers.

Routes (GET):
  /bytes/N          200, N bytes: byte i is (i * 7 + 3) % 256
  /empty            200 with an empty body
  /status/CODE      that status, body "status CODE\\n"
  /unsized/N        200, the /bytes/N body without a length: it ends when the connection closes
  /redirect?to=URL  302 to URL
  /headers          200, the request's headers as "Name: value\\n" lines
  /broken           promises 100 bytes, sends 10, closes the connection
  /stall            promises 100 bytes, sends 1, then never sends more
  ROUTES.json       {"/path": {"status": 200, "headers": {"N": "v"}, "body": "text"}} adds
                    canned answers; the path is matched without its query
Anything else is 404. --log appends one JSON line per request: method, path, headers, the
connection (the client's port, one per TCP connection) and, over HTTPS, whether the TLS
handshake resumed an earlier session ("resumed"). --keep-alive answers HTTP/1.1 and keeps the
connection open for the next request; without it every answer closes its connection.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def pattern(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    server_version = "TarnwickTest/1.0"
    log_lock = threading.Lock()

    def log_message(self, format, *args):  # quiet: tests read only what they ask for
        pass

    def answer(self, status, body=b"", headers=None, length=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def record(self):
        log = self.server.options.log
        if not log:
            return
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                 "connection": self.client_address[1]}
        if isinstance(self.connection, ssl.SSLSocket):
            entry["resumed"] = self.connection.session_reused
        with Handler.log_lock, open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def do_GET(self):
        self.record()
        url = urlsplit(self.path)
        path = url.path
        canned = self.server.routes.get(path)
        if canned is not None:
            body = canned.get("body", "").encode("utf-8")
            self.answer(canned.get("status", 200), body, canned.get("headers"))
        elif path.startswith("/bytes/"):
            self.answer(200, pattern(int(path[len("/bytes/"):])),
                        {"Content-Type": "application/octet-stream"})
        elif path.startswith("/unsized/"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(path[len("/unsized/"):])))
            self.wfile.flush()
            self.close_connection = True
        elif path == "/empty":
            self.answer(200)
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            self.answer(code, b"status %d\n" % code)
        elif path == "/redirect":
            target = parse_qs(url.query).get("to", [""])[0]
            self.answer(302, b"", {"Location": target})
        elif path == "/headers":
            text = "".join(f"{k}: {v}\n" for k, v in self.headers.items())
            self.answer(200, text.encode("utf-8"), {"Content-Type": "text/plain"})
        elif path == "/broken":
            self.answer(200, pattern(10), length=100)
            self.close_connection = True
        elif path == "/stall":
            self.answer(200, pattern(1), length=100)
            while True:
                time.sleep(3600)
        else:
            self.answer(404, b"not found\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options, routes, tls):
        if options.keep_alive:
            Handler.protocol_version = "HTTP/1.1"
        self.options = options
        self.routes = routes
        self.tls = tls
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a silent client holds only it.
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(port))
    os.rename(tmp, path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--keep-alive", action="store_true")
    parser.add_argument("--routes")
    parser.add_argument("--log")
    options = parser.parse_args()

    if options.silent:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        write_port(options.port_file, listener.getsockname()[1])
        while True:
            time.sleep(3600)

    routes = {}
    if options.routes:
        with open(options.routes, encoding="utf-8") as f:
            routes = json.load(f)
    tls = None
    if options.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(options.cert, options.key)
    server = Server(options, routes, tls)
    write_port(options.port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
