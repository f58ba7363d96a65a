#include "protocol/request_codec.h"

#include <algorithm>

#include "utils/text_codec.h"

namespace tarnwick::protocol {

namespace {

// UTF-16 up to its first NUL unit, as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::span<const std::uint8_t> bytes, bool bigEndian) {
  std::size_t end = 0;
  while (end + 1 < bytes.size() && (bytes[end] != 0 || bytes[end + 1] != 0)) end += 2;
  return utils::Utf16ToUtf8(std::string(bytes.begin(), bytes.begin() + end), bigEndian);
}

bool startsWith(std::span<const std::uint8_t> m, std::initializer_list<std::uint8_t> prefix) {
  return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin());
}

std::string decode(std::span<const std::uint8_t> m) {
  if (startsWith(m, {0xEF, 0xBB, 0xBF}))
    m = m.subspan(3);
  else if (startsWith(m, {0xFF, 0xFE}))
    return utf16ToUtf8(m.subspan(2), false);
  else if (startsWith(m, {0xFE, 0xFF}))
    return utf16ToUtf8(m.subspan(2), true);
  const auto nul = std::find(m.begin(), m.end(), std::uint8_t{0});
  return std::string(m.begin(), nul);
}

}  // namespace

std::string ConnectRequest(std::string_view programDir, std::string_view profile) {
  std::string r(kConnect);
  r += kLineSeparator;
  r += OpenVpnCommandLine(programDir, profile);
  r += kLineSeparator;
  r += programDir;
  r += '\0';
  return r;
}

std::string DisconnectRequest() {
  std::string r(kDisconnect);
  r += kLineSeparator;
  r += '\0';
  return r;
}

std::vector<std::string> ParseRequestLines(std::span<const std::uint8_t> message) {
  const std::string text = decode(message);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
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
                                                    std::string_view programDir) {
  const std::string full = OpenVpnCommandLine(programDir, "\x01");
  const auto hole = full.find('\x01');
  const std::string_view head = std::string_view(full).substr(0, hole);
  const std::string_view tail = std::string_view(full).substr(hole + 1);
  if (commandLine.size() <= head.size() + tail.size() || !commandLine.starts_with(head) ||
      !commandLine.ends_with(tail)) {
    return std::nullopt;
  }
  const std::string_view path =
      commandLine.substr(head.size(), commandLine.size() - head.size() - tail.size());
  if (path.front() != '/') return std::nullopt;
  const bool clean = std::none_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '"' || u < 0x20 || u == 0x7F;
  });
  if (!clean) return std::nullopt;
  return std::string(path);
}

}  // namespace tarnwick::protocol
