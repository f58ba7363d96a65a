// The profile allow-list: which OpenVPN profiles the root service may run.
//
// OpenVPN runs as root, so a profile must not be able to run a program, load code, name a
// file (to read or write it as root), or change how OpenVPN itself is managed. Rather than
// list what is dangerous, this module lists what is allowed; everything else refuses the run.
//
// The reading mirrors OpenVPN's config file reader, so that this module and OpenVPN always
// see the same directives:
// - lines end at LF; OpenVPN reads them into a 256-byte buffer, so a line that fills it (LF
//   counted) would be cut and its rest read as a new line: refused;
// - a UTF-8 byte-order mark at the start of line 1 is skipped;
// - words are split at blanks; "..." and '...' quote, a backslash escapes a backslash, a
//   double quote or a blank (any other use is an error); '#' or ';' at the start of a word
//   ends the line;
// - a leading "--" is dropped from the first word (when more follows);
// - a line that is a single word "<tag>" opens an inline block, which OpenVPN closes at the
//   first line that begins with "</tag>";
// - "setenv opt X ..." is directive X.
// Where OpenVPN would silently ignore something (text after a closing tag, bytes after a
// NUL, words beyond its limit) the profile is refused, so nothing can hide there.

#include "service/profile_allow_list.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tarnwick::service {

namespace {

constexpr std::size_t kLineBuffer = 256;  // OpenVPN's line buffer, LF and terminator counted
constexpr std::size_t kMaxWords = 15;     // OpenVPN drops the words of a line beyond these
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

using Words = std::vector<std::string>;
using ArgCheck = bool (*)(const Words& args);

// ---- argument checks -----------------------------------------------------------------------

bool isNumber(std::string_view s, long lo, long hi) {
  if (s.empty() || s.size() > 9) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const long v = std::stol(std::string(s));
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

// Host names, IPv4 and IPv6 addresses.
bool isHost(std::string_view s) {
  return s.size() <= 253 && charsIn(s, ".-:");
}
bool isAddress(std::string_view s) {
  return s.size() <= 45 &&
         std::all_of(s.begin(), s.end(),
                     [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':';
                     }) &&
         !s.empty();
}
// Cipher, digest and cipher-list names: OpenSSL's spelling, never a path.
bool isCipherList(std::string_view s) {
  return s.size() <= 200 && charsIn(s, ":_+.!@=-");
}
bool isClientProto(std::string_view s) {
  return isOneOf(s, {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client",
                     "tcp6-client"});
}

bool noArgs(const Words& a) {
  return a.empty();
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
bool oneCipherList(const Words& a) {
  return a.size() == 1 && isCipherList(a[0]);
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
  if (a.size() >= 2 && !isNumber(a[1], 1, 65535)) return false;
  return a.size() < 3 || isClientProto(a[2]);
}
bool resolvRetryArgs(const Words& a) {
  return a.size() == 1 && (a[0] == "infinite" || isNumber(a[0], 0, 1000000000));
}
bool remoteCertTlsArgs(const Words& a) {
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

// ---- the allow-list ------------------------------------------------------------------------

// Directives OpenVPN may be given, each with the check of its arguments. None of them runs
// a program, loads code or names a file.
const std::map<std::string_view, ArgCheck>& allowedDirectives() {
  static const std::map<std::string_view, ArgCheck> table = {
      {"client", noArgs},
      {"tls-client", noArgs},
      {"pull", noArgs},
      {"dev", devArgs},
      {"dev-type", devTypeArgs},
      {"proto", protoArgs},
      {"remote", remoteArgs},
      {"remote-random", noArgs},
      {"resolv-retry", resolvRetryArgs},
      {"nobind", noArgs},
      {"persist-key", noArgs},
      {"persist-tun", noArgs},
      {"connect-retry", oneOrTwoNumbers},
      {"connect-timeout", oneNumber},
      {"server-poll-timeout", oneNumber},
      {"explicit-exit-notify", optionalNumber},
      {"keepalive", twoNumbers},
      {"ping", oneNumber},
      {"ping-restart", oneNumber},
      {"reneg-sec", oneOrTwoNumbers},
      {"remote-cert-tls", remoteCertTlsArgs},
      {"verify-x509-name", verifyNameArgs},
      {"cipher", oneCipherList},
      {"data-ciphers", oneCipherList},
      {"data-ciphers-fallback", oneCipherList},
      {"auth", oneCipherList},
      {"tls-version-min", tlsVersionArgs},
      {"tls-cipher", oneCipherList},
      {"tls-ciphersuites", oneCipherList},
      {"key-direction", keyDirectionArgs},
      {"auth-nocache", noArgs},
      {"tun-mtu", tunMtuArgs},
      {"mssfix", mssfixArgs},
      {"redirect-gateway", redirectGatewayArgs},
      {"route", routeArgs},
      {"route-nopull", noArgs},
      {"pull-filter", pullFilterArgs},
      {"mute", oneNumber},
      {"verb", verbArgs},
      {"comp-lzo", compLzoArgs},
      {"compress", compressArgs},
      {"dhcp-option", dhcpOptionArgs},
      // Added beyond the base list, each of the same harmless kind:
      {"hand-window", oneNumber},                   // timing: how long a TLS handshake may take
      {"tls-timeout", oneNumber},                   // timing: TLS packet retransmission
      {"connect-retry-max", oneNumber},             // timing: how often to try the remotes
      {"ping-exit", oneNumber},                     // timing: end after silence
      {"route-delay", upToTwoNumbers},              // timing: when routes are set
      {"route-metric", oneNumber},                  // routing: default metric of routes
      {"allow-compression", allowCompressionArgs},  // compression policy, as compress
      {"remote-cert-ku", certKuArgs},               // a stricter check of the server certificate
      {"remote-cert-eku", certEkuArgs},             // a stricter check of the server certificate
  };
  return table;
}

// Inline blocks OpenVPN may be given: certificates and keys as text, never as file names.
const std::set<std::string_view>& allowedBlocks() {
  static const std::set<std::string_view> blocks = {"ca",       "cert",      "key",
                                                    "tls-auth", "tls-crypt", "tls-crypt-v2"};
  return blocks;
}

// Refused directives and blocks that a reason may name, because they are OpenVPN's own words
// and no secret. Any other refused word is reported without its text.
const std::set<std::string_view>& knownRefused() {
  static const std::set<std::string_view> names = {"up",
                                                   "down",
                                                   "route-up",
                                                   "route-pre-down",
                                                   "ipchange",
                                                   "tls-verify",
                                                   "client-connect",
                                                   "client-disconnect",
                                                   "learn-address",
                                                   "auth-user-pass-verify",
                                                   "up-restart",
                                                   "down-pre",
                                                   "script-security",
                                                   "plugin",
                                                   "engine",
                                                   "providers",
                                                   "setenv",
                                                   "setenv-safe",
                                                   "ignore-unknown-option",
                                                   "config",
                                                   "cd",
                                                   "chroot",
                                                   "tmp-dir",
                                                   "log",
                                                   "log-append",
                                                   "status",
                                                   "writepid",
                                                   "replay-persist",
                                                   "genkey",
                                                   "user",
                                                   "group",
                                                   "daemon",
                                                   "syslog",
                                                   "dev-node",
                                                   "iproute",
                                                   "mktun",
                                                   "rmtun",
                                                   "auth-user-pass",
                                                   "askpass",
                                                   "ca",
                                                   "cert",
                                                   "key",
                                                   "capath",
                                                   "pkcs12",
                                                   "dh",
                                                   "extra-certs",
                                                   "crl-verify",
                                                   "secret",
                                                   "tls-auth",
                                                   "tls-crypt",
                                                   "tls-crypt-v2",
                                                   "tls-export-cert",
                                                   "http-proxy",
                                                   "http-proxy-user-pass",
                                                   "socks-proxy",
                                                   "connection",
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
                                                   "server",
                                                   "mode",
                                                   "tls-server",
                                                   "ifconfig",
                                                   "lladdr",
                                                   "route-noexec"};
  return names;
}

std::string named(std::string_view word) {
  return knownRefused().count(word) || allowedDirectives().count(word) ||
                 allowedBlocks().count(word)
             ? "\"" + std::string(word) + "\""
             : std::string();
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

class Reader {
 public:
  explicit Reader(std::string_view profile) : rest_(profile) {}

  ProfileVerdict run() {
    while (next()) {
      if (number_ == 1 && text_.starts_with(kUtf8Bom)) text_.remove_prefix(kUtf8Bom.size());
      if (auto why = badBytes(raw_)) return refuse(*why);
      auto words = splitWords(text_);
      if (!words) return refuse("the line cannot be split into words");
      if (words->empty()) continue;
      if (words->size() > kMaxWords) return refuse("the line has too many words");
      if (auto why = checkDirective(*words)) return refuse(*why);
    }
    return ProfileVerdict{true, 0, {}};
  }

 private:
  // Takes the next line; false at the end of the profile.
  bool next() {
    if (rest_.empty()) return false;
    const auto lf = rest_.find('\n');
    raw_ = rest_.substr(0, lf);
    rest_ = lf == std::string_view::npos ? std::string_view() : rest_.substr(lf + 1);
    text_ = raw_;
    ++number_;
    return true;
  }

  ProfileVerdict refuse(std::string why) const { return ProfileVerdict{false, number_, why}; }

  std::optional<std::string> checkDirective(Words& words) {
    std::string& first = words[0];
    if (first.size() >= 3 && first.starts_with("--")) first.erase(0, 2);
    if (words.size() == 1 && first.size() >= 2 && first.front() == '<' && first.back() == '>') {
      return readBlock(first.substr(1, first.size() - 2));
    }
    std::size_t at = 0;
    if (first == "setenv" && words.size() >= 2 && words[1] == "opt") {
      if (words.size() == 2) return "\"setenv opt\" names no directive";
      at = 2;
    }
    const std::string& name = words[at];
    const Words args(words.begin() + static_cast<long>(at) + 1, words.end());
    const auto allowed = allowedDirectives().find(name);
    if (allowed == allowedDirectives().end()) {
      const std::string shown = named(name);
      if (allowedBlocks().count(name)) return shown + " is allowed only as an inline block";
      return shown.empty() ? "unknown or not allowed directive" : shown + " is not allowed";
    }
    if (!allowed->second(args)) return "the arguments of " + named(name) + " are not allowed";
    return std::nullopt;
  }

  std::optional<std::string> readBlock(const std::string& tag) {
    if (!allowedBlocks().count(tag)) {
      const std::string shown = named(tag);
      return shown.empty() ? "unknown or not allowed inline block"
                           : "the inline block " + shown + " is not allowed";
    }
    const std::string close = "</" + tag + ">";
    while (next()) {
      if (auto why = badBytes(raw_)) return why;
      if (text_.starts_with(close)) {
        const std::string_view after = text_.substr(close.size());
        if (!std::all_of(after.begin(), after.end(), isSpace)) {
          return "text follows the closing tag";
        }
        return std::nullopt;
      }
      const auto start = text_.find_first_not_of(" \t");
      if (start != std::string_view::npos && start > 0 && text_.substr(start).starts_with(close)) {
        return "the closing tag does not start the line";
      }
    }
    return "the inline block " + named(tag) + " is not closed";
  }

  std::string_view rest_;
  std::string_view raw_;   // the whole line without its LF
  std::string_view text_;  // the line as OpenVPN parses it
  int number_ = 0;
};

}  // namespace

ProfileVerdict CheckProfile(std::string_view profile) {
  if (profile.size() > kMaxProfileBytes)
    return ProfileVerdict{false, 0, "the profile is too large"};
  return Reader(profile).run();
}

}  // namespace tarnwick::service
