// The management-line reader and the state notification parser: never more than the cap
// held, lines come out without LF, and a state line reads back field by field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/engine/management_line.h"

using namespace tarnwick::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ManagementLineReader reader;
  // Fed in pieces whose sizes come from the input itself.
  std::size_t at = 0;
  const auto emit = [](std::string_view line) {
    if (line.size() > ManagementLineReader::kMaxLine) std::abort();
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (auto s = ParseStateLine(line)) {
      if (!line.starts_with(">STATE:")) std::abort();
      if (IsConnectedSuccess(*s) && line.find(",CONNECTED,SUCCESS") == std::string_view::npos)
        std::abort();
    }
  };
  while (at < bytes.size()) {
    const std::size_t piece = 1 + static_cast<unsigned char>(bytes[at]) * 7;
    const bool ok = reader.feed(bytes.substr(at, piece), emit);
    if (reader.held() > ManagementLineReader::kMaxLine) std::abort();
    if (!ok && !reader.failed()) std::abort();
    at += piece;
  }
  // A long line without LF always fails the reader, never grows it.
  ManagementLineReader big;
  std::string chunk(4096, 'x');
  bool failed = false;
  for (int i = 0; i < 20 && !failed; ++i) failed = !big.feed(chunk, emit);
  if (!failed || big.held() != 0) std::abort();
  return 0;
}
