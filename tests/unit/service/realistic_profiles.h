/*
 * Builds six client profiles as plain text from caller-supplied keys and one port, each paired
 * with the exact lines the allow-list's copy is expected to drop. The ca, cert and key blocks are
 * shared by every profile. The static key goes in only where a shape carries tls-auth or
 * tls-crypt. Callers pick a profile by comparing its shape string, so changing a shape's wording
 * breaks any lookup by that text. Each call builds the whole list afresh; nothing is cached or
 * shared between calls.
 */
#pragma once

// Client profiles in the shapes VPN providers and projects publish them, written from
// OpenVPN's manual: the directives they carry, their order and their inline blocks. Keys come
// from the caller (placeholders for the allow-list's own tests, the throwaway test PKI where
// the real OpenVPN reads the copy). Every server is on loopback.

#include <string>
#include <vector>

namespace tarnwick::service::test {

// Each field must end in a line end because Inline puts the closing tag straight after it; without
// one, the closing tag would join the last PEM line. An empty field, such as a crl the caller
// leaves blank, gives an empty inline block.
struct ProfileKeys {
  std::string ca, cert, key, staticKey, crl;  // PEM text, each ending in a line end
};

// shape points at a string literal with static lifetime, so compare it as a std::string rather
// than by pointer. removed holds whole lines without their line end, matched against text exactly.
// An empty list, as in the connection-block shape, means nothing is expected to be dropped.
struct RealisticProfile {
  const char* shape;
  std::string text;
  // The lines the copy leaves out, exactly as written in text.
  std::vector<std::string> removed;
};

// Wraps PEM text in an OpenVPN inline block. For example, Inline("ca", "X\n") gives
// "<ca>\nX\n</ca>\n", adding no line end of its own before the closing tag.
inline std::string Inline(const std::string& tag, const std::string& pem) {
  return "<" + tag + ">\n" + pem + "</" + tag + ">\n";
}

// port: a loopback port where nothing answers.
inline std::vector<RealisticProfile> RealisticProfiles(const ProfileKeys& k, int port) {
  // The port is formatted once and spliced into every remote, port, rport and http-proxy line that
  // names it. The one exception is the proxied connection's own remote, which keeps 443.
  const std::string p = std::to_string(port);
  // The ca, cert and key blocks, in that order, close every profile. Only three shapes add a
  // static key after them: two as tls-auth preceded by key-direction 1, and one as tls-crypt.
  const std::string keys = Inline("ca", k.ca) + Inline("cert", k.cert) + Inline("key", k.key);
  // Each text starts with adjacent string literals that merge at compile time, then meets p or
  // keys, which are std::string, so the + chain builds a std::string. Joining two bare literals
  // with + would not compile, so any new piece must follow a std::string operand.
  return {
      {"appliance export: setenv hints, Windows DNS line, tls-auth",
       "# Automatically generated profile\n"
       "setenv FORWARD_COMPATIBLE 1\n"
       "client\n"
       "server-poll-timeout 4\n"
       "nobind\n"
       "remote 127.0.0.1 " +
           p +
           " udp\n"
           "dev tun\n"
           "dev-type tun\n"
           "remote-cert-tls server\n"
           "tls-version-min 1.2\n"
           "reneg-sec 604800\n"
           "sndbuf 0\n"
           "rcvbuf 0\n"
           "auth SHA256\n"
           "data-ciphers AES-256-GCM:AES-128-GCM\n"
           "verb 3\n"
           "setenv PUSH_PEER_INFO\n"
           "setenv CLIENT_CERT 0\n"
           "setenv IV_GUI_VER \"tarnwick-test 1.0\"\n"
           "setenv UV_PROFILE_KIND standard\n"
           "ignore-unknown-option block-outside-dns\n"
           "setenv opt block-outside-dns\n" +
           keys + "key-direction 1\n" + Inline("tls-auth", k.staticKey),
       {"setenv opt block-outside-dns"}},

      {"classic provider: old cipher options and Windows routing",
       "client\n"
       "dev tun\n"
       "proto udp\n"
       "remote localhost " +
           p +
           "\n"
           "resolv-retry infinite\n"
           "nobind\n"
           "persist-key\n"
           "persist-tun\n"
           "cipher AES-128-CBC\n"
           "data-ciphers AES-128-CBC\n"
           "ncp-disable\n"
           "keysize 128\n"
           "auth sha1\n"
           "tls-client\n"
           "ns-cert-type server\n"
           "comp-lzo no\n"
           "verb 1\n"
           "reneg-sec 0\n"
           "disable-occ\n"
           "fast-io\n"
           "mute-replay-warnings\n"
           "route-method exe\n"
           "route-delay 2\n"
           "tun-mtu 1500\n"
           "tun-mtu-extra 32\n"
           "mssfix 1450\n"
           "ping-timer-rem\n"
           "ping 15\n"
           "ping-restart 60\n"
           "key-method 2\n" +
           Inline("crl-verify", k.crl) + keys,
       {"ncp-disable", "keysize 128", "route-method exe", "key-method 2"}},

      {"Linux download with update-resolv-conf scripts",
       "client\n"
       "dev tun\n"
       "proto udp\n"
       "remote 127.0.0.1 " +
           p +
           "\n"
           "nobind\n"
           "persist-key\n"
           "persist-tun\n"
           "remote-cert-tls server\n"
           "verify-x509-name tarnwick-vpn-server name\n"
           "script-security 2\n"
           "up /etc/openvpn/update-resolv-conf\n"
           "down /etc/openvpn/update-resolv-conf\n"
           "down-pre\n"
           "route-up \"/bin/sh -c 'echo up'\"\n"
           "plugin /usr/lib/openvpn/openvpn-plugin-down-root.so /etc/openvpn/down.sh\n"
           "keepalive 10 60\n"
           "txqueuelen 1000\n"
           "passtos\n"
           "replay-window 128 30\n"
           "ifconfig-nowarn\n"
           "auth-nocache\n"
           "verb 3\n" +
           keys + Inline("tls-crypt", k.staticKey),
       {"script-security 2", "up /etc/openvpn/update-resolv-conf",
        "down /etc/openvpn/update-resolv-conf", "down-pre", "route-up \"/bin/sh -c 'echo up'\"",
        "plugin /usr/lib/openvpn/openvpn-plugin-down-root.so /etc/openvpn/down.sh"}},

      {"Windows-first provider over TCP with a pinned server",
       "client\n"
       "dev tun0\n"
       "proto tcp-client\n"
       "remote 127.0.0.1 " +
           p +
           "\n"
           "nobind\n"
           "block-outside-dns\n"
           "register-dns\n"
           "ip-win32 dynamic 0 3600\n"
           "data-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
           "tls-cipher "
           "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384:TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\n"
           "tls-version-min 1.2 or-highest\n"
           "auth-retry nointeract\n"
           "inactive 3600 1000000\n"
           "compress lz4-v2\n"
           "allow-compression asym\n"
           "comp-noadapt\n"
           "tun-ipv6\n"
           "reneg-bytes 0\n"
           "persist-remote-ip\n"
           "push-peer-info\n"
           "connect-retry 2 10\n"
           "<peer-fingerprint>\n"
           "5A:3F:0C:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:"
           "BB:CC:DD\n"
           "</peer-fingerprint>\n" +
           keys,
       {"block-outside-dns", "register-dns", "ip-win32 dynamic 0 3600"}},

      {"fallback list of <connection> blocks with a proxy",
       "client\n"
       "dev tun\n"
       "nobind\n"
       "connect-retry 1 1\n"
       "<connection>\n"
       "remote 127.0.0.1 " +
           p +
           " udp\n"
           "explicit-exit-notify 1\n"
           "</connection>\n"
           "<connection>\n"
           "remote ::1 " +
           p +
           " tcp-client\n"
           "connect-timeout 5\n"
           "</connection>\n"
           "<connection>\n"
           "remote localhost 443 tcp-client\n"
           "http-proxy 127.0.0.1 " +
           p +
           "\n"
           "</connection>\n"
           "http-proxy-retry\n"
           "remote-random\n"
           "persist-key\n"
           "verb 3\n" +
           keys + "key-direction 1\n" + Inline("tls-auth", k.staticKey),
       {}},

      {"static tunnel addresses, IPv6 routes, fixed local port",
       "client\n"
       "dev tun\n"
       "proto udp4\n"
       "local 127.0.0.1\n"
       "remote 127.0.0.1\n"
       "port " +
           p +
           "\n"
           "rport " +
           p +
           "\n"
           "lport 0\n"
           "ifconfig 10.8.0.2 10.8.0.1\n"
           "ifconfig-ipv6 fd00:8::2/64 fd00:8::1\n"
           "route 10.9.0.0 255.255.0.0\n"
           "route-ipv6 2000::/3\n"
           "route-ipv6 fd00:9::/48 fd00:8::1 5\n"
           "fragment 1300 mtu\n"
           "mssfix 1300 mtu\n"
           "pull-filter ignore \"redirect-gateway\"\n"
           "ipchange /usr/local/bin/note-address\n"
           "verb 4\n" +
           keys,
       {"ipchange /usr/local/bin/note-address"}},
  };
}

}  // namespace tarnwick::service::test
