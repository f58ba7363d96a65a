#include "tests/support/win32/standin_output.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace tarnwick::standin {
namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

void Write(std::string_view bytes) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile may take fewer bytes than offered, so the loop drops what was written and sends
    // the rest; a failure or a zero count drops the remainder.
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0) {
      return;  // nobody reads any more; OpenVPN goes on regardless
    }
    bytes.remove_prefix(written);
  }
}

std::string Timestamp() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond);
  return text;
}

std::atomic<bool> g_quiet{false};

}  // namespace

std::string Stamped(std::string_view text) {
  std::string line = Timestamp();
  line.append(text).append("\r\n");
  return line;
}

void Log(std::string_view text) {
  if (g_quiet) return;
  const std::string line = Stamped(text);
  std::lock_guard hold(OutputLock());
  Write(line);
}

void QuietLog() {
  g_quiet = true;
}

void Plain(std::string_view text) {
  std::string line(text);
  line.append("\r\n");
  std::lock_guard hold(OutputLock());
  Write(line);
}

void Raw(std::string_view bytes) {
  std::lock_guard hold(OutputLock());
  Write(bytes);
}

}  // namespace tarnwick::standin
