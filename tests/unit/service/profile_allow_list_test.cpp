#include "service/profile_allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::service {
namespace {

using namespace std::string_literals;

const std::string kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
    "-----END CERTIFICATE-----\n";

std::string block(const std::string& tag) {
  return "<" + tag + ">\n" + kPem + "</" + tag + ">\n";
}

// A profile as the account service hands them out: accepted as it stands.
const std::string kGood =
    "client\n"
    "dev tun\n"
    "proto udp\n"
    "remote 127.0.0.1 1194\n"
    "nobind\n"
    "remote-cert-tls server\n"
    "verify-x509-name tarnwick-vpn-server name\n"
    "connect-retry 1 2\n"
    "verb 3\n" +
    block("ca") + block("cert") + block("key") + block("tls-crypt");

TEST(ProfileAllowList, AcceptsProfilesMadeOfAllowedDirectives) {
  const std::vector<std::string> profiles = {
      kGood,
      // Windows line ends, comments, blank lines, a byte-order mark, quoting, a leading "--".
      "\xEF\xBB\xBF# comment\r\nclient\r\n\r\n; other comment\r\n--dev tun\r\n"
      "\"remote\" 'vpn.example.com' 443 tcp-client\r\n<ca>\r\n" +
          kPem + "</ca>\r\n",
      "tls-client\npull\ndev tun3\ndev-type tun\nremote-random\nresolv-retry infinite\n"
      "persist-key\npersist-tun\nconnect-timeout 5\nserver-poll-timeout 5\n"
      "explicit-exit-notify 2\nkeepalive 10 60\nping 5\nping-restart 30\nreneg-sec 3600\n"
      "cipher AES-256-GCM\ndata-ciphers AES-256-GCM:CHACHA20-POLY1305\n"
      "data-ciphers-fallback AES-128-CBC\nauth SHA256\ntls-version-min 1.2 or-highest\n"
      "tls-cipher TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256\ntls-ciphersuites "
      "TLS_AES_256_GCM_SHA384\n"
      "key-direction 1\nauth-nocache\ntun-mtu 1500\nmssfix 1400\nredirect-gateway def1 "
      "bypass-dhcp\n"
      "route 10.0.0.0 255.0.0.0 vpn_gateway 5\nroute-nopull\npull-filter ignore \"route \"\n"
      "mute 20\ncomp-lzo no\ncompress lz4-v2\ndhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN "
      "corp.example\n"
      "hand-window 30\ntls-timeout 2\nsetenv opt verb 4\nverb 3 # trailing comment\n" +
          block("tls-auth") + block("tls-crypt-v2"),
      // A closing tag may carry trailing blanks.
      "<ca>\n" + kPem + "</ca>  \t\n",
      "",
  };
  for (const auto& p : profiles) {
    const auto v = CheckProfile(p);
    EXPECT_TRUE(v.accepted) << "line " << v.line << ": " << v.reason << "\n" << p;
  }
}

struct Refused {
  const char* what;
  std::string profile;
  int line;  // the line the verdict must name
};

TEST(ProfileAllowList, RefusesEverythingThatCouldRunCodeOrNameFiles) {
  const std::vector<Refused> cases = {
      {"script hook", "client\nup /tmp/x.sh\n", 2},
      {"down hook", "down /tmp/x.sh\n", 1},
      {"tls-verify", "tls-verify /bin/true\n", 1},
      {"script-security", "script-security 2\n", 1},
      {"plugin", "plugin /x.so\n", 1},
      {"engine", "engine dynamic\n", 1},
      {"providers", "providers legacy default\n", 1},
      {"setenv", "setenv FOO bar\n", 1},
      {"setenv-safe", "setenv-safe FOO bar\n", 1},
      {"ignore-unknown-option", "ignore-unknown-option up\nup /x.sh\n", 1},
      {"config", "config /etc/openvpn/other.conf\n", 1},
      {"cd", "cd /root\n", 1},
      {"chroot", "chroot /tmp\n", 1},
      {"tmp-dir", "tmp-dir /tmp\n", 1},
      {"log", "log /etc/passwd\n", 1},
      {"log-append", "log-append /etc/passwd\n", 1},
      {"status", "status /etc/passwd\n", 1},
      {"writepid", "writepid /etc/passwd\n", 1},
      {"replay-persist", "replay-persist /etc/x\n", 1},
      {"genkey", "genkey secret /etc/x\n", 1},
      {"management", "management 0.0.0.0 7505\n", 1},
      {"management option", "management-client-user root\n", 1},
      {"user", "user nobody\n", 1},
      {"group", "group nogroup\n", 1},
      {"daemon", "daemon\n", 1},
      {"syslog", "syslog\n", 1},
      {"dev-node", "dev-node /dev/sda\n", 1},
      {"iproute", "iproute /tmp/ip\n", 1},
      {"mktun", "mktun\n", 1},
      {"auth-user-pass with a file", "auth-user-pass /etc/shadow\n", 1},
      {"ca as a file", "ca /etc/shadow\n", 1},
      {"cert as a file", "cert /root/x.crt\n", 1},
      {"key as a file", "key /root/x.key\n", 1},
      {"tls-auth as a file", "tls-auth /root/ta.key 1\n", 1},
      {"tls-crypt as a file", "tls-crypt /root/tc.key\n", 1},
      {"pkcs12", "pkcs12 /root/x.p12\n", 1},
      {"connection block", "client\n<connection>\nremote 1.2.3.4\nup /x.sh\n</connection>\n", 2},
      {"unknown block", "<dh>\n" + kPem + "</dh>\n", 1},
      {"unknown directive", "frobnicate 1\n", 1},
      {"upper case name", "PLUGIN /x.so\n", 1},
      {"dev tap", "dev tap\n", 1},
      {"dev null", "dev null\n", 1},
      {"server mode", "proto tcp-server\n", 1},
      {"remote with a bad port", "remote 127.0.0.1 99999\n", 1},
      {"verb out of range", "verb 99\n", 1},
      {"dhcp-option other kind", "dhcp-option WINS 10.0.0.1\n", 1},
      {"dhcp-option DNS not an address", "dhcp-option DNS $(id)\n", 1},
      {"cipher naming a path", "cipher /tmp/x\n", 1},
      {"client with arguments", "client x\n", 1},
  };
  for (const auto& c : cases) {
    const auto v = CheckProfile(c.profile);
    EXPECT_FALSE(v.accepted) << c.what;
    EXPECT_EQ(v.line, c.line) << c.what << ": " << v.reason;
    EXPECT_FALSE(v.reason.empty()) << c.what;
  }
}

TEST(ProfileAllowList, SplitsLinesAsOpenVpnDoesSoNoTrickHidesADirective) {
  const std::vector<Refused> cases = {
      {"leading double dash", "client\n--plugin /x.so\n", 2},
      {"quoted name", "\"plugin\" /x.so\n", 1},
      {"single-quoted name", "'plugin' /x.so\n", 1},
      {"escaped blank makes one word", "plugin\\ x /x.so\n", 1},
      {"setenv opt", "setenv opt plugin /x.so\n", 1},
      {"setenv opt with nothing after", "setenv opt\n", 1},
      {"setenv opt twice", "setenv opt setenv opt plugin /x.so\n", 1},
      {"ignore-unknown-option then the option", "ignore-unknown-option up\nup /x.sh\n", 1},
      {"text after a closing tag, then plugin", "<ca>\n" + kPem + "</ca>X\nplugin /x.so\n", 5},
      {"closing tag indented", "<ca>\n" + kPem + "  </ca>\nplugin /x.so\n", 5},
      {"quoted opening tag", "\"<connection>\"\nup /x.sh\n</connection>\n", 1},
      {"double-dash opening tag", "--<connection>\nup /x.sh\n</connection>\n", 1},
      {"block never closed", "<ca>\n" + kPem, 4},
      {"line of 300 bytes", "client\nverb 3" + std::string(293, ' ') + "\n", 2},
      {"line of 255 bytes with its LF", "verb 3" + std::string(249, ' ') + "\n", 1},
      {"long line inside a block", "<ca>\n" + std::string(300, 'A') + "\n</ca>\n", 2},
      {"embedded NUL", "verb 3\0\nplugin /x.so\n"s, 1},
      {"NUL inside a block", "<ca>\nAB\0CD\n</ca>\n"s, 2},
      {"control byte", "verb 3\x1b[2J\n", 1},
      {"lone CR inside a line", "verb 3\rplugin /x.so\n", 1},
      {"open quote", "remote \"127.0.0.1 1194\n", 1},
      {"bad backslash", "remote 127.0.0.1\\x\n", 1},
      {"too many words", "redirect-gateway a b c d e f g h i j k l m n o p\n", 1},
      {"comment hides nothing: plugin before it counts", "plugin /x.so # fine?\n", 1},
  };
  for (const auto& c : cases) {
    const auto v = CheckProfile(c.profile);
    EXPECT_FALSE(v.accepted) << c.what;
    EXPECT_EQ(v.line, c.line) << c.what << ": " << v.reason;
  }
}

TEST(ProfileAllowList, LineLimitMatchesOpenVpnsBuffer) {
  // 254 bytes and the LF fill 255 of OpenVPN's 256: the longest line it reads whole.
  const std::string longest = "verb 3" + std::string(248, ' ');
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(CheckProfile(longest + "\n").accepted);
  EXPECT_FALSE(CheckProfile(longest + " \n").accepted);
}

TEST(ProfileAllowList, ReasonNamesOnlyKnownWordsNeverProfileContent) {
  const auto secret = CheckProfile("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC 1\n");
  EXPECT_FALSE(secret.accepted);
  EXPECT_EQ(secret.reason.find("MIIEvQ"), std::string::npos) << secret.reason;
  const auto plugin = CheckProfile("plugin /x.so\n");
  EXPECT_NE(plugin.reason.find("\"plugin\""), std::string::npos) << plugin.reason;
  EXPECT_EQ(plugin.reason.find("/x.so"), std::string::npos) << plugin.reason;
}

TEST(ProfileAllowList, RefusesProfilesOverTheSizeLimit) {
  std::string big;
  while (big.size() <= kMaxProfileBytes) big += "verb 3\n";
  EXPECT_FALSE(CheckProfile(big).accepted);
}

}  // namespace
}  // namespace tarnwick::service
