#pragma once

// Conversions between UTF-8 (the strings of both programs) and UTF-16 (profiles saved that
// way, requests sent that way).

#include <string>

namespace tarnwick::utils {

// bytes: UTF-16 code units in the given byte order. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const std::string& bytes, bool bigEndian);
// Malformed UTF-8 bytes become U+FFFD.
std::string Utf8ToUtf16(const std::string& text, bool bigEndian);

}  // namespace tarnwick::utils
