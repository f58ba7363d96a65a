#include "platform/instance_mutex.h"

#include <windows.h>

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

bool BringWindowToFront(const std::string& windowClass) {
  HWND window = FindWindowW(win32::Widen(windowClass).c_str(), nullptr);
  if (!window) return false;
  SetForegroundWindow(window);
  return true;
}

}  // namespace tarnwick::platform
