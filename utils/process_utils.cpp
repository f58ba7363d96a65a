#include "utils/process_utils.h"

#include <cstdio>
#include <string>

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
      result = platform::RequestTerminate(process.pid);
    }
  }
  return result;
}

void DebugOut(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  // One write, so lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarnwick::utils
