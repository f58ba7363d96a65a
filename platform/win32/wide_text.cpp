/*
 * Converts text between the UTF-8 used in the code and the UTF-16 of wide Windows calls, and turns
 * Windows error codes into text and errno values. Widen and Narrow each ask the system once for
 * the output length, size the string to it and convert a second time into it. ErrorText relies on
 * Narrow to return the system's message as UTF-8.
 */
#include "platform/win32/wide_text.h"

#include <cerrno>

#include <windows.h>

namespace tarnwick::platform::win32 {

std::wstring Widen(std::string_view utf8) {
  // Returns before the system calls, which fail on a zero-length source instead of reporting zero.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  // WinHTTP's own codes live in its module's message table, not the system's.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE;
  // With both FROM flags, the module's message table is searched before the system's.
  const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // length counts wide characters without the terminating NUL.
  std::string out = length ? Narrow(std::wstring_view(text, length)) : std::string();
  if (text) LocalFree(text);
  // For example, "Access is denied.\r\n" loses its CR and LF.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

// Several codes share one errno value; for example, the three broken-pipe codes all give EPIPE.
int ErrnoFromWindowsError(unsigned long code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_PIPE_BUSY:
      return EAGAIN;
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
      return ENOBUFS;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return EINVAL;
    default:
      return EIO;
  }
}

}  // namespace tarnwick::platform::win32
