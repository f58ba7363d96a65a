// The profile allow-list: which OpenVPN profiles the root service may run, and the copy of
// each that OpenVPN is given.
//
// It mirrors the option parser of OpenVPN 2.6.14, the version Debian ships (`openvpn
// --version`; reference: `man 8 openvpn`): each directive is checked with the argument counts,
// number ranges, word lists and address forms that parser accepts, so this module and OpenVPN
// always see the same directives.
//
// OpenVPN runs as root, so a profile must not be able to run a program, load code, name a
// file (to read or write it as root), or change how OpenVPN itself is managed. Rather than
// list what is dangerous, this module lists what is allowed, in one table with a reason per
// entry. A directive is either copied as written, left out of the copy with a notice line
// (script and plugin hooks, which are never run; directives with no effect here), or refuses
// the whole profile; anything not in the table refuses it too.
//
// The reading mirrors OpenVPN's config file reader:
// - lines end at LF; OpenVPN reads them into a 256-byte buffer, so a line that fills it (LF
//   counted) would be cut and its rest read as a new line: refused;
// - a UTF-8 byte-order mark at the start of line 1 is skipped;
// - words are split at blanks; "..." and '...' quote, a backslash escapes a backslash, a
//   double quote or a blank (any other use is an error); '#' or ';' at the start of a word
//   ends the line;
// - a leading "--" is dropped from the first word (when more follows);
// - a line that is a single word "<tag>" opens an inline block, which OpenVPN closes at the
//   first line that begins with "</tag>"; a <connection> block is read as a profile of its
//   own, in which only the directives OpenVPN allows there may appear;
// - "setenv opt X ..." is directive X.
// Where OpenVPN would silently ignore something (text after a closing tag, bytes after a
// NUL, words beyond its limit) the profile is refused, so nothing can hide there.

#include "service/profile_allow_list.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

namespace tarnwick::service {

namespace {

constexpr std::size_t kLineBuffer = 256;  // OpenVPN's line buffer, LF and terminator counted
constexpr std::size_t kMaxWords = 15;     // OpenVPN drops the words of a line beyond these
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kConnection = "connection";

using Words = std::vector<std::string>;
using ArgCheck = bool (*)(const Words& args);

// ---- argument checks -----------------------------------------------------------------------

bool isDigits(std::string_view s, std::size_t maxDigits) {
  return !s.empty() && s.size() <= maxDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isNumber(std::string_view s, long long lo, long long hi) {
  if (!isDigits(s, 18)) return false;
  const long long v = std::stoll(std::string(s));
  return v >= lo && v <= hi;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

bool charsIn(std::string_view s, std::string_view extra) {
  return !s.empty() && s.front() != '-' && std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool isIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    if (!isNumber(s.substr(0, dot), 0, 255) || s.substr(0, dot).size() > 3) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isIpv6(std::string_view s) {
  if (s.size() < 2 || s.size() > 45) return false;
  const auto gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  int groups = 0;
  std::size_t at = 0;
  while (at <= s.size()) {
    auto end = s.find(':', at);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view group = s.substr(at, end - at);
    if (group.empty()) {
      // Only the ends of "::" may be empty.
      const bool inGap = gap != std::string_view::npos &&
                         (at == gap || at == gap + 1 || at == gap + 2 || at + 1 == gap);
      if (!inGap) return false;
    } else if (end == s.size() && group.find('.') != std::string_view::npos) {
      if (!isIpv4(group)) return false;
      groups += 2;
    } else if (group.size() > 4 || !std::all_of(group.begin(), group.end(), [](char c) {
                 return std::isxdigit(static_cast<unsigned char>(c));
               })) {
      return false;
    } else {
      ++groups;
    }
    at = end + 1;
  }
  return gap == std::string_view::npos ? groups == 8 : groups < 8;
}

// "address/bits" with bits within limit.
bool isIpv6Network(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return isIpv6(s);
  return isIpv6(s.substr(0, slash)) && isNumber(s.substr(slash + 1), 0, 128);
}

// Host names, IPv4 and IPv6 addresses.
bool isHost(std::string_view s) {
  return s.size() <= 253 && charsIn(s, ".-:");
}
bool isAddress(std::string_view s) {
  return isIpv4(s) || isIpv6(s);
}
bool isPort(std::string_view s) {
  return isNumber(s, 1, 65535);
}
// Cipher, digest and cipher-list names: OpenSSL's spelling, never a path.
bool isCipherList(std::string_view s) {
  return s.size() <= 200 && charsIn(s, ":_+.!@=-");
}
bool isClientProto(std::string_view s) {
  return isOneOf(s, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
                     "tcp6-client"});
}
// A SHA256 fingerprint: 32 bytes in hex, separated by colons.
bool isFingerprint(std::string_view s) {
  if (s.size() != 32 * 3 - 1) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok = i % 3 == 2 ? s[i] == ':' : std::isxdigit(static_cast<unsigned char>(s[i]));
    if (!ok) return false;
  }
  return true;
}

bool noArgs(const Words& a) {
  return a.empty();
}
// Any one word or none; the word is never used.
bool optionalWord(const Words& a) {
  return a.size() <= 1;
}
bool oneNumber(const Words& a) {
  return a.size() == 1 && isNumber(a[0], 0, 1000000000);
}
bool numbers(const Words& a, std::size_t lo, std::size_t hi) {
  if (a.size() < lo || a.size() > hi) return false;
  return std::all_of(a.begin(), a.end(), [](auto& w) { return isNumber(w, 0, 1000000000); });
}
bool oneOrTwoNumbers(const Words& a) {
  return numbers(a, 1, 2);
}
bool twoNumbers(const Words& a) {
  return numbers(a, 2, 2);
}
bool upToTwoNumbers(const Words& a) {
  return numbers(a, 0, 2);
}
bool optionalNumber(const Words& a) {
  return numbers(a, 0, 1);
}
bool byteCount(const Words& a) {
  return a.size() == 1 && isNumber(a[0], 0, 999999999999999999);
}
bool oneCipherList(const Words& a) {
  return a.size() == 1 && isCipherList(a[0]);
}
bool onePort(const Words& a) {
  return a.size() == 1 && isPort(a[0]);
}
// 0 lets the system pick. Not a privileged port: OpenVPN binds it as root, and a user's
// profile must not take a port a system daemon listens on.
bool oneLocalPort(const Words& a) {
  return a.size() == 1 && (a[0] == "0" || isNumber(a[0], 1024, 65535));
}
bool oneHost(const Words& a) {
  return a.size() == 1 && isHost(a[0]);
}

bool devArgs(const Words& a) {
  if (a.size() != 1 || a[0].size() > 15 || !a[0].starts_with("tun")) return false;
  const std::string_view unit = std::string_view(a[0]).substr(3);
  return unit.empty() || isNumber(unit, 0, 99999);
}
bool devTypeArgs(const Words& a) {
  return a.size() == 1 && a[0] == "tun";
}
bool protoArgs(const Words& a) {
  return a.size() == 1 && isClientProto(a[0]);
}
bool remoteArgs(const Words& a) {
  if (a.empty() || a.size() > 3 || !isHost(a[0])) return false;
  if (a.size() >= 2 && !isPort(a[1])) return false;
  return a.size() < 3 || isClientProto(a[2]);
}
bool resolvRetryArgs(const Words& a) {
  return a.size() == 1 && (a[0] == "infinite" || isNumber(a[0], 0, 1000000000));
}
bool peerRoleArgs(const Words& a) {
  return a.size() == 1 && isOneOf(a[0], {"server", "client"});
}
bool verifyNameArgs(const Words& a) {
  return (a.size() == 1 || a.size() == 2) && !a[0].empty() &&
         (a.size() == 1 || isOneOf(a[1], {"subject", "name", "name-prefix"}));
}
bool tlsVersionArgs(const Words& a) {
  return (a.size() == 1 || a.size() == 2) && isOneOf(a[0], {"1.0", "1.1", "1.2", "1.3"}) &&
         (a.size() == 1 || a[1] == "or-highest");
}
bool keyDirectionArgs(const Words& a) {
  return a.size() == 1 && isOneOf(a[0], {"0", "1"});
}
bool tunMtuArgs(const Words& a) {
  return a.size() == 1 && isNumber(a[0], 68, 65535);
}
bool mssfixArgs(const Words& a) {
  if (a.size() > 2 || (a.size() >= 1 && !isNumber(a[0], 0, 65535))) return false;
  return a.size() < 2 || isOneOf(a[1], {"mtu", "fixed"});
}
bool fragmentArgs(const Words& a) {
  return (a.size() == 1 || a.size() == 2) && isNumber(a[0], 68, 65535) &&
         (a.size() == 1 || a[1] == "mtu");
}
bool redirectGatewayArgs(const Words& a) {
  return a.size() <= 8 && std::all_of(a.begin(), a.end(), [](auto& w) {
           return isOneOf(w, {"local", "autolocal", "def1", "bypass-dhcp", "bypass-dns",
                              "block-local", "ipv6", "!ipv4"});
         });
}
bool routeArgs(const Words& a) {
  if (a.empty() || a.size() > 4) return false;
  if (a.size() == 4 && !isNumber(a[3], 0, 1000000)) return false;
  return std::all_of(a.begin(), a.begin() + std::min<std::size_t>(a.size(), 3),
                     [](auto& w) { return isHost(w) || charsIn(w, "_"); });
}
bool routeIpv6Args(const Words& a) {
  if (a.empty() || a.size() > 3 || !isIpv6Network(a[0])) return false;
  if (a.size() >= 2 && !isIpv6(a[1])) return false;
  return a.size() < 3 || isNumber(a[2], 0, 1000000);
}
bool ifconfigArgs(const Words& a) {
  return a.size() == 2 && isIpv4(a[0]) && isIpv4(a[1]);
}
bool ifconfigIpv6Args(const Words& a) {
  return a.size() == 2 && isIpv6Network(a[0]) && isIpv6(a[1]);
}
bool pullFilterArgs(const Words& a) {
  return a.size() == 2 && isOneOf(a[0], {"accept", "ignore", "reject"});
}
bool verbArgs(const Words& a) {
  return a.size() == 1 && isNumber(a[0], 0, 11);
}
bool compLzoArgs(const Words& a) {
  return a.empty() || (a.size() == 1 && isOneOf(a[0], {"yes", "no", "adaptive"}));
}
bool compressArgs(const Words& a) {
  return a.empty() ||
         (a.size() == 1 && isOneOf(a[0], {"lzo", "lz4", "lz4-v2", "stub", "stub-v2", "migrate"}));
}
bool allowCompressionArgs(const Words& a) {
  return a.size() == 1 && isOneOf(a[0], {"yes", "no", "asym"});
}
bool dhcpOptionArgs(const Words& a) {
  if (a.size() != 2) return false;
  if (a[0] == "DNS") return isAddress(a[1]);
  if (a[0] == "DOMAIN") return a[1].size() <= 253 && charsIn(a[1], ".-");
  return false;
}
bool certKuArgs(const Words& a) {
  return !a.empty() && a.size() <= 8 &&
         std::all_of(a.begin(), a.end(), [](auto& w) { return w.size() <= 6 && charsIn(w, ""); });
}
bool certEkuArgs(const Words& a) {
  return a.size() == 1 && charsIn(a[0], ". ");
}
bool inactiveArgs(const Words& a) {
  return (a.size() == 1 || a.size() == 2) && isNumber(a[0], 0, 1000000000) &&
         (a.size() == 1 || isNumber(a[1], 0, 999999999999999999));
}
bool replayWindowArgs(const Words& a) {
  return (a.size() == 1 || a.size() == 2) && isNumber(a[0], 0, 65536) &&
         (a.size() == 1 || isNumber(a[1], 0, 600));
}
// Only the forms that never wait for someone to type a password.
bool authRetryArgs(const Words& a) {
  return a.size() == 1 && isOneOf(a[0], {"none", "nointeract"});
}
bool peerFingerprintArgs(const Words& a) {
  return a.size() == 1 && isFingerprint(a[0]);
}
// Host and port; credentials only from an inline <http-proxy-user-pass> block (the empty
// third word), never prompted for ("auto", "stdin") or read from a file.
bool httpProxyArgs(const Words& a) {
  if (a.size() < 2 || a.size() > 4 || !isHost(a[0]) || !isPort(a[1])) return false;
  if (a.size() == 2) return true;
  return a[2].empty() && (a.size() == 3 || isOneOf(a[3], {"none", "basic", "ntlm"}));
}
bool keyMethodArgs(const Words& a) {
  return a.size() == 1 && a[0] == "2";  // the only method OpenVPN has had since 2.0
}
bool routeMethodArgs(const Words& a) {
  return a.size() == 1 && isOneOf(a[0], {"adaptive", "ipapi", "exe"});
}
bool ipWin32Args(const Words& a) {
  if (a.empty() || a.size() > 4) return false;
  if (!isOneOf(a[0], {"manual", "netsh", "ipapi", "dynamic", "adaptive"})) return false;
  return std::all_of(a.begin() + 1, a.end(), [](auto& w) { return isNumber(w, 0, 1000000000); });
}
bool setenvArgs(const Words& a);
bool ignoreUnknownOptionArgs(const Words& a);

// ---- the allow-list ------------------------------------------------------------------------

enum class Action {
  Pass,         // copied as written, its arguments checked
  WindowsOnly,  // copied on Windows, its arguments checked; elsewhere left out with a notice
  Drop,         // left out of the copy with a notice; arguments checked where a check is given
  Refuse,       // refuses the profile
  InlineOnly,   // as an inline block copied as written; naming a file refuses the profile
  Bare,         // copied as the directive alone: an argument is left out with a notice
};

// Where else a directive may appear, and how a notice names it.
enum Traits : unsigned {
  kTopOnly = 0,
  kConnectionToo = 1,  // OpenVPN allows it inside a <connection> block
  kBlockToo = 2,       // also as an inline block <name>...</name>
  kScriptHook = 4,     // names a program OpenVPN would run (named so in the notice)
};

struct Rule {
  std::string_view name;
  Action action;
  ArgCheck args;  // Pass and WindowsOnly: the arguments OpenVPN accepts
  unsigned traits;
  // Pass: why it is harmless. Drop, WindowsOnly and Bare: the notice. Refuse: why.
  std::string_view why;
};

constexpr std::string_view kNoScripts = "the service runs no scripts";

// Every management directive is refused alike: the service manages OpenVPN itself.
constexpr std::string_view kManagementDirectives[] = {
    "management",
    "management-hold",
    "management-client-user",
    "management-client-group",
    "management-query-passwords",
    "management-external-key",
    "management-external-cert",
    "management-forget-disconnect",
    "management-signal",
    "management-up-down",
    "management-client-auth",
    "management-log-cache",
    "management-client",
};

// clang-format off
const std::vector<Rule>& rules() {
  using enum Action;
  static const std::vector<Rule> table = [] {
    std::vector<Rule> rules = {
        // Role and connection.
        {"client", Pass, noArgs, kTopOnly, "a TLS client that takes its settings from the server"},
        {"tls-client", Pass, noArgs, kTopOnly, "the TLS client role"},
        {"pull", Pass, noArgs, kTopOnly, "takes its settings from the server"},
        {"dev", Pass, devArgs, kTopOnly, "a tun device, by name only (never a path)"},
        {"dev-type", Pass, devTypeArgs, kTopOnly, "tun only"},
        {"proto", Pass, protoArgs, kConnectionToo, "client protocols only"},
        {"remote", Pass, remoteArgs, kConnectionToo, "the server to connect to"},
        {"remote-random", Pass, noArgs, kTopOnly, "order of the servers"},
        {"remote-random-hostname", Pass, noArgs, kTopOnly, "a random prefix to the server's name"},
        {"resolv-retry", Pass, resolvRetryArgs, kTopOnly, "timing: name lookups"},
        {"nobind", Pass, noArgs, kConnectionToo, "no fixed local port"},
        {"local", Pass, oneHost, kConnectionToo, "the local address to send from"},
        {"lport", Pass, oneLocalPort, kConnectionToo, "the local port to send from"},
        {"port", Pass, onePort, kConnectionToo, "the server's port"},
        {"rport", Pass, onePort, kConnectionToo, "the server's port"},
        {"float", Pass, noArgs, kConnectionToo, "accepts the server from a new address"},
        {"persist-key", Pass, noArgs, kTopOnly, "keeps keys across restarts"},
        {"persist-tun", Pass, noArgs, kTopOnly, "keeps the device across restarts"},
        {"persist-remote-ip", Pass, noArgs, kTopOnly, "keeps the server's address across restarts"},
        {"connect-retry", Pass, oneOrTwoNumbers, kConnectionToo, "timing"},
        {"connect-retry-max", Pass, oneNumber, kConnectionToo, "how often to try the servers"},
        {"connect-timeout", Pass, oneNumber, kConnectionToo, "timing"},
        {"server-poll-timeout", Pass, oneNumber, kConnectionToo, "timing"},
        {"explicit-exit-notify", Pass, optionalNumber, kConnectionToo, "tells the server on exit"},
        {"http-proxy", Pass, httpProxyArgs, kConnectionToo, "a proxy by host and port"},
        {"http-proxy-retry", Pass, noArgs, kTopOnly, "OpenVPN 2.6 only warns that it is old"},
        {"http-proxy-user-pass", InlineOnly, nullptr, kBlockToo, "proxy credentials, inline"},
        // Timing and keepalive.
        {"keepalive", Pass, twoNumbers, kTopOnly, "timing"},
        {"ping", Pass, oneNumber, kTopOnly, "timing"},
        {"ping-restart", Pass, oneNumber, kTopOnly, "timing"},
        {"ping-exit", Pass, oneNumber, kTopOnly, "timing: end after silence"},
        {"ping-timer-rem", Pass, noArgs, kTopOnly, "timing"},
        {"inactive", Pass, inactiveArgs, kTopOnly, "ends an idle tunnel"},
        {"hand-window", Pass, oneNumber, kTopOnly, "timing: TLS handshake"},
        {"tls-timeout", Pass, oneNumber, kTopOnly, "timing: TLS retransmission"},
        {"reneg-sec", Pass, oneOrTwoNumbers, kTopOnly, "key renegotiation"},
        {"reneg-bytes", Pass, byteCount, kTopOnly, "key renegotiation"},
        {"route-delay", Pass, upToTwoNumbers, kTopOnly, "timing: when routes are set"},
        // Checks of the server and ciphers.
        {"remote-cert-tls", Pass, peerRoleArgs, kTopOnly, "checks the server's certificate"},
        {"ns-cert-type", Pass, peerRoleArgs, kTopOnly, "an older check of the server's certificate"},
        {"remote-cert-ku", Pass, certKuArgs, kTopOnly, "checks the server's certificate"},
        {"remote-cert-eku", Pass, certEkuArgs, kTopOnly, "checks the server's certificate"},
        {"verify-x509-name", Pass, verifyNameArgs, kTopOnly, "checks the server's name"},
        {"peer-fingerprint", Pass, peerFingerprintArgs, kBlockToo, "pins the server's certificate"},
        {"cipher", Pass, oneCipherList, kTopOnly, "cipher names"},
        {"data-ciphers", Pass, oneCipherList, kTopOnly, "cipher names"},
        {"data-ciphers-fallback", Pass, oneCipherList, kTopOnly, "cipher names"},
        {"ncp-ciphers", Pass, oneCipherList, kTopOnly, "the old name of data-ciphers"},
        {"auth", Pass, oneCipherList, kTopOnly, "digest name"},
        {"tls-version-min", Pass, tlsVersionArgs, kTopOnly, "TLS versions"},
        {"tls-cipher", Pass, oneCipherList, kTopOnly, "cipher names"},
        {"tls-ciphersuites", Pass, oneCipherList, kTopOnly, "cipher names"},
        {"key-direction", Pass, keyDirectionArgs, kConnectionToo, "which half of an inline key"},
        {"replay-window", Pass, replayWindowArgs, kTopOnly, "replay protection"},
        {"mute-replay-warnings", Pass, noArgs, kTopOnly, "log volume"},
        {"auth-nocache", Pass, noArgs, kTopOnly, "forgets passwords sooner"},
        {"auth-retry", Pass, authRetryArgs, kTopOnly, "only the forms that never prompt"},
        {"push-peer-info", Pass, noArgs, kTopOnly, "tells the server its version and platform"},
        {"disable-occ", Pass, noArgs, kTopOnly, "no options consistency check"},
        // Device, addresses and routes.
        {"tun-mtu", Pass, tunMtuArgs, kConnectionToo, "packet size"},
        {"tun-mtu-extra", Pass, oneNumber, kConnectionToo, "packet size"},
        {"mssfix", Pass, mssfixArgs, kConnectionToo, "packet size"},
        {"fragment", Pass, fragmentArgs, kConnectionToo, "packet size"},
        {"txqueuelen", Pass, oneNumber, kTopOnly, "the device's queue length"},
        {"sndbuf", Pass, oneNumber, kTopOnly, "socket buffer size"},
        {"rcvbuf", Pass, oneNumber, kTopOnly, "socket buffer size"},
        {"fast-io", Pass, noArgs, kTopOnly, "how OpenVPN polls its socket"},
        {"passtos", Pass, noArgs, kTopOnly, "copies the packets' TOS field"},
        {"tun-ipv6", Pass, noArgs, kTopOnly, "OpenVPN 2.6 notes that it ignores it"},
        {"ifconfig", Pass, ifconfigArgs, kTopOnly, "the tunnel's IPv4 addresses"},
        {"ifconfig-ipv6", Pass, ifconfigIpv6Args, kTopOnly, "the tunnel's IPv6 addresses"},
        {"ifconfig-nowarn", Pass, noArgs, kTopOnly, "log volume"},
        {"redirect-gateway", Pass, redirectGatewayArgs, kTopOnly, "routing"},
        {"route", Pass, routeArgs, kTopOnly, "routing"},
        {"route-ipv6", Pass, routeIpv6Args, kTopOnly, "routing"},
        {"route-metric", Pass, oneNumber, kTopOnly, "routing: default metric of routes"},
        {"route-nopull", Pass, noArgs, kTopOnly, "routing: ignores the server's routes"},
        {"pull-filter", Pass, pullFilterArgs, kTopOnly, "filters what the server sends"},
        {"dhcp-option", Pass, dhcpOptionArgs, kTopOnly, "DNS servers and domain"},
        {"comp-lzo", Pass, compLzoArgs, kTopOnly, "compression"},
        {"compress", Pass, compressArgs, kTopOnly, "compression"},
        {"comp-noadapt", Pass, noArgs, kTopOnly, "compression"},
        {"allow-compression", Pass, allowCompressionArgs, kTopOnly, "compression policy"},
        // Logging to the output the service relays.
        {"mute", Pass, oneNumber, kTopOnly, "log volume"},
        {"verb", Pass, verbArgs, kTopOnly, "log volume"},
        // Script environments: nothing reads them, since no script runs.
        {"setenv", Pass, setenvArgs, kTopOnly, "only the names setenvArgs lists"},
        {"ignore-unknown-option", Pass, ignoreUnknownOptionArgs, kTopOnly,
         "only for directives this table decides on"},

        // Keys and certificates: inline, never as a file beside the profile.
        {"ca", InlineOnly, nullptr, kBlockToo, "the CA certificate"},
        {"cert", InlineOnly, nullptr, kBlockToo, "the client certificate"},
        {"key", InlineOnly, nullptr, kBlockToo, "the client key"},
        {"extra-certs", InlineOnly, nullptr, kBlockToo, "more certificates"},
        {"pkcs12", InlineOnly, nullptr, kBlockToo, "certificate and key, in base64"},
        {"tls-auth", InlineOnly, nullptr, kConnectionToo | kBlockToo, "the TLS auth key"},
        {"tls-crypt", InlineOnly, nullptr, kConnectionToo | kBlockToo, "the TLS crypt key"},
        {"tls-crypt-v2", InlineOnly, nullptr, kBlockToo, "the TLS crypt key"},
        {"secret", InlineOnly, nullptr, kBlockToo, "a static key"},
        {"crl-verify", InlineOnly, nullptr, kBlockToo, "the revocation list"},

        // Directives with no effect here.
        {"route-method", WindowsOnly, routeMethodArgs, kTopOnly, "it applies only on Windows"},
        {"block-outside-dns", WindowsOnly, noArgs, kTopOnly, "it applies only on Windows"},
        {"ip-win32", WindowsOnly, ipWin32Args, kTopOnly, "it applies only on Windows"},
        {"register-dns", WindowsOnly, noArgs, kTopOnly, "it applies only on Windows"},
        {"ncp-disable", Drop, nullptr, kTopOnly, "OpenVPN 2.6 no longer has it"},
        {"key-method", Drop, keyMethodArgs, kTopOnly, "OpenVPN 2.6 no longer has it"},
        {"keysize", Drop, oneNumber, kTopOnly, "OpenVPN 2.6 no longer has it"},

        // Scripts and plugins: never run.
        {"script-security", Drop, nullptr, kTopOnly, kNoScripts},
        {"up", Drop, nullptr, kScriptHook, kNoScripts},
        {"down", Drop, nullptr, kScriptHook, kNoScripts},
        {"down-pre", Drop, nullptr, kTopOnly, kNoScripts},
        {"up-restart", Drop, nullptr, kTopOnly, kNoScripts},
        {"route-up", Drop, nullptr, kScriptHook, kNoScripts},
        {"route-pre-down", Drop, nullptr, kScriptHook, kNoScripts},
        {"ipchange", Drop, nullptr, kScriptHook, kNoScripts},
        {"tls-verify", Drop, nullptr, kScriptHook, kNoScripts},
        {"client-connect", Drop, nullptr, kScriptHook, kNoScripts},
        {"client-disconnect", Drop, nullptr, kScriptHook, kNoScripts},
        {"client-crresponse", Drop, nullptr, kScriptHook, kNoScripts},
        {"learn-address", Drop, nullptr, kScriptHook, kNoScripts},
        {"auth-user-pass-verify", Drop, nullptr, kScriptHook, kNoScripts},
        {"setenv-safe", Drop, nullptr, kTopOnly, kNoScripts},
        {"iproute", Drop, nullptr, kTopOnly, "OpenVPN sets addresses and routes itself"},
        {"plugin", Drop, nullptr, kTopOnly, "the service loads no plugins"},

        // OpenVPN asks the client over the management connection (the service runs it with
        // --management-query-passwords), which answers with the logged-in account. A file named
        // here is never opened by root: the profile came alone, and the path is the user's.
        {"auth-user-pass", Bare, optionalWord, kTopOnly,
         "the file is not read; the account's user name and password are used"},

        // What removal cannot make safe.
        {"askpass", Refuse, nullptr, kTopOnly, "keys protected by a passphrase are not supported"},
        {"daemon", Refuse, nullptr, kTopOnly, "the service must keep OpenVPN as its child"},
        {"user", Refuse, nullptr, kTopOnly, "OpenVPN must keep the rights to undo its routes"},
        {"group", Refuse, nullptr, kTopOnly, "OpenVPN must keep the rights to undo its routes"},
        {"chroot", Refuse, nullptr, kTopOnly, "it names a directory"},
        {"cd", Refuse, nullptr, kTopOnly, "it names a directory"},
        {"config", Refuse, nullptr, kTopOnly, "it names a file"},
        {"log", Refuse, nullptr, kTopOnly, "it names a file to write"},
        {"log-append", Refuse, nullptr, kTopOnly, "it names a file to write"},
        {"status", Refuse, nullptr, kTopOnly, "it names a file to write"},
        {"writepid", Refuse, nullptr, kTopOnly, "it names a file to write"},
        {"replay-persist", Refuse, nullptr, kTopOnly, "it names a file to write"},
        {"tmp-dir", Refuse, nullptr, kTopOnly, "it names a directory"},
        {"tls-export-cert", Refuse, nullptr, kTopOnly, "it names a directory"},
        {"capath", Refuse, nullptr, kTopOnly, "it names a directory"},
        {"dev-node", Refuse, nullptr, kTopOnly, "it names a file"},
        {"genkey", Refuse, nullptr, kTopOnly, "it writes a file"},
        {"syslog", Refuse, nullptr, kTopOnly, "the output goes to the service"},
        {"mktun", Refuse, nullptr, kTopOnly, "the service makes no lasting devices"},
        {"rmtun", Refuse, nullptr, kTopOnly, "the service makes no lasting devices"},
        {"engine", Refuse, nullptr, kTopOnly, "it loads code"},
        {"providers", Refuse, nullptr, kTopOnly, "it loads code"},
        {"socks-proxy", Refuse, nullptr, kTopOnly, "its credentials come from a file or a prompt"},
        {"http-proxy-option", Refuse, nullptr, kTopOnly, "it is not supported"},
        {"dh", Refuse, nullptr, kTopOnly, "it is for servers"},
        {"server", Refuse, nullptr, kTopOnly, "it is for servers"},
        {"mode", Refuse, nullptr, kTopOnly, "it is for servers"},
        {"tls-server", Refuse, nullptr, kTopOnly, "it is for servers"},
        {"lladdr", Refuse, nullptr, kTopOnly, "it is not supported"},
        {"route-noexec", Refuse, nullptr, kTopOnly, "it is not supported"},
        {"ifconfig-noexec", Refuse, nullptr, kTopOnly, "it is not supported"},
    };
    for (const auto name : kManagementDirectives)
      rules.push_back({name, Refuse, nullptr, kTopOnly, "the service manages OpenVPN itself"});
    return rules;
  }();
  return table;
}
// clang-format on

const Rule* findRule(std::string_view name) {
  static const auto index = [] {
    std::map<std::string_view, const Rule*> byName;
    for (const auto& rule : rules()) byName.emplace(rule.name, &rule);
    return byName;
  }();
  const auto found = index.find(name);
  return found == index.end() ? nullptr : found->second;
}

// setenv NAME [VALUE] fills the environment OpenVPN gives scripts and plugins, and since
// neither runs here it reaches no program; a few names also steer OpenVPN itself. Only those
// below are taken, so nothing (LD_*, PATH, anything a helper reads) could reach a program if
// one ran after all:
// - CLIENT_CERT: a hint for other VPN clients that the profile carries no client key;
// - FORWARD_COMPATIBLE 1: OpenVPN then warns instead of failing on directives it does not
//   know; every directive of the copy is one OpenVPN 2.6 knows, so it changes nothing;
// - PUSH_PEER_INFO, SERVER_POLL_TIMEOUT n, REMOTE_RANDOM_HOSTNAME: old spellings of
//   push-peer-info, server-poll-timeout and remote-random-hostname;
// - IV_GUI_VER and UV_*: sent to the server as information about the client.
bool setenvArgs(const Words& a) {
  if (a.empty() || a.size() > 2) return false;
  const std::string& name = a[0];
  const bool hasValue = a.size() == 2;
  if (name == "PUSH_PEER_INFO" || name == "REMOTE_RANDOM_HOSTNAME") return !hasValue;
  if (name == "SERVER_POLL_TIMEOUT") return hasValue && isNumber(a[1], 0, 1000000000);
  if (name == "FORWARD_COMPATIBLE") return hasValue && a[1] == "1";
  if (name == "CLIENT_CERT" || name == "IV_GUI_VER") return true;
  return name.starts_with("UV_") && charsIn(std::string_view(name).substr(3), "_");
}

// OpenVPN skips a directive it does not know when it is named here. Every directive the copy
// can carry is one this table decides on, so only those names may appear: the line then
// changes nothing.
bool ignoreUnknownOptionArgs(const Words& a) {
  return !a.empty() && std::all_of(a.begin(), a.end(), [](const std::string& name) {
    const Rule* rule = findRule(name);
    return rule && rule->action != Action::Refuse && rule->action != Action::InlineOnly;
  });
}

std::string quoted(std::string_view word) {
  return "\"" + std::string(word) + "\"";
}

// ---- reading -------------------------------------------------------------------------------

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0';
}

// Splits one line into words as OpenVPN does; nullopt where OpenVPN reports an error.
std::optional<Words> splitWords(std::string_view line) {
  enum State { Initial, Unquoted, Quoted, SingleQuoted } state = Initial;
  Words words;
  std::string word;
  bool backslash = false;
  // OpenVPN's loop also sees the terminating NUL, which ends an unquoted word.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    if (!backslash && in == '\\' && state != SingleQuoted) {
      backslash = true;
      continue;
    }
    char out = 0;
    bool done = false;
    if (state == Initial) {
      if (!isSpace(in)) {
        if (in == ';' || in == '#') break;  // a comment, even after a backslash
        if (!backslash && in == '"') {
          state = Quoted;
        } else if (!backslash && in == '\'') {
          state = SingleQuoted;
        } else {
          out = in;
          state = Unquoted;
        }
      }
    } else if (state == Unquoted) {
      if (!backslash && isSpace(in))
        done = true;
      else
        out = in;
    } else if (state == Quoted) {
      if (!backslash && in == '"')
        done = true;
      else
        out = in;
    } else if (in == '\'') {
      done = true;
    } else {
      out = in;
    }
    if (done) {
      words.push_back(std::move(word));
      word.clear();
      state = Initial;
    }
    if (backslash && out && !(out == '\\' || out == '"' || isSpace(out))) return std::nullopt;
    backslash = false;
    if (out) word += out;
  }
  if (state != Initial) return std::nullopt;  // an open quote, or a backslash at the end
  return words;
}

// Byte rules for every line, inside blocks too. text excludes the LF.
std::optional<std::string> badBytes(std::string_view text) {
  if (text.size() + 1 >= kLineBuffer) return "the line is too long";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return "the line contains a NUL byte";
    const bool lineEndCr = c == '\r' && i + 1 == text.size();
    if ((c < 0x20 && c != '\t' && !lineEndCr) || c == 0x7F) {
      return "the line contains a control character";
    }
  }
  return std::nullopt;
}

// ---- the profile ---------------------------------------------------------------------------

struct Line {
  int number = 0;
  std::string_view raw;   // the whole line without its LF
  std::string_view text;  // the line as OpenVPN parses it
};

std::vector<Line> splitLines(std::string_view profile) {
  std::vector<Line> lines;
  while (!profile.empty()) {
    const auto lf = profile.find('\n');
    Line line{static_cast<int>(lines.size()) + 1, profile.substr(0, lf), {}};
    line.text = line.raw;
    if (line.number == 1 && line.text.starts_with(kUtf8Bom))
      line.text.remove_prefix(kUtf8Bom.size());
    lines.push_back(line);
    profile = lf == std::string_view::npos ? std::string_view() : profile.substr(lf + 1);
  }
  return lines;
}

struct Refusal {
  int line = 0;
  std::string reason;
};

// Reads a profile, or the inside of a <connection> block, and builds its copy.
class Reader {
 public:
  Reader(const std::vector<Line>& lines, ProfilePlatform platform, bool inConnection)
      : lines_(lines), platform_(platform), inConnection_(inConnection) {}

  std::optional<Refusal> run() {
    while (next()) {
      if (auto why = badBytes(line().raw)) return refuse(*why);
      auto words = splitWords(line().text);
      if (!words) return refuse("the line cannot be split into words");
      if (words->size() > kMaxWords) return refuse("the line has too many words");
      if (words->empty()) {
        keep(line());
        continue;
      }
      if (auto refused = directive(*words)) return refused;
    }
    return std::nullopt;
  }

  std::string copy;
  std::vector<std::string> notices;

 private:
  bool next() {
    if (at_ >= lines_.size()) return false;
    current_ = at_++;
    return true;
  }
  const Line& line() const { return lines_[current_]; }
  Refusal refuse(std::string why) const { return Refusal{line().number, std::move(why)}; }

  void keep(const Line& l) {
    copy += l.raw;
    copy += '\n';
  }
  // The line stays as an empty line, so line numbers match the user's profile.
  void drop(const Rule& rule) {
    copy += '\n';
    const std::string what = std::string(rule.name) + (rule.traits & kScriptHook ? " script" : "");
    notices.push_back("line " + std::to_string(line().number) + ": ignored: " + what + "; " +
                      std::string(rule.why));
  }

  // Only the directive's name goes into the copy; the line keeps its number.
  void bare(const Rule& rule, bool hadArgument) {
    copy += std::string(rule.name) + '\n';
    if (!hadArgument) return;
    notices.push_back("line " + std::to_string(line().number) + ": " + std::string(rule.name) +
                      ": " + std::string(rule.why));
  }

  std::optional<Refusal> directive(Words& words) {
    std::string& first = words[0];
    if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);
    if (words.size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      return block(first.substr(1, first.size() - 2));
    }
    std::size_t at = 0;
    if (first == "setenv" && words.size() >= 2 && words[1] == "opt") {
      if (words.size() == 2) return refuse("\"setenv opt\" names no directive");
      at = 2;
    }
    const std::string& name = words[at];
    const Words args(words.begin() + static_cast<long>(at) + 1, words.end());
    const Rule* rule = findRule(name);
    if (!rule) return refuse("unknown or not allowed directive");
    if (inConnection_ && !(rule->traits & kConnectionToo)) {
      return refuse(quoted(name) + " is not allowed inside <connection>");
    }
    const auto badArgs = [&] {
      return refuse("the arguments of " + quoted(name) + " are not accepted");
    };
    switch (rule->action) {
      case Action::Pass:
        if (name == "http-proxy" && namesProxyCredentialsFile(args)) {
          return refuse(
              "\"http-proxy\" needs its credentials inline: put them between "
              "<http-proxy-user-pass> and </http-proxy-user-pass>");
        }
        if (!rule->args(args)) return badArgs();
        keep(line());
        return std::nullopt;
      case Action::WindowsOnly:
        if (platform_ != ProfilePlatform::Windows) {
          drop(*rule);
        } else if (!rule->args(args)) {
          return badArgs();
        } else {
          keep(line());
        }
        return std::nullopt;
      case Action::Drop:
        if (rule->args && !rule->args(args)) return badArgs();
        drop(*rule);
        return std::nullopt;
      case Action::Refuse:
        return refuse(quoted(name) + " is not allowed: " + std::string(rule->why));
      case Action::InlineOnly:
        return refuse(quoted(name) + " needs its file inline: put the file's text between <" +
                      name + "> and </" + name + ">");
      case Action::Bare:
        if (!rule->args(args)) return badArgs();
        bare(*rule, !args.empty());
        return std::nullopt;
    }
    return refuse("unknown or not allowed directive");
  }

  // A third word that is neither empty (credentials inline) nor a prompt keyword is a file.
  static bool namesProxyCredentialsFile(const Words& args) {
    return args.size() >= 3 && !args[2].empty() && !isOneOf(args[2], {"auto", "auto-nct", "stdin"});
  }

  std::optional<Refusal> block(const std::string& tag) {
    const Line open = line();
    if (tag == kConnection) {
      if (inConnection_) return refuse("a <connection> block cannot hold another");
      std::vector<Line> inside;
      if (auto refused = readBlock(tag, inside)) return refused;
      Reader inner(inside, platform_, true);
      if (auto refused = inner.run()) return refused;
      keep(open);
      copy += inner.copy;
      keep(line());
      return std::nullopt;
    }
    const Rule* rule = findRule(tag);
    if (!rule || !(rule->traits & kBlockToo)) {
      return refuse(rule ? "the inline block " + quoted(tag) + " is not allowed"
                         : "unknown or not allowed inline block");
    }
    if (inConnection_ && !(rule->traits & kConnectionToo)) {
      return refuse("the inline block " + quoted(tag) + " is not allowed inside <connection>");
    }
    std::vector<Line> inside;
    if (auto refused = readBlock(tag, inside)) return refused;
    keep(open);
    for (const auto& l : inside) keep(l);
    keep(line());
    return std::nullopt;
  }

  // Reads up to and including the closing tag; inside gets the lines between.
  std::optional<Refusal> readBlock(const std::string& tag, std::vector<Line>& inside) {
    const std::string close = "</" + tag + ">";
    while (next()) {
      if (auto why = badBytes(line().raw)) return refuse(*why);
      const std::string_view text = line().text;
      if (text.starts_with(close)) {
        const std::string_view after = text.substr(close.size());
        if (!std::all_of(after.begin(), after.end(), isSpace)) {
          return refuse("text follows the closing tag");
        }
        return std::nullopt;
      }
      const auto start = text.find_first_not_of(" \t");
      if (start != std::string_view::npos && start > 0 && text.substr(start).starts_with(close)) {
        return refuse("the closing tag does not start the line");
      }
      inside.push_back(line());
    }
    return refuse("the inline block " + quoted(tag) + " is not closed");
  }

  const std::vector<Line>& lines_;
  const ProfilePlatform platform_;
  const bool inConnection_;
  std::size_t at_ = 0;
  std::size_t current_ = 0;
};

}  // namespace

ProfileVerdict CheckProfile(std::string_view profile, ProfilePlatform platform) {
  if (profile.size() > kMaxProfileBytes) {
    return ProfileVerdict{false, 0, "the profile is too large", {}, {}};
  }
  const std::vector<Line> lines = splitLines(profile);
  Reader reader(lines, platform, false);
  if (auto refused = reader.run()) {
    return ProfileVerdict{false, refused->line, std::move(refused->reason), {}, {}};
  }
  return ProfileVerdict{true, 0, {}, std::move(reader.copy), std::move(reader.notices)};
}

}  // namespace tarnwick::service
