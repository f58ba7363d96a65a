#include "platform/debug_output.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {

void WriteDebugLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  ::OutputDebugStringW(win32::Wide(line).c_str());
  // One write, so lines from several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarnwick::platform
