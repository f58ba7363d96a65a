#pragma once

// UTF-8 inside the code, UTF-16 at the Windows calls.

#include <string>
#include <string_view>

namespace tarnwick::platform::win32 {

// Invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar does.
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The text of a Windows error code, e.g. "Access is denied." (no line end).
std::string ErrorText(unsigned long code);

}  // namespace tarnwick::platform::win32
