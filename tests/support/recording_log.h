#pragma once

// An engine log sink that keeps every line, for the tests to read.

#include <string>
#include <vector>

#include "client/engine/log_sink.h"

namespace tarnwick::test {

struct RecordingLog : engine::ILogSink {
  void AddLog(const std::string& line) override { lines.push_back(line); }
  // The lines so far, each ended by a newline.
  std::string text() const {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
  std::vector<std::string> lines;
};

}  // namespace tarnwick::test
