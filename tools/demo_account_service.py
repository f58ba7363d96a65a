#!/usr/bin/env python3
"""Demo account web service for Tarnwick VPN, on loopback, for the demo and the tests.

Answers the two account requests over plain HTTP and HTTPS (the throwaway test PKI):

  GET <any prefix>/GetOVPN?userName=U&userPassword=P&countryCode=CC
      "-1" when the user name and password are not accepted; otherwise the https address of
      a freshly issued profile for that country, served by this service itself (single use,
      valid for a few minutes). An unknown country code gets status 404.
  GET <any prefix>/GetVPNServers
      the JSON array of the countries: [{"code": "de", "name": "Germany"}, ...]

Each country's profile points at its own local OpenVPN server (tools/vpn-server.sh), as the
countries file says; the profile text comes from tools/make-profile.sh.

  demo_account_service.py --pki DIR [--accounts FILE] [--countries FILE]
                          [--http-port N] [--https-port N] [--ready-file FILE]
  demo_account_service.py hash-password PASSWORD     prints a line for the accounts file

Port 0 (the default) lets the system choose; the addresses in use are printed on standard
output and, with --ready-file, written there as JSON once the service answers requests.
SIGTERM or SIGINT stops it.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOLS_DIR = os.path.dirname(os.path.abspath(__file__))
HOST = "127.0.0.1"
PROFILE_LIFETIME_S = 300
CONNECTION_TIMEOUT_S = 10
HASH_ITERATIONS = 100_000


def hash_password(password, salt=None, iterations=HASH_ITERATIONS):
    """The accounts file keeps only salted PBKDF2 hashes, never the password itself."""
    salt = salt or secrets.token_bytes(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations)
    return "pbkdf2_sha256${}${}${}".format(
        iterations, base64.b64encode(salt).decode(), base64.b64encode(digest).decode())


def check_password(password, stored):
    try:
        scheme, iterations, salt, digest = stored.split("$")
        if scheme != "pbkdf2_sha256":
            return False
        expected = base64.b64decode(digest)
        actual = hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"),
                                     base64.b64decode(salt), int(iterations))
    except (ValueError, TypeError):
        return False
    return hmac.compare_digest(actual, expected)


def load_accounts(path):
    """Lines 'user:hash'; blank lines and lines starting with # are skipped."""
    accounts = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            user, sep, stored = line.partition(":")
            if not sep or not user or not stored:
                raise ValueError("{}:{}: want 'user:hash'".format(path, number))
            accounts[user] = stored
    return accounts


class Country:
    def __init__(self, code, port, net, dev, proto, name):
        self.code, self.port, self.net, self.dev, self.proto, self.name = (
            code, port, net, dev, proto, name)


COUNTRY_LINE = re.compile(
    r"^(?P<code>[A-Za-z]{2,3})\s+(?P<port>\d{1,5})\s+(?P<net>\d{1,3}\.\d{1,3}\.\d{1,3})\s+"
    r"(?P<dev>[A-Za-z0-9_-]{1,15})\s+(?P<proto>udp|tcp)\s+(?P<name>\S.*)$")


def load_countries(path):
    """Lines 'code port net device proto name', in the order the client lists them."""
    countries = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            m = COUNTRY_LINE.match(line)
            if not m or not 1 <= int(m["port"]) <= 65535:
                raise ValueError("{}:{}: want 'code port net device udp|tcp name'".format(
                    path, number))
            countries.append(Country(m["code"].lower(), int(m["port"]), m["net"], m["dev"],
                                     m["proto"], m["name"].strip()))
    return countries


class ProfileStore:
    """Issued profiles by token; each is handed out once and only within its lifetime."""

    def __init__(self, lifetime_s=PROFILE_LIFETIME_S):
        self._lifetime = lifetime_s
        self._lock = threading.Lock()
        self._profiles = {}

    def issue(self, text):
        token = secrets.token_urlsafe(24)
        now = time.monotonic()
        with self._lock:
            self._profiles = {t: p for t, p in self._profiles.items() if p[1] > now}
            self._profiles[token] = (text, now + self._lifetime)
        return token

    def take(self, token):
        with self._lock:
            entry = self._profiles.pop(token, None)
        if entry is None or entry[1] <= time.monotonic():
            return None
        return entry[0]


class AccountService:
    def __init__(self, pki, accounts, countries, make_profile=None):
        self.pki = pki
        self.accounts = accounts
        self.countries = countries
        self.profiles = ProfileStore()
        self.make_profile = make_profile or os.path.join(TOOLS_DIR, "make-profile.sh")
        self.https_base = None  # set once the https listener has its port

    def credentials_ok(self, user, password):
        stored = self.accounts.get(user)
        if stored is None:
            # Same work for unknown users, so timing does not tell which names exist.
            check_password(password, hash_password("", b"\0" * 16))
            return False
        return check_password(password, stored)

    def country(self, code):
        code = code.strip().lower()
        return next((c for c in self.countries if c.code == code), None)

    def profile_text(self, country):
        proto = "udp" if country.proto == "udp" else "tcp-client"
        return subprocess.run(
            [self.make_profile, "--pki", self.pki, "--port", str(country.port),
             "--proto", proto],
            check=True, capture_output=True, text=True).stdout

    def servers_json(self):
        return json.dumps([{"code": c.code, "name": c.name} for c in self.countries])


def make_handler(service):
    class Handler(BaseHTTPRequestHandler):
        server_version = "TarnwickDemoAccounts/1.0"
        protocol_version = "HTTP/1.1"
        timeout = CONNECTION_TIMEOUT_S
        # An answer goes out in two writes (head, then body). With Nagle's algorithm the body
        # of an answer on a kept-alive connection waits for the client's delayed ACK (40 ms).
        disable_nagle_algorithm = True

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            resource = url.path.rstrip("/").rsplit("/", 1)[-1]
            if resource == "GetVPNServers":
                self.answer(200, service.servers_json(), "application/json")
            elif resource == "GetOVPN":
                self.get_ovpn(query)
            elif url.path.startswith("/profiles/") and self.is_https():
                self.get_profile(url.path[len("/profiles/"):])
            else:
                self.answer(404, "not found\n")

        def get_ovpn(self, query):
            def value(name):
                return query.get(name, [""])[0]

            if not service.credentials_ok(value("userName"), value("userPassword")):
                self.answer(200, "-1")
                return
            country = service.country(value("countryCode"))
            if country is None:
                self.answer(404, "no servers for this country\n")
                return
            try:
                text = service.profile_text(country)
            except (OSError, subprocess.CalledProcessError) as e:
                sys.stdout.write("could not make a profile for {}: {}\n".format(country.code, e))
                self.answer(500, "could not issue a profile\n")
                return
            token = service.profiles.issue(text)
            self.answer(200, "{}/profiles/{}.ovpn".format(service.https_base, token))

        def get_profile(self, name):
            token = name[:-len(".ovpn")] if name.endswith(".ovpn") else name
            text = service.profiles.take(token)
            if text is None:
                self.answer(404, "no such profile\n")
            else:
                self.answer(200, text, "application/x-openvpn-profile")

        def is_https(self):
            return isinstance(self.connection, ssl.SSLSocket)

        def answer(self, status, body, content_type="text/plain"):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type + "; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *args):
            # The query carries the password and the path a profile token: log neither.
            path = urllib.parse.urlsplit(self.path).path
            if path.startswith("/profiles/"):
                path = "/profiles/..."
            scheme = "https" if self.is_https() else "http"
            sys.stdout.write("{} {} {} -> {}\n".format(
                scheme, self.command, path, args[1] if len(args) > 1 else ""))
            sys.stdout.flush()

    return Handler


class TlsHTTPServer(ThreadingHTTPServer):
    """Does the TLS handshake in the connection's own thread, so that one slow or broken
    client never holds up the accept loop."""

    def __init__(self, address, handler, context):
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        request.settimeout(CONNECTION_TIMEOUT_S)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stdout.write("https: handshake with {} failed: {}\n".format(client_address[0], e))
            sys.stdout.flush()
            return
        super().finish_request(request, client_address)


class Listeners:
    """The plain and the TLS listener, each served by its own thread."""

    def __init__(self, service, http_port, https_port):
        handler = make_handler(service)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(os.path.join(service.pki, "https-server.crt"),
                                os.path.join(service.pki, "https-server.key"))
        self.http = ThreadingHTTPServer((HOST, http_port), handler)
        try:
            self.https = TlsHTTPServer((HOST, https_port), handler, context)
        except OSError:
            self.http.server_close()
            raise
        self.http_url = "http://{}:{}".format(HOST, self.http.server_address[1])
        self.https_url = "https://{}:{}".format(HOST, self.https.server_address[1])
        service.https_base = self.https_url
        self.threads = [threading.Thread(target=s.serve_forever, daemon=True)
                        for s in (self.http, self.https)]

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        for s in (self.http, self.https):
            s.shutdown()
            s.server_close()


def write_ready_file(path, listeners):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"http": listeners.http_url, "https": listeners.https_url,
                   "pid": os.getpid()}, f)
    os.replace(tmp, path)


def main(argv):
    if argv[:1] == ["hash-password"]:
        if len(argv) != 2:
            print("usage: demo_account_service.py hash-password PASSWORD", file=sys.stderr)
            return 2
        print(hash_password(argv[1]))
        return 0

    parser = argparse.ArgumentParser(description="Demo account web service (loopback only).")
    parser.add_argument("--pki", required=True, help="directory made by tools/make-pki.sh")
    parser.add_argument("--accounts", default=os.path.join(TOOLS_DIR, "demo-accounts.txt"))
    parser.add_argument("--countries", default=os.path.join(TOOLS_DIR, "demo-countries.txt"))
    parser.add_argument("--http-port", type=int, default=0)
    parser.add_argument("--https-port", type=int, default=0)
    parser.add_argument("--ready-file")
    args = parser.parse_args(argv)

    try:
        service = AccountService(os.path.abspath(args.pki), load_accounts(args.accounts),
                                 load_countries(args.countries))
        listeners = Listeners(service, args.http_port, args.https_port)
    except (OSError, ValueError, ssl.SSLError) as e:
        print("demo_account_service.py: {}".format(e), file=sys.stderr)
        return 1

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    listeners.start()
    print("account service: {} and {}".format(listeners.http_url, listeners.https_url),
          flush=True)
    if args.ready_file:
        write_ready_file(args.ready_file, listeners)
    stop.wait()
    listeners.stop()
    if args.ready_file:
        try:
            os.remove(args.ready_file)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
