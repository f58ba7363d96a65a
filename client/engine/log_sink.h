#pragma once

#include <string>

namespace tarnwick::engine {

// Where the engine writes its log lines: the client's log window. Main thread only.
class ILogSink {
 public:
  virtual ~ILogSink() = default;
  // Appends one line.
  virtual void AddLog(const std::string& line) = 0;
};

}  // namespace tarnwick::engine
