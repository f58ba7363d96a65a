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
// The errno value for a Windows error code, for callers that report errno values on every
// system (EIO for codes without a closer one).
int ErrnoFromWindowsError(unsigned long code);

}  // namespace tarnwick::platform::win32
