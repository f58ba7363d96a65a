/*
 * Keeps one client per logon session and finds, raises, asks to close and waits on other running
 * copies of a program. InstanceMutex creates or opens a session-local named mutex and remembers
 * whether this process created it. Each lookup matches a process by its full image path, compared
 * ordinally and ignoring case, after first narrowing by window class or by file name.
 * AskWindowsToClose and WaitForProcessEnd take a process id, such as one ProgramsRunning returns.
 */
#include "platform/instance_mutex.h"

#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "platform/native_handle.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

InstanceMutex::InstanceMutex(const std::string& name) {
  // "Local\": one name space per logon session, so each logged-on user has a client of their own.
  handle_ = CreateMutexW(nullptr, TRUE, win32::Widen("Local\\" + name).c_str());
  // A create that failed, or one that only opened an existing mutex, leaves first_ false.
  first_ = handle_ != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

InstanceMutex::~InstanceMutex() {
  if (!handle_) return;
  // Only the creator holds the mutex, since opening an existing one ignores the initial-owner
  // request, so only it releases.
  if (first_) ReleaseMutex(handle_);
  CloseHandle(handle_);
}

namespace {

bool RunsImage(DWORD pid, const std::wstring& imagePath) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  // 32768 wide characters hold the longest extended-length path; length comes back as the count of
  // characters written.
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &length)) return false;
  return CompareStringOrdinal(image.c_str(), static_cast<int>(length), imagePath.c_str(),
                              static_cast<int>(imagePath.size()), TRUE) == CSTR_EQUAL;
}

bool RunsImage(HWND window, const std::wstring& imagePath) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return RunsImage(pid, imagePath);
}

}  // namespace

bool BringWindowToFront(const std::string& windowClass, const std::string& imagePath) {
  const std::wstring className = win32::Widen(windowClass);
  const std::wstring image = win32::Widen(imagePath);
  for (HWND window = FindWindowExW(nullptr, nullptr, className.c_str(), nullptr); window;
       window = FindWindowExW(nullptr, window, className.c_str(), nullptr)) {
    if (!RunsImage(window, image)) continue;
    // Only a visible minimized window is restored; the first match returns true whether or not the
    // foreground change was allowed.
    if (IsWindowVisible(window) && IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
  }
  return false;
}

std::vector<RunningProgram> ProgramsRunning(const std::string& imagePath) {
  std::vector<RunningProgram> found;
  const std::wstring image = win32::Widen(imagePath);
  const auto slash = image.find_last_of(L"\\/");
  const std::wstring fileName = slash == std::wstring::npos ? image : image.substr(slash + 1);
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    // The name first, so only processes of the program's file name are opened at all.
    if (CompareStringOrdinal(entry.szExeFile, -1, fileName.c_str(), -1, TRUE) != CSTR_EQUAL) {
      continue;
    }
    if (!RunsImage(entry.th32ProcessID, image)) continue;
    DWORD session = 0;
    // A failed session lookup records session 0.
    ProcessIdToSessionId(entry.th32ProcessID, &session);
    found.push_back({entry.th32ProcessID, session});
  }
  return found;
}

int AskWindowsToClose(ProcessId pid, const std::string& windowClass, std::uintptr_t wParam) {
  const std::wstring className = win32::Widen(windowClass);
  int asked = 0;
  for (HWND window = FindWindowExW(nullptr, nullptr, className.c_str(), nullptr); window;
       window = FindWindowExW(nullptr, window, className.c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != pid) continue;
    // Counts messages posted, not windows that actually closed.
    if (PostMessageW(window, WM_CLOSE, static_cast<WPARAM>(wParam), 0)) ++asked;
  }
  return asked;
}

bool WaitForProcessEnd(ProcessId pid, std::chrono::milliseconds within) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Other failures, such as access denied, report false.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;  // gone already
  // A process still running when within runs out gives false.
  return WaitForSingleObject(process.get(), static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
}

}  // namespace tarnwick::platform
