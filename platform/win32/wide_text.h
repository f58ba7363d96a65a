#pragma once

// UTF-8 inside the code, UTF-16 at the wide Windows calls.

#include <string>
#include <string_view>

namespace tarnwick::platform::win32 {

// Invalid input is replaced character by character rather than refused: these carry paths,
// names and messages, never secrets that must round-trip byte for byte.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Windows error code, without the trailing line break.
std::string ErrorText(unsigned long code);

// The same conversions under the names the main loop and process code use.
inline std::wstring Wide(std::string_view utf8) {
  return Widen(utf8);
}
inline std::string Utf8(std::wstring_view wide) {
  return Narrow(wide);
}

}  // namespace tarnwick::platform::win32
