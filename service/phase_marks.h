#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace tarnwick::service {

// Where a piece of the service's work spends its time, for the log: "name 1.2 ms" items,
// comma-separated, each the milliseconds since the previous mark (or since construction).
class PhaseMarks {
 public:
  void Mark(const char* phase) {
    const auto now = std::chrono::steady_clock::now();
    char text[96];
    std::snprintf(text, sizeof text, "%s%s %.1f ms", marks_.empty() ? "" : ", ", phase,
                  std::chrono::duration<double, std::milli>(now - last_).count());
    marks_ += text;
    last_ = now;
  }
  const std::string& Text() const { return marks_; }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::string marks_;
};

}  // namespace tarnwick::service
