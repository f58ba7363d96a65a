#pragma once

// Conversions between UTF-8 (the strings of both programs) and UTF-16 (profiles saved that
// way, requests sent that way).

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::utils {

// bytes: UTF-16 code units in the given byte order. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian);
// Malformed UTF-8 bytes become U+FFFD.
std::string Utf8ToUtf16(const std::string& text, bool bigEndian);

// A path named in UTF-8, for the standard file streams and std::filesystem: on Windows a plain
// std::string would be read in the system's ANSI code page, and a user name with letters outside
// it would make the path unreachable.
inline std::filesystem::path Utf8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace tarnwick::utils
