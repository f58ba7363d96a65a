/*
 * Finds running processes whose executable name matches, comparing ASCII letters without case, and
 * asks each one to end; DebugOut only forwards text to the platform's debug output.
 */
#include "utils/process_utils.h"

#include "platform/debug_output.h"
#include "platform/process_list.h"

namespace tarnwick::utils {

namespace {

char asciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool sameNameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace

bool KillProcessesByName(std::string_view exeName) {
  bool result = false;
  for (const auto& process : platform::ListProcesses()) {
    if (sameNameIgnoringAsciiCase(process.exeName, exeName)) {
      // Each match overwrites result, so only the last request's outcome is returned.
      result = platform::RequestTerminate(process.pid);
    }
  }
  return result;
}

void DebugOut(std::string_view text) {
  platform::WriteDebugLine(text);
}

}  // namespace tarnwick::utils
