/*
 * Percent-encodes a string byte by byte: ASCII letters, digits and - . _ ~ pass through unchanged,
 * and every other byte becomes % followed by two upper-case hex digits.
 */
#include "platform/http_client.h"

#include <string>
#include <string_view>

namespace tarnwick::platform {

std::string UrlEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // High nibble first: a space, byte 0x20, becomes %20.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace tarnwick::platform
