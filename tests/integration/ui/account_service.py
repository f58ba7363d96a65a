#!/usr/bin/env python3
"""A scriptable account web service for tests, on 127.0.0.1 only.

  account_service.py --dir DIR [--cert FILE --key FILE]

Writes the port it listens on to DIR/port once it is ready. Every request is appended to
DIR/requests.jsonl as {"path", "query", "headers"}. Answers come from DIR/plan.json, read at
each request:

  {"GetOVPN": [{"status": 503, "body": "down"}, {"status": 200, "body": "-1"}],
   "GetVPNServers": [{"status": 200, "body": "[]"}],
   "files": {"profile.ovpn": "remote 127.0.0.1 1194\\n"}}

A resource's answers are used in order, the last one repeated; the counters restart whenever
the plan's text changes. An answer may carry "redirect": URL (status 302 unless given),
"drop": true to close the connection without answering, or "delay": seconds to wait before
answering (other requests are served meanwhile).
"/files/NAME" serves plan["files"][NAME], or 404.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time
import urllib.parse


class State:
    def __init__(self, directory):
        self.directory = directory
        self.lock = threading.Lock()
        self.plan_text = None
        self.counters = {}

    def plan(self):
        try:
            with open(os.path.join(self.directory, "plan.json"), encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            text = "{}"
        if text != self.plan_text:
            self.plan_text = text
            self.counters = {}
        return json.loads(text)

    def answer(self, resource):
        plan = self.plan()
        answers = plan.get(resource)
        if not answers:
            return {"status": 404, "body": "no such resource"}
        n = self.counters.get(resource, 0)
        self.counters[resource] = n + 1
        return answers[min(n, len(answers) - 1)]

    def record(self, handler, path, query):
        entry = {"path": path, "query": query, "headers": dict(handler.headers.items())}
        with open(os.path.join(self.directory, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def make_handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def send_text(self, status, body, headers=()):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            query = {k: v[0] for k, v in query.items()}
            with state.lock:
                state.record(self, url.path, query)
                if url.path.startswith("/files/"):
                    files = state.plan().get("files", {})
                    name = urllib.parse.unquote(url.path[len("/files/"):])
                    if name in files:
                        self.send_text(200, files[name])
                    else:
                        self.send_text(404, "not found")
                    return
                answer = state.answer(url.path.rsplit("/", 1)[-1])
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if answer.get("drop"):
                self.close_connection = True
                return
            if "redirect" in answer:
                self.send_text(answer.get("status", 302), "", [("Location", answer["redirect"])])
            else:
                self.send_text(answer.get("status", 200), answer.get("body", ""))

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    state = State(args.dir)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
