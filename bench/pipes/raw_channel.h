#pragma once

// The baseline the pipe library is measured against: the system's plainest channel between
// two threads of one process, with no queue, worker or main loop of ours. A local
// SOCK_SEQPACKET socket pair on Linux (the transport the library uses there); an anonymous
// pipe on Windows, read message by message in whole sizes.

#include <cstddef>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::bench {

class RawChannel {
 public:
  // Throws std::system_error when the system gives no channel.
  RawChannel();
  ~RawChannel();
  RawChannel(const RawChannel&) = delete;
  RawChannel& operator=(const RawChannel&) = delete;

  // Sends one message of size bytes; false when the channel is closed.
  bool Send(const char* data, std::size_t size);
  // Receives one message into buffer (exactly size bytes); false at the end.
  bool Receive(char* buffer, std::size_t size);
  // Ends the sending side, so a waiting Receive returns false.
  void CloseSend();

 private:
  platform::UniqueHandle send_;
  platform::UniqueHandle receive_;
};

// Where the benchmark's pipe lives while it runs: a fresh pipe directory on Linux (removed at
// the end), nothing on Windows, whose pipe names are machine-wide.
class BenchPipePlace {
 public:
  BenchPipePlace();
  ~BenchPipePlace();
  BenchPipePlace(const BenchPipePlace&) = delete;
  BenchPipePlace& operator=(const BenchPipePlace&) = delete;

 private:
  std::string dir_;
};

}  // namespace tarnwick::bench
