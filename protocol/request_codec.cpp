/*
 * Encodes the requests the client sends and the settings answer the service returns, and decodes
 * both on the other side. ParseRequestLines decodes a message by its byte-order mark (UTF-8,
 * UTF-16 LE or BE, or else raw bytes up to the first NUL) and splits it into lines.
 * ParseSettingsRequest and ProfilePathOfCommandLine then hold those lines to the exact forms the
 * encoders write. A connect's profile path passes only if the command line matches
 * OpenVpnCommandLine around it and the path is absolute; on Windows it must also be a plain path
 * on a local drive.
 */
#include "protocol/request_codec.h"

#include <algorithm>

#include "utils/text_codec.h"

namespace tarnwick::protocol {

namespace {

// UTF-16 up to its first NUL unit, as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian) {
  // Steps by whole code units and drops an odd last byte; for example, 41 00 00 00 42 00 stops at
  // 2 and gives "A".
  std::size_t end = 0;
  while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  return utils::Utf16ToUtf8(std::string(bytes.begin(), bytes.begin() + end), bigEndian);
}

bool startsWith(std::span<const std::uint8_t> m, std::initializer_list<std::uint8_t> prefix) {
  return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin());
}

std::string decode(std::span<const std::uint8_t> m) {
  // A UTF-8 BOM is skipped and the rest is read like unmarked bytes.
  if (startsWith(m, {0xEF, 0xBB, 0xBF}))
    m = m.subspan(3);
  else if (startsWith(m, {0xFF, 0xFE}))
    return utf16ToUtf8(m.subspan(2), false);
  else if (startsWith(m, {0xFE, 0xFF}))
    return utf16ToUtf8(m.subspan(2), true);
  // Unmarked text ends at the request's closing NUL; later bytes are ignored.
  const auto nul = std::find(m.begin(), m.end(), std::uint8_t{0});
  return std::string(m.begin(), nul);
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The names Windows gives to devices in every directory (C:\x\nul.ovpn opens NUL).
bool isDeviceName(std::string_view name) {
  // The stem runs to the first dot and loses trailing spaces, so "nul.ovpn", "NUL .txt" and
  // "Com1.x.y" all match.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (auto& c : stem) c = asciiUpper(c);
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kNames), std::end(kNames), stem) != std::end(kNames)) return true;
  // Only one digit is allowed, so COM10 is not treated as a device.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// A file on a local drive, written out in full: X:\ and names; no device namespace (\\?\ or
// \\.\), no share (\\server\share), no alternate data stream (a second ':'), no "." or ".."
// step and no device name.
bool isPlainWindowsPath(std::string_view path) {
  const auto letter = asciiUpper(path.empty() ? '\0' : path[0]);
  // Needs at least "X:\" and one more byte, for example "C:\a"; the drive letter may be lower
  // case.
  if (path.size() < 4 || letter < 'A' || letter > 'Z' || path[1] != ':' || path[2] != '\\') {
    return false;
  }
  const std::string_view rest = path.substr(3);
  if (rest.find_first_of(":/*?<>|") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = rest.find('\\', start);
    const auto name = rest.substr(start, end == std::string_view::npos ? end : end - start);
    // An empty name refuses doubled or trailing backslashes, for example "C:\a\".
    if (name.empty() || name == "." || name == ".." || isDeviceName(name)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

// Three lines (the word, the command line and the working directory), then the NUL with no CR
// before it.
std::string ConnectRequest(std::string_view programDir, std::string_view profile) {
  std::string r(kConnect);
  r += kLineSeparator;
  r += OpenVpnCommandLine(programDir, profile);
  r += kLineSeparator;
  r += programDir;
  r += '\0';
  return r;
}

// For example, true gives "disconnect\rswitching\r\0".
std::string DisconnectRequest(bool switching) {
  std::string r(kDisconnect);
  r += kLineSeparator;
  if (switching) {
    r += kSwitching;
    r += kLineSeparator;
  }
  r += '\0';
  return r;
}

namespace {

constexpr std::string_view kAnswerHead = "tarnwicksvc: settings ";

std::string_view SettingWord(SettingName name) {
  return name == SettingName::Lockdown ? kLockdownSetting : kAllowLocalNetworkSetting;
}

std::string_view StateWord(const std::optional<bool>& state) {
  if (!state) return "unavailable";
  return *state ? "on" : "off";
}

// "on", "off" or "unavailable" after "<name>=", exactly.
std::optional<std::optional<bool>> ParseState(std::string_view word) {
  // An outer nullopt means no state word; an empty inner value means unavailable.
  if (word == "on") return std::optional<bool>(true);
  if (word == "off") return std::optional<bool>(false);
  if (word == "unavailable") return std::optional<bool>();
  return std::nullopt;
}

}  // namespace

// For example, turning lockdown off gives "settings\rlockdown off\r\0".
std::string SettingsRequest(std::optional<SettingChange> change) {
  std::string r(kSettings);
  r += kLineSeparator;
  if (change) {
    r += SettingWord(change->name);
    r += change->on ? " on" : " off";
    r += kLineSeparator;
  }
  r += '\0';
  return r;
}

std::optional<std::optional<SettingChange>> ParseSettingsRequest(
    const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0] != kSettings || lines.size() > 2) return std::nullopt;
  // A bare "settings" is a read, given as a present result holding no change; an outer nullopt
  // marks a malformed request.
  if (lines.size() == 1) return std::optional<SettingChange>();
  // Must match one of the four lines SettingsRequest writes, so spacing and case must be exact.
  for (const auto name : {SettingName::Lockdown, SettingName::AllowLocalNetwork}) {
    for (const bool on : {true, false}) {
      std::string line(SettingWord(name));
      line += on ? " on" : " off";
      if (lines[1] == line) return std::optional<SettingChange>(SettingChange{name, on});
    }
  }
  return std::nullopt;
}

std::string SettingsAnswer(const SettingsInForce& settings) {
  std::string text(kAnswerHead);
  text += kLockdownSetting;
  text += '=';
  text += StateWord(settings.lockdown);
  text += ' ';
  text += kAllowLocalNetworkSetting;
  text += '=';
  text += StateWord(settings.allowLocalNetwork);
  return text + "\r";
}

std::optional<SettingsInForce> ParseSettingsAnswer(std::string_view text) {
  if (!text.starts_with(kAnswerHead) || !text.ends_with('\r')) return std::nullopt;
  text.remove_prefix(kAnswerHead.size());
  text.remove_suffix(1);
  // Splits at the first space, so an extra field ends up in the second state word and fails
  // ParseState.
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view first = text.substr(0, blank);
  const std::string_view second = text.substr(blank + 1);
  const auto valueOf = [](std::string_view pair, std::string_view name) {
    if (pair.size() <= name.size() || !pair.starts_with(name) || pair[name.size()] != '=') {
      return std::optional<std::optional<bool>>();
    }
    return ParseState(pair.substr(name.size() + 1));
  };
  const auto lockdown = valueOf(first, kLockdownSetting);
  const auto local = valueOf(second, kAllowLocalNetworkSetting);
  if (!lockdown || !local) return std::nullopt;
  return SettingsInForce{*lockdown, *local};
}

std::vector<std::string> ParseRequestLines(std::span<const std::uint8_t> message) {
  const std::string text = decode(message);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // CR, LF and CR LF each end one line; a final separator adds no empty line, while two separate
    // ones in a row give one.
    const auto end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::optional<std::string> ProfilePathOfCommandLine(std::string_view commandLine,
                                                    std::string_view programDir, PathStyle style) {
  // Builds the expected line with a one-byte marker as the profile and splits it there, so the
  // check follows OpenVpnCommandLine exactly.
  const std::string full = OpenVpnCommandLine(programDir, "\x01", style);
  const auto hole = full.find('\x01');
  const std::string_view head = std::string_view(full).substr(0, hole);
  const std::string_view tail = std::string_view(full).substr(hole + 1);
  // Only the program's path follows the system's rule for file names; the options are exact.
  const std::size_t program = programDir.size() + 1 + OpenVpnExeName(style).size();
  // The path needs at least one byte; the program part compares by path style, while the options
  // and tail compare byte for byte.
  if (commandLine.size() <= head.size() + tail.size() ||
      !SamePathText(commandLine.substr(0, program), head.substr(0, program), style) ||
      commandLine.substr(program, head.size() - program) != head.substr(program) ||
      !commandLine.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view path =
      commandLine.substr(head.size(), commandLine.size() - head.size() - tail.size());
  const bool clean = std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || u < 0x20 || u == 0x7F;
  });
  if (!clean) return std::nullopt;
  // The length check leaves path non-empty, so front() has a byte; Posix asks only for a leading
  // '/'.
  if (style == PathStyle::Windows ? !isPlainWindowsPath(path) : path.front() != '/') {
    return std::nullopt;
  }
  return std::string(path);
}

bool SamePathText(std::string_view a, std::string_view b, PathStyle style) {
  // Windows folds ASCII letters only; lengths must match in both styles.
  if (style == PathStyle::Posix) return a == b;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiUpper(x) == asciiUpper(y);
         });
}

}  // namespace tarnwick::protocol
