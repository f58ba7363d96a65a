"""The demo account web service, run as a real process on loopback (HTTP and HTTPS)."""

import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TOOLS = os.path.join(ROOT, "tools")
PKI = os.environ.get("TARNWICK_PKI_DIR", "")

sys.path.insert(0, TOOLS)
import demo_account_service as das  # noqa: E402

# Every directive the service's profile allow-list accepts.
ALLOWED = {
    "client", "tls-client", "pull", "dev", "proto", "remote", "resolv-retry", "nobind",
    "persist-key", "persist-tun", "connect-retry", "connect-timeout", "server-poll-timeout",
    "keepalive", "ping", "ping-restart", "remote-cert-tls", "verify-x509-name", "cipher",
    "data-ciphers", "auth", "tls-version-min", "key-direction", "auth-nocache", "tun-mtu",
    "mssfix", "route-nopull", "verb", "mute",
}
INLINE = {"ca", "cert", "key", "tls-auth", "tls-crypt"}

COUNTRIES = """\
# code port net device proto name
de 31001 10.77.91 tnsrvt1 udp Germany
nl 31002 10.77.92 tnsrvt2 tcp Netherlands
us 31003 10.77.93 tnsrvt3 udp United States
"""
PASSWORD = "s3cret-Pass"


def directives(profile):
    """Directive names outside inline blocks, and the names of the inline blocks."""
    names, blocks, inside = [], [], None
    for line in profile.splitlines():
        line = line.strip()
        if inside:
            if line == "</{}>".format(inside):
                inside = None
            continue
        m = re.fullmatch(r"<([a-z-]+)>", line)
        if m:
            inside = m.group(1)
            blocks.append(inside)
        elif line and not line.startswith(("#", ";")):
            names.append(line.split()[0])
    return names, blocks


class DemoAccountServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(PKI, "ca.crt")):
            raise RuntimeError("TARNWICK_PKI_DIR must name the test PKI (tools/make-pki.sh)")
        cls.tmp = tempfile.TemporaryDirectory()
        accounts = os.path.join(cls.tmp.name, "accounts.txt")
        countries = os.path.join(cls.tmp.name, "countries.txt")
        with open(accounts, "w") as f:
            f.write("# test\nalice:{}\n".format(das.hash_password(PASSWORD)))
        with open(countries, "w") as f:
            f.write(COUNTRIES)
        ready = os.path.join(cls.tmp.name, "ready.json")
        cls.log_path = os.path.join(cls.tmp.name, "service.log")
        cls.log = open(cls.log_path, "w")
        cls.proc = subprocess.Popen(
            [sys.executable, os.path.join(TOOLS, "demo_account_service.py"), "--pki", PKI,
             "--accounts", accounts, "--countries", countries, "--ready-file", ready],
            stdout=cls.log, stderr=subprocess.STDOUT)
        # Ends the service also when the set-up fails from here on (tearDownClass then never runs).
        cls.addClassCleanup(cls.stop_service)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            if cls.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the account service did not start")
            time.sleep(0.05)
        with open(ready) as f:
            cls.urls = json.load(f)
        cls.tls = ssl.create_default_context(cafile=os.path.join(PKI, "ca.crt"))

    @classmethod
    def stop_service(cls):
        cls.proc.terminate()
        try:
            cls.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.proc.kill()
            cls.proc.wait()
        cls.log.close()
        cls.tmp.cleanup()

    def get(self, url):
        """(status, body) of a GET; the https side is verified against the test CA."""
        try:
            with urllib.request.urlopen(url, context=self.tls, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def get_ovpn(self, base, user, password, code):
        query = urllib.parse.urlencode(
            {"userName": user, "userPassword": password, "countryCode": code})
        return self.get("{}/GetOVPN?{}".format(base, query))

    def test_servers_list_the_countries_in_order_on_both_schemes(self):
        for scheme in ("http", "https"):
            with self.subTest(scheme=scheme):
                status, body = self.get(self.urls[scheme] + "/GetVPNServers")
                self.assertEqual(200, status)
                self.assertEqual([{"code": "de", "name": "Germany"},
                                  {"code": "nl", "name": "Netherlands"},
                                  {"code": "us", "name": "United States"}], json.loads(body))

    def test_rejected_credentials_answer_minus_one(self):
        cases = [("alice", "wrong"), ("alice", ""), ("bob", PASSWORD), ("", ""),
                 ("Alice", PASSWORD), ("alice", PASSWORD + " ")]
        for user, password in cases:
            with self.subTest(user=user, password=password):
                self.assertEqual((200, "-1"),
                                 self.get_ovpn(self.urls["http"], user, password, "US"))

    def test_issued_profile_points_at_the_country_server_and_is_served_once(self):
        cases = [("US", 31003, "udp"), ("de", 31001, "udp"), ("Nl", 31002, "tcp-client")]
        for code, port, proto in cases:
            with self.subTest(code=code):
                status, url = self.get_ovpn(self.urls["http"], "alice", PASSWORD, code)
                self.assertEqual(200, status)
                self.assertTrue(url.startswith(self.urls["https"] + "/profiles/"), url)
                status, profile = self.get(url)
                self.assertEqual(200, status)
                self.assertIn("\nremote 127.0.0.1 {}\n".format(port), profile)
                self.assertIn("\nproto {}\n".format(proto), profile)
                self.assertEqual(404, self.get(url)[0])

    def test_profiles_are_self_contained_and_use_only_accepted_directives(self):
        _, url = self.get_ovpn(self.urls["https"], "alice", PASSWORD, "de")
        _, profile = self.get(url)
        names, blocks = directives(profile)
        self.assertLessEqual(set(names), ALLOWED)
        self.assertEqual({"ca", "cert", "key", "tls-crypt"}, set(blocks) & INLINE)
        self.assertLessEqual(set(blocks), INLINE)
        # Split, so that key scanners do not take the test for a key.
        self.assertIn("BEGIN " + "PRIVATE KEY", profile)

    def test_profiles_are_not_served_over_plain_http_and_tokens_are_not_guessable(self):
        _, url = self.get_ovpn(self.urls["http"], "alice", PASSWORD, "de")
        plain = url.replace(self.urls["https"], self.urls["http"])
        self.assertEqual(404, self.get(plain)[0])
        self.assertEqual(404, self.get(self.urls["https"] + "/profiles/guess.ovpn")[0])
        self.assertEqual(200, self.get(url)[0])

    def test_unknown_country_is_not_found(self):
        for code in ("xx", "", "d"):
            with self.subTest(code=code):
                self.assertEqual(404,
                                 self.get_ovpn(self.urls["http"], "alice", PASSWORD, code)[0])

    def read_log(self):
        with open(self.log_path) as f:
            return f.read()

    def test_log_shows_neither_password_nor_profile_token(self):
        downloads = self.read_log().count("GET /profiles/")
        _, url = self.get_ovpn(self.urls["http"], "alice", PASSWORD, "us")
        self.get(url)
        token = url.rsplit("/", 1)[1]
        # The service writes its log line just after the answer.
        deadline = time.monotonic() + 10
        while self.read_log().count("GET /profiles/") <= downloads:
            self.assertLess(time.monotonic(), deadline, "no log line for the download")
            time.sleep(0.02)
        log = self.read_log()
        self.assertIn("GET /GetOVPN", log)
        self.assertNotIn(PASSWORD, log)
        self.assertNotIn(token, log)


class PasswordAndStoreTest(unittest.TestCase):
    def test_password_hashes_check_only_the_right_password(self):
        stored = das.hash_password("demo", iterations=1000)
        cases = [("demo", True), ("Demo", False), ("", False), ("demo ", False)]
        for password, ok in cases:
            with self.subTest(password=password):
                self.assertEqual(ok, das.check_password(password, stored))
        for broken in ("", "plain", "md5$1$AA==$AA==", "pbkdf2_sha256$x$AA==$AA=="):
            with self.subTest(stored=broken):
                self.assertFalse(das.check_password("demo", broken))

    def test_expired_profiles_are_not_handed_out(self):
        store = das.ProfileStore(lifetime_s=0)
        self.assertIsNone(store.take(store.issue("profile")))
        fresh = das.ProfileStore()
        token = fresh.issue("profile")
        self.assertEqual("profile", fresh.take(token))
        self.assertIsNone(fresh.take(token))

    def test_bad_country_lines_are_refused(self):
        cases = ["de 0 10.77.1 tnsrv udp Germany", "de 21941 10.77 tnsrv udp Germany",
                 "de 21941 10.77.1 tn/srv udp Germany", "de 21941 10.77.1 tnsrv sctp Germany",
                 "de 21941 10.77.1 tnsrv udp"]
        for line in cases:
            with self.subTest(line=line), tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write(line + "\n")
                f.flush()
                with self.assertRaises(ValueError):
                    das.load_countries(f.name)


if __name__ == "__main__":
    unittest.main()
