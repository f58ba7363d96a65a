#include "platform/system_log.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

// The Application event log. The source has no message file registered, so the viewer shows
// each entry's text as its only insertion string.
namespace {

// Entries of the one event category the service has.
constexpr DWORD kEventId = 1;

struct LogState {
  std::mutex mutex;
  HANDLE source = nullptr;  // guarded by mutex
  std::string ident;        // guarded by mutex
};

LogState& state() {
  static LogState s;
  return s;
}

std::atomic<bool> mirrorToStderr{false};

void write(WORD type, std::string_view message) {
  auto& s = state();
  std::string ident;
  {
    std::lock_guard lock(s.mutex);
    ident = s.ident;
    if (s.source) {
      const std::wstring text = win32::Wide(message);
      const wchar_t* strings[] = {text.c_str()};
      ::ReportEventW(s.source, type, 0, kEventId, nullptr, 1, 0, strings, nullptr);
    }
  }
  if (mirrorToStderr.load()) {
    const std::string line = ident + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void OpenSystemLog(std::string_view ident, bool alsoStderr) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.ident = std::string(ident);
  mirrorToStderr = alsoStderr;
  if (s.source) ::DeregisterEventSource(s.source);
  s.source = ::RegisterEventSourceW(nullptr, win32::Wide(ident).c_str());
}

void LogError(std::string_view message) {
  write(EVENTLOG_ERROR_TYPE, message);
}

void LogNotice(std::string_view message) {
  write(EVENTLOG_INFORMATION_TYPE, message);
}

}  // namespace tarnwick::platform
