#include "platform/system_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace tarnwick::platform {

namespace {

// openlog keeps the pointer, so the identity must outlive every later entry.
std::string& identity() {
  static std::string ident;
  return ident;
}

std::atomic<bool> mirrorToStderr{false};

void write(int priority, std::string_view message) {
  // "%s" with an explicit length: the text is never read as a format.
  ::syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
  if (mirrorToStderr.load()) {
    const std::string line = identity() + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void OpenSystemLog(std::string_view ident, bool alsoStderr) {
  identity() = std::string(ident);
  mirrorToStderr = alsoStderr;
  ::openlog(identity().c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void LogError(std::string_view message) {
  write(LOG_ERR, message);
}

void LogNotice(std::string_view message) {
  write(LOG_NOTICE, message);
}

}  // namespace tarnwick::platform
