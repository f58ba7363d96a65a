#include "platform/instance_mutex.h"

#include <windows.h>

#include <string>

#include "platform/native_handle.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

InstanceMutex::InstanceMutex(const std::string& name) {
  // "Local\": one name space per logon session, so each logged-on user has a client of their own.
  handle_ = CreateMutexW(nullptr, TRUE, win32::Widen("Local\\" + name).c_str());
  first_ = handle_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

InstanceMutex::~InstanceMutex() {
  if (!handle_) return;
  if (first_) ReleaseMutex(handle_);
  CloseHandle(handle_);
}

namespace {

bool RunsImage(HWND window, const std::wstring& imagePath) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) return false;
  return CompareStringOrdinal(image.c_str(), static_cast<int>(length), imagePath.c_str(),
                              static_cast<int>(imagePath.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool BringWindowToFront(const std::string& windowClass, const std::string& imagePath) {
  const std::wstring className = win32::Widen(windowClass);
  const std::wstring image = win32::Widen(imagePath);
  for (HWND window = FindWindowExW(nullptr, nullptr, className.c_str(), nullptr); window;
       window = FindWindowExW(nullptr, window, className.c_str(), nullptr)) {
    if (!RunsImage(window, image)) continue;
    if (IsWindowVisible(window) && IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
  }
  return false;
}

}  // namespace tarnwick::platform
