/*
 * Escapes control bytes and backslashes, up to maxBytes of the text; bytes 0x80 and above pass
 * unchanged.
 */
#include "service/log_text.h"

namespace tarnwick::service {

std::string LogText(std::string_view text, std::size_t maxBytes) {
  const std::string_view kept = text.substr(0, maxBytes);
  std::string out;
  out.reserve(kept.size() + 16);
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  // For 300 bytes with maxBytes 256, the text ends "... (44 more bytes)".
  if (text.size() > kept.size()) {
    out += "... (" + std::to_string(text.size() - kept.size()) + " more bytes)";
  }
  return out;
}

}  // namespace tarnwick::service
