/*
 * Unit tests for CheckProfile, which reads OpenVPN profile text and returns a verdict. The verdict
 * says whether the profile is accepted; if not, it gives the line at fault and a reason. If it is,
 * it gives the copy to hand to OpenVPN and a notice for each line left out. Profiles are built
 * from kGood, block() and test::RealisticProfiles. The tests check three outcomes: allowed text is
 * copied byte for byte; script hooks, and Windows-only lines on Linux, become empty lines with a
 * notice naming their line number; anything else is refused, naming the line, with an empty copy.
 * Several tests copy how OpenVPN splits lines and sizes its line buffer, so that quotes, dashes,
 * setenv opt or long lines cannot hide a directive.
 */
#include "service/profile_allow_list.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "realistic_profiles.h"

namespace tarnwick::service {
namespace {

using namespace std::string_literals;

const std::string kPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGUgZm9yIHRlc3RzMAoGCCqGSM49BAMC\n"
    "-----END CERTIFICATE-----\n";

// Wraps kPem in an inline block with the tag on its own lines: block("ca") gives "<ca>\n", the
// three PEM lines, then "</ca>\n", five lines in all.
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

// Splits on LF only, so a CR stays at the end of its line, and a final LF adds no empty element:
// "a\r\nb\n" gives {"a\r", "b"}, and "" gives no lines. The tests compare line counts and
// positions with it, not bytes.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each profile here holds only allowed directives and blocks, so the copy must equal the input
// exactly, CRs, BOM and comments included. The empty profile is accepted too, with an empty copy.
TEST(ProfileAllowList, CopiesProfilesMadeOfAllowedDirectivesByteForByte) {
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
          block("tls-auth") + block("tls-crypt-v2") + block("extra-certs") + block("secret") +
          block("pkcs12") + block("crl-verify"),
      // A closing tag may carry trailing blanks.
      "<ca>\n" + kPem + "</ca>  \t\n",
      "",
  };
  // For an accepted profile, the line and reason are only printed when the check fails; a passing
  // case needs an identical copy and no notices.
  for (const auto& p : profiles) {
    const auto v = CheckProfile(p);
    EXPECT_TRUE(v.accepted) << "line " << v.line << ": " << v.reason << "\n" << p;
    EXPECT_EQ(v.copy, p);
    EXPECT_TRUE(v.notices.empty()) << v.notices.front();
  }
  // A last line without its LF gets one in the copy.
  EXPECT_EQ(CheckProfile("client\nverb 3").copy, "client\nverb 3\n");
}

// The shapes providers publish: each is accepted, and its copy is the profile with exactly the
// listed lines left out (as empty lines, so line numbers stay), one notice for each.
TEST(ProfileAllowList, RunsProfilesInTheShapesProvidersPublish) {
  // The same PEM text fills all five key slots of ProfileKeys, and port 1194 is put into each
  // remote. Here only the allow-list judges the text; no OpenVPN runs on it.
  const test::ProfileKeys keys{kPem, kPem, kPem, kPem, kPem};
  for (const auto& profile : test::RealisticProfiles(keys, 1194)) {
    SCOPED_TRACE(profile.shape);
    const auto v = CheckProfile(profile.text);
    ASSERT_TRUE(v.accepted) << "line " << v.line << ": " << v.reason;
    // Builds the expected copy by hand: each line of the profile is kept, or replaced by an empty
    // line if it is in profile.removed, and every line ends with LF. This matches the copy even
    // when the source has no final LF.
    std::string expected;
    std::vector<int> removedLines;
    int number = 0;
    // Line numbers count from 1, as in the notices, so number is raised before it is used.
    for (const auto& line : linesOf(profile.text)) {
      ++number;
      const bool removed =
          std::find(profile.removed.begin(), profile.removed.end(), line) != profile.removed.end();
      if (removed) removedLines.push_back(number);
      expected += (removed ? "" : line) + "\n";
    }
    // Each listed line must match exactly one line of the text. A listed line that is missing, or
    // that occurs twice, makes the counts differ, and the test stops before comparing copies.
    ASSERT_EQ(removedLines.size(), profile.removed.size()) << "a listed line is not in the text";
    EXPECT_EQ(v.copy, expected);
    ASSERT_EQ(v.notices.size(), removedLines.size());
    for (std::size_t i = 0; i < removedLines.size(); ++i) {
      EXPECT_TRUE(
          v.notices[i].starts_with("line " + std::to_string(removedLines[i]) + ": ignored: "))
          << v.notices[i];
    }
    // The copy itself needs nothing more left out.
    const auto again = CheckProfile(v.copy);
    EXPECT_TRUE(again.accepted) << again.reason;
    EXPECT_EQ(again.copy, v.copy);
    EXPECT_TRUE(again.notices.empty());
  }
}

// Every script and plugin hook OpenVPN 2.6 has, however it is written: left out of the copy
// (so OpenVPN never sees it) with a notice naming it; the rest of the profile still runs.
TEST(ProfileAllowList, LeavesEveryScriptAndPluginHookOutOfTheCopy) {
  struct Hook {
    std::string line;
    // The line number is always 9 here: the hook is put after the eight lines of kGood that come
    // before "verb 3".
    std::string notice;  // what the notice says after "line 10: "
  };
  // Hooks that take a program are reported as "<name> script". Flags such as down-pre and
  // up-restart, and script-security, setenv-safe, iproute and plugin, are reported by name alone.
  // The odd spellings at the end must be reported under the same name as the plain one; "setenv
  // opt up" counts as an up script.
  const std::vector<Hook> hooks = {
      {"up /etc/openvpn/update-resolv-conf", "ignored: up script; the service runs no scripts"},
      {"down /tmp/x.sh", "ignored: down script; the service runs no scripts"},
      {"down-pre", "ignored: down-pre; the service runs no scripts"},
      {"up-restart", "ignored: up-restart; the service runs no scripts"},
      {"route-up /tmp/x.sh", "ignored: route-up script; the service runs no scripts"},
      {"route-pre-down /tmp/x.sh", "ignored: route-pre-down script; the service runs no scripts"},
      {"ipchange /tmp/x.sh", "ignored: ipchange script; the service runs no scripts"},
      {"tls-verify \"/bin/sh -c id\"", "ignored: tls-verify script; the service runs no scripts"},
      {"client-connect /tmp/x.sh", "ignored: client-connect script; the service runs no scripts"},
      {"client-disconnect /tmp/x.sh",
       "ignored: client-disconnect script; the service runs no scripts"},
      {"client-crresponse /tmp/x.sh",
       "ignored: client-crresponse script; the service runs no scripts"},
      {"learn-address /tmp/x.sh", "ignored: learn-address script; the service runs no scripts"},
      {"auth-user-pass-verify /tmp/x.sh via-env",
       "ignored: auth-user-pass-verify script; the service runs no scripts"},
      {"script-security 3", "ignored: script-security; the service runs no scripts"},
      {"setenv-safe FOO bar", "ignored: setenv-safe; the service runs no scripts"},
      {"iproute /tmp/ip", "ignored: iproute; OpenVPN sets addresses and routes itself"},
      {"plugin /x.so", "ignored: plugin; the service loads no plugins"},
      {"plugin /usr/lib/openvpn/plugins/openvpn-plugin-down-root.so \"/tmp/x.sh arg\"",
       "ignored: plugin; the service loads no plugins"},
      // Spelled so that a simpler reader would miss the name.
      {"--up /tmp/x.sh", "ignored: up script; the service runs no scripts"},
      {"\"up\" /tmp/x.sh", "ignored: up script; the service runs no scripts"},
      {"'plugin' /x.so", "ignored: plugin; the service loads no plugins"},
      {"setenv opt up /tmp/x.sh", "ignored: up script; the service runs no scripts"},
      {"up /tmp/x.sh # a comment", "ignored: up script; the service runs no scripts"},
  };
  for (const auto& hook : hooks) {
    SCOPED_TRACE(hook.line);
    const std::string profile = kGood.substr(0, kGood.find("verb 3\n")) + hook.line + "\r\n" +
                                kGood.substr(kGood.find("verb 3\n"));
    const auto v = CheckProfile(profile);
    ASSERT_TRUE(v.accepted) << v.reason;
    const auto lines = linesOf(v.copy);
    // Removal empties a line but never drops it, so the copy has as many lines as the input.
    ASSERT_EQ(lines.size(), linesOf(profile).size());
    EXPECT_EQ(lines[8], "");  // the hook's line, now empty
    // The copy is kGood with a bare LF where the hook was. The CR of the hook's CRLF is not kept
    // either, so the whole line, ending included, is replaced by a single LF.
    EXPECT_EQ(v.copy, kGood.substr(0, kGood.find("verb 3\n")) + "\n" +
                          kGood.substr(kGood.find("verb 3\n")));
    ASSERT_EQ(v.notices.size(), 1u);
    EXPECT_EQ(v.notices[0], "line 9: " + hook.notice);
  }
}

// A profile that must be refused, a label for failure messages, and the 1-based line the verdict
// has to blame.
struct Refused {
  const char* what;
  std::string profile;
  int line;  // the line the verdict must name
};

// A refusal must name the expected line and give a non-empty reason. It must also leave the copy
// empty, so nothing from a refused profile can be run.
void expectRefused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    const auto v = CheckProfile(c.profile);
    EXPECT_FALSE(v.accepted) << c.what;
    EXPECT_EQ(v.line, c.line) << c.what << ": " << v.reason;
    EXPECT_FALSE(v.reason.empty()) << c.what;
    EXPECT_TRUE(v.copy.empty()) << c.what;
  }
}

TEST(ProfileAllowList, RefusesWhatRemovalCannotMakeSafe) {
  expectRefused({
      {"engine", "engine dynamic\n", 1},
      {"providers", "providers legacy default\n", 1},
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
      {"tls-export-cert", "tls-export-cert /tmp\n", 1},
      {"management", "management 0.0.0.0 7505\n", 1},
      {"management option", "client\nmanagement-client-user root\n", 2},
      {"management password query", "management-query-passwords\n", 1},
      {"user", "user nobody\n", 1},
      {"group", "group nogroup\n", 1},
      {"daemon", "daemon\n", 1},
      {"syslog", "syslog\n", 1},
      {"dev-node", "dev-node /dev/sda\n", 1},
      {"mktun", "mktun\n", 1},
      {"askpass", "askpass\n", 1},
      {"askpass with a file", "askpass /root/pass.txt\n", 1},
      {"inline auth-user-pass", "<auth-user-pass>\nname\npass\n</auth-user-pass>\n", 1},
      {"unknown block", "<dh>\n" + kPem + "</dh>\n", 1},
      {"unknown directive", "frobnicate 1\n", 1},
      {"upper case name", "PLUGIN /x.so\n", 1},
      {"dev tap", "dev tap\n", 1},
      {"dev null", "dev null\n", 1},
      {"dev as a path", "dev /dev/net/tun\n", 1},
      {"server mode", "proto tcp-server\n", 1},
      {"remote with a bad port", "remote 127.0.0.1 99999\n", 1},
      {"verb out of range", "verb 99\n", 1},
      {"dhcp-option other kind", "dhcp-option WINS 10.0.0.1\n", 1},
      {"dhcp-option DNS not an address", "dhcp-option DNS $(id)\n", 1},
      {"cipher naming a path", "cipher /tmp/x\n", 1},
      {"client with arguments", "client x\n", 1},
      {"an unknown directive behind setenv opt", "setenv opt frobnicate 1\n", 1},
      {"a refused directive behind setenv opt", "setenv opt management 0.0.0.0 1\n", 1},
  });
}

// OpenVPN asks the client for the account's credentials; a file named in the profile is left
// out of the copy, so root never reads a path the user names.
TEST(ProfileAllowList, AuthUserPassIsCopiedBareAndAFileArgumentIsLeftOut) {
  // With no argument, auth-user-pass is copied as it stands and needs no notice.
  const auto bare = CheckProfile("client\nauth-user-pass\n");
  ASSERT_TRUE(bare.accepted) << bare.reason;
  EXPECT_EQ(bare.copy, "client\nauth-user-pass\n");
  EXPECT_TRUE(bare.notices.empty());

  const auto withFile = CheckProfile("client\nauth-user-pass /etc/shadow\nverb 3\n");
  ASSERT_TRUE(withFile.accepted) << withFile.reason;
  EXPECT_EQ(withFile.copy, "client\nauth-user-pass\nverb 3\n");
  EXPECT_EQ(withFile.copy.find("shadow"), std::string::npos);
  EXPECT_EQ(withFile.notices,
            (std::vector<std::string>{"line 2: auth-user-pass: the file is not read; the "
                                      "account's user name and password are used"}));

  // Two arguments are refused rather than trimmed. auth-user-pass inside a connection block is
  // refused even with no argument.
  for (const char* refused : {"auth-user-pass a b\n",
                              "<connection>\nremote 127.0.0.1\n"
                              "auth-user-pass\n</connection>\n"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(CheckProfile(refused).accepted);
  }
}

// Every directive that would read key or credential material from a path is refused, and the
// reason tells the user to inline it. The reason is built from the directive's name only; the path
// never appears in it.
TEST(ProfileAllowList, FileReferencesAreRefusedNamingTheDirectiveThatNeedsItInline) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // For example, inlineReason("ca") gives: "ca" needs its file inline: put the file's text between
  // <ca> and </ca>.
  const auto inlineReason = [](const std::string& name) {
    return "\"" + name + "\" needs its file inline: put the file's text between <" + name +
           "> and </" + name + ">";
  };
  const std::vector<Case> cases = {
      {"ca ca.crt", inlineReason("ca")},
      {"cert /root/client.crt", inlineReason("cert")},
      {"key client.key", inlineReason("key")},
      {"tls-auth ta.key 1", inlineReason("tls-auth")},
      {"tls-crypt tc.key", inlineReason("tls-crypt")},
      {"tls-crypt-v2 tc2.key", inlineReason("tls-crypt-v2")},
      {"secret static.key", inlineReason("secret")},
      {"pkcs12 client.p12", inlineReason("pkcs12")},
      {"crl-verify crl.pem", inlineReason("crl-verify")},
      {"crl-verify /etc/crls dir", inlineReason("crl-verify")},
      {"extra-certs chain.pem", inlineReason("extra-certs")},
      {"http-proxy-user-pass proxy.txt", inlineReason("http-proxy-user-pass")},
      {"http-proxy 127.0.0.1 3128 proxy-auth.txt basic",
       "\"http-proxy\" needs its credentials inline: put them between <http-proxy-user-pass> and "
       "</http-proxy-user-pass>"},
  };
  for (const auto& c : cases) {
    const auto v = CheckProfile("client\n" + c.line + "\n");
    EXPECT_FALSE(v.accepted) << c.line;
    EXPECT_EQ(v.line, 2) << c.line;
    EXPECT_EQ(v.reason, c.reason) << c.line;
  }
  // Inline, the same material is accepted, also proxy credentials.
  const auto proxy = CheckProfile(
      "proto tcp-client\nhttp-proxy 127.0.0.1 3128 \"\" basic\n"
      "<http-proxy-user-pass>\nname\npassword\n</http-proxy-user-pass>\n");
  EXPECT_TRUE(proxy.accepted) << proxy.reason;
}

// setenv fills only script environments, and no script runs; still only names that nothing
// else reads are taken, so no LD_*, PATH or anything of the service's could reach a program.
TEST(ProfileAllowList, SetenvTakesOnlyNamesThatReachNoProgram) {
  // Accepted forms: named variables with a fixed value shape. FORWARD_COMPATIBLE takes only 1,
  // SERVER_POLL_TIMEOUT a number, and PUSH_PEER_INFO and REMOTE_RANDOM_HOSTNAME no value. IV_ and
  // UV_ names are also accepted, and a quoted value may hold a blank. Each must be copied
  // unchanged.
  const std::vector<std::string> accepted = {
      "setenv CLIENT_CERT 0",         "setenv FORWARD_COMPATIBLE 1",   "setenv PUSH_PEER_INFO",
      "setenv SERVER_POLL_TIMEOUT 4", "setenv REMOTE_RANDOM_HOSTNAME", "setenv IV_GUI_VER \"x 1\"",
      "setenv UV_PLAN basic",
  };
  for (const auto& line : accepted) {
    const auto v = CheckProfile(line + "\n");
    EXPECT_TRUE(v.accepted) << line << ": " << v.reason;
    EXPECT_EQ(v.copy, line + "\n");
  }
  // Refused forms: names a program or library could read, the service's own TARNWICK_ names, and
  // known names with a wrong value, an extra word or no value where one is needed. Also refused:
  // "UV_" with nothing after the prefix, a name holding "/", and setenv alone.
  const std::vector<std::string> refused = {
      "setenv LD_PRELOAD /tmp/x.so",
      "setenv LD_LIBRARY_PATH /tmp",
      "setenv PATH /tmp",
      "setenv IFS x",
      "setenv SHELL /tmp/sh",
      "setenv OPENSSL_CONF /tmp/openssl.cnf",
      "setenv OPENSSL_MODULES /tmp",
      "setenv TARNWICK_PIPE_DIR /tmp",
      "setenv TARNWICK_LOG_STDERR 1",
      "setenv script_type up",
      "setenv GENERIC_CONFIG 1",
      "setenv FORWARD_COMPATIBLE 0",
      "setenv SERVER_POLL_TIMEOUT soon",
      "setenv PUSH_PEER_INFO 1",
      "setenv UV_ x",
      "setenv UV_A/B x",
      "setenv CLIENT_CERT 0 extra",
      "setenv",
  };
  // All these refusals give the same fixed reason, so neither the variable's name nor its value
  // reaches the reason text.
  for (const auto& line : refused) {
    const auto v = CheckProfile("client\n" + line + "\n");
    EXPECT_FALSE(v.accepted) << line;
    EXPECT_EQ(v.line, 2) << line;
    EXPECT_EQ(v.reason, "the arguments of \"setenv\" are not accepted") << line;
  }
}

// ignore-unknown-option is accepted only when every name it lists is one the allow-list handles:
// Windows-only ones, ncp-disable, or hooks such as up that it removes. A name it does not know, no
// name at all, a refused directive, or ca makes the line itself the refused one.
TEST(ProfileAllowList, IgnoreUnknownOptionOnlyForDirectivesTheListDecidesOn) {
  EXPECT_TRUE(CheckProfile("ignore-unknown-option block-outside-dns register-dns\n").accepted);
  EXPECT_TRUE(CheckProfile("ignore-unknown-option ncp-disable\nncp-disable\n").accepted);
  EXPECT_TRUE(CheckProfile("ignore-unknown-option up\nup /x.sh\n").accepted);
  for (const auto* line : {"ignore-unknown-option frobnicate\n", "ignore-unknown-option\n",
                           "ignore-unknown-option management\n", "ignore-unknown-option ca\n"}) {
    const auto v = CheckProfile(line);
    EXPECT_FALSE(v.accepted) << line;
    EXPECT_EQ(v.line, 1) << line;
  }
  // Naming a directive changes nothing about how that directive is judged.
  const auto v = CheckProfile("ignore-unknown-option frobnicate\nfrobnicate 1\n");
  // Being named in ignore-unknown-option does not make a directive acceptable: the verdict still
  // refuses frobnicate.
  EXPECT_FALSE(v.accepted);
}

// One profile is judged for both platforms. On Linux each Windows-only directive, including one
// behind "setenv opt", becomes an empty line with a notice. On Windows the same text is copied
// byte for byte with no notices.
TEST(ProfileAllowList, WindowsOnlyDirectivesReachOpenVpnOnlyOnWindows) {
  const std::string profile =
      "client\nroute-method exe\nblock-outside-dns\nip-win32 dynamic 0 3600\nregister-dns\n"
      "setenv opt block-outside-dns\n";
  const auto linux = CheckProfile(profile, ProfilePlatform::Linux);
  ASSERT_TRUE(linux.accepted) << linux.reason;
  EXPECT_EQ(linux.copy, "client\n\n\n\n\n\n");
  EXPECT_EQ(linux.notices, (std::vector<std::string>{
                               "line 2: ignored: route-method; it applies only on Windows",
                               "line 3: ignored: block-outside-dns; it applies only on Windows",
                               "line 4: ignored: ip-win32; it applies only on Windows",
                               "line 5: ignored: register-dns; it applies only on Windows",
                               "line 6: ignored: block-outside-dns; it applies only on Windows",
                           }));
  const auto windows = CheckProfile(profile, ProfilePlatform::Windows);
  ASSERT_TRUE(windows.accepted) << windows.reason;
  EXPECT_EQ(windows.copy, profile);
  EXPECT_TRUE(windows.notices.empty());
  // On Windows their arguments are checked as OpenVPN checks them.
  EXPECT_FALSE(CheckProfile("route-method /tmp/x\n", ProfilePlatform::Windows).accepted);
  EXPECT_FALSE(CheckProfile("ip-win32 dhcp\n", ProfilePlatform::Windows).accepted);
}

// Argument forms OpenVPN 2.6.14's parser accepts, and ones it refuses (checked against
// `openvpn --config` by hand when written).
TEST(ProfileAllowList, ChecksArgumentsAsOpenVpnsParserDoes) {
  // One argument form and whether CheckProfile must accept it as a profile of that single line.
  struct Case {
    const char* line;
    bool accepted;
  };
  // The limits shown here: lport takes 0 or 1024 and up to 65535, but not 53. port takes no 0.
  // replay-window's first number goes up to 65536 and its second up to 600. ifconfig-ipv6 needs a
  // prefix of at most 128 and an IPv6 peer. peer-fingerprint needs 32 colon-separated hex bytes.
  // auth-retry interact and http-proxy's auto and stdin are refused, since they would wait for
  // input.
  const std::vector<Case> cases = {
      {"ns-cert-type server", true},
      {"ns-cert-type SERVER", false},
      {"sndbuf 393216", true},
      {"rcvbuf -1", false},
      {"ncp-ciphers AES-256-GCM:AES-128-GCM", true},
      {"tun-mtu-extra 32", true},
      {"inactive 3600", true},
      {"inactive 3600 100000000000", true},
      {"inactive soon", false},
      {"fragment 1300", true},
      {"fragment 1300 mtu", true},
      {"fragment 0", false},
      {"fragment 1300 fixed", false},
      {"lport 0", true},
      {"lport 70000", false},
      {"lport 1024", true},
      {"lport 53", false},  // a privileged port, bound as root
      {"port 0", false},
      {"rport 1194", true},
      {"local vpn.example.com", true},
      {"local /tmp/sock", false},
      {"ifconfig 10.8.0.2 10.8.0.1", true},
      {"ifconfig 10.8.0.2 255.255.255.0", true},
      {"ifconfig 10.8.0.256 10.8.0.1", false},
      {"ifconfig 10.8.0.2", false},
      {"ifconfig-ipv6 fd00::2/64 fd00::1", true},
      {"ifconfig-ipv6 2001:db8:0:0:0:0:0:2/112 2001:db8::1", true},
      {"ifconfig-ipv6 fd00::2/129 fd00::1", false},
      {"ifconfig-ipv6 fd00:::2/64 fd00::1", false},
      {"ifconfig-ipv6 fd00::2/64 10.8.0.1", false},
      {"route-ipv6 ::/0", true},
      {"route-ipv6 2000::/3 fd00::1 5", true},
      {"route-ipv6 ::ffff:10.0.0.0/104", true},
      {"route-ipv6 2000::/3 gateway", false},
      {"peer-fingerprint "
       "5A:3F:0C:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
       "CC:DD",
       true},
      {"peer-fingerprint AB:CD", false},
      {"peer-fingerprint /etc/fingerprints", false},
      {"key-method 2", true},
      {"key-method 1", false},
      {"keysize 256", true},
      {"keysize big", false},
      {"txqueuelen 1000", true},
      {"auth-retry none", true},
      {"auth-retry nointeract", true},
      {"auth-retry interact", false},  // would wait for someone to type a password
      {"replay-window 64 15", true},
      {"replay-window 65536", true},
      {"replay-window 65537", false},
      {"replay-window 64 601", false},
      {"reneg-bytes 64000000000", true},
      {"tls-cipher DEFAULT:@SECLEVEL=0", true},
      {"http-proxy 127.0.0.1 3128", true},
      {"http-proxy proxy.example.net 3128 \"\" ntlm", true},
      {"http-proxy 127.0.0.1 3128 auto", false},  // would prompt
      {"http-proxy 127.0.0.1 3128 stdin", false},
      {"http-proxy 127.0.0.1", false},
      {"http-proxy-retry", true},
      {"comp-noadapt", true},
      {"passtos", true},
      {"fast-io", true},
      {"tun-ipv6", true},
      {"persist-remote-ip", true},
      {"push-peer-info", true},
      {"mute-replay-warnings", true},
      {"ping-timer-rem", true},
      {"ifconfig-nowarn", true},
      {"disable-occ", true},
      {"ncp-disable", true},
      {"dev tun0", true},
      {"dev tun%d", false},
  };
  // Only acceptance is compared; the reason is printed for a case that comes out the wrong way.
  for (const auto& c : cases) {
    const auto v = CheckProfile(std::string(c.line) + "\n");
    EXPECT_EQ(v.accepted, c.accepted) << c.line << ": " << v.reason;
  }
}

// Two connection blocks, holding remotes, ports, proxy, MTU settings and an inline tls-auth block,
// are accepted and copied unchanged. In the refusals, the line blamed is the offending directive,
// the inner opening tag, or the last line of a block never closed.
TEST(ProfileAllowList, ConnectionBlocksTakeOnlyWhatOpenVpnAllowsThere) {
  const std::string good =
      "client\n<connection>\nremote 127.0.0.1 1194 udp\nnobind\nconnect-retry 1\n"
      "explicit-exit-notify 1\ntun-mtu 1400\nmssfix 1300\nfragment 1300\nkey-direction 1\n"
      "<tls-auth>\n" +
      kPem + "</tls-auth>\n</connection>\n<connection>\nremote 127.0.0.1 443 tcp-client\n" +
      "http-proxy 127.0.0.1 3128\nlocal 127.0.0.1\nlport 0\nport 443\nrport 443\n"
      "connect-timeout 5\n</connection>\n";
  const auto v = CheckProfile(good);
  EXPECT_TRUE(v.accepted) << "line " << v.line << ": " << v.reason;
  EXPECT_EQ(v.copy, good);

  expectRefused({
      {"a script hook inside", "client\n<connection>\nremote 1.2.3.4\nup /x.sh\n</connection>\n",
       4},
      {"a file inside", "<connection>\nremote 1.2.3.4\ntls-auth ta.key 1\n</connection>\n", 3},
      {"a directive OpenVPN takes only outside", "<connection>\nverb 3\n</connection>\n", 2},
      {"a Windows-only directive", "<connection>\nblock-outside-dns\n</connection>\n", 2},
      {"a block OpenVPN takes only outside", "<connection>\n" + block("ca") + "</connection>\n", 2},
      {"nested", "<connection>\n<connection>\nremote 1.2.3.4\n</connection>\n</connection>\n", 2},
      {"never closed", "<connection>\nremote 1.2.3.4\n", 2},
      {"bad arguments inside", "<connection>\nremote 1.2.3.4 99999\n</connection>\n", 2},
  });
}

TEST(ProfileAllowList, SplitsLinesAsOpenVpnDoesSoNoTrickHidesADirective) {
  expectRefused({
      {"leading double dash", "client\n--management 0.0.0.0 1\n", 2},
      {"quoted name", "\"management\" 0.0.0.0 1\n", 1},
      {"single-quoted name", "'management' 0.0.0.0 1\n", 1},
      {"escaped blank makes one word", "plugin\\ x /x.so\n", 1},
      {"setenv opt", "setenv opt management 0.0.0.0 1\n", 1},
      {"setenv opt with nothing after", "setenv opt\n", 1},
      {"setenv opt twice", "setenv opt setenv opt plugin /x.so\n", 1},
      {"text after a closing tag, then more", "<ca>\n" + kPem + "</ca>X\nmanagement a 1\n", 5},
      {"closing tag indented", "<ca>\n" + kPem + "  </ca>\nmanagement a 1\n", 5},
      {"quoted opening tag", "\"<connection>\"\nup /x.sh\n</connection>\n", 2},
      {"double-dash opening tag", "--<connection>\nup /x.sh\n</connection>\n", 2},
      {"block never closed", "<ca>\n" + kPem, 4},
      {"line of 300 bytes", "client\nverb 3" + std::string(293, ' ') + "\n", 2},
      {"line of 255 bytes with its LF", "verb 3" + std::string(249, ' ') + "\n", 1},
      {"long line inside a block", "<ca>\n" + std::string(300, 'A') + "\n</ca>\n", 2},
      {"embedded NUL", "verb 3\0\nmanagement a 1\n"s, 1},
      {"NUL inside a block", "<ca>\nAB\0CD\n</ca>\n"s, 2},
      {"control byte", "verb 3\x1b[2J\n", 1},
      {"lone CR inside a line", "verb 3\rmanagement a 1\n", 1},
      {"open quote", "remote \"127.0.0.1 1194\n", 1},
      {"bad backslash", "remote 127.0.0.1\\x\n", 1},
      {"too many words", "redirect-gateway a b c d e f g h i j k l m n o p\n", 1},
      {"comment hides nothing: what comes before it counts", "daemon # fine?\n", 1},
  });
}

// Worked numbers: "verb 3" is 6 bytes, plus 248 blanks gives 254, and with the LF 255 bytes. That
// is accepted, while one more blank (255 bytes before the LF) is refused, as is the 255-byte line
// in the previous test.
TEST(ProfileAllowList, LineLimitMatchesOpenVpnsBuffer) {
  // 254 bytes and the LF fill 255 of OpenVPN's 256: the longest line it reads whole.
  const std::string longest = "verb 3" + std::string(248, ' ');
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_TRUE(CheckProfile(longest + "\n").accepted);
  EXPECT_FALSE(CheckProfile(longest + " \n").accepted);
}

// A reason may quote only words the allow-list knows, never text taken from the profile. An
// unknown first word that looks like key data, a path, a setenv value or a hook's path must not
// appear in the reason or the notice.
TEST(ProfileAllowList, ReasonNamesOnlyKnownWordsNeverProfileContent) {
  const auto secret = CheckProfile("MIIEvQIBADANBgkqhkiG9w0BAQEFAASC 1\n");
  EXPECT_FALSE(secret.accepted);
  EXPECT_EQ(secret.reason.find("MIIEvQ"), std::string::npos) << secret.reason;
  const auto daemon = CheckProfile("daemon /secret-name\n");
  // The daemon reason is a fixed sentence: its argument is left out of it.
  EXPECT_EQ(daemon.reason, "\"daemon\" is not allowed: the service must keep OpenVPN as its child");
  const auto file = CheckProfile("ca /home/me/secret-name.crt\n");
  EXPECT_EQ(file.reason.find("secret-name"), std::string::npos) << file.reason;
  const auto setenv = CheckProfile("setenv API_TOKEN abcdef\n");
  EXPECT_EQ(setenv.reason.find("abcdef"), std::string::npos) << setenv.reason;
  const auto hook = CheckProfile("up /home/me/secret-name.sh\n");
  ASSERT_EQ(hook.notices.size(), 1u);
  EXPECT_EQ(hook.notices[0].find("secret-name"), std::string::npos) << hook.notices[0];
}

// Appends 7-byte "verb 3" lines until the text passes kMaxProfileBytes, so it ends 1 to 7 bytes
// over the limit. It is built from a line accepted on its own, and its length is the reason for
// the refusal.
TEST(ProfileAllowList, RefusesProfilesOverTheSizeLimit) {
  std::string big;
  while (big.size() <= kMaxProfileBytes) big += "verb 3\n";
  EXPECT_FALSE(CheckProfile(big).accepted);
}

}  // namespace
}  // namespace tarnwick::service
