#pragma once

// Shared set-up for the pipe tests: a main loop, a private pipe directory, event recorders for
// both components, and a raw peer for cases the components cannot produce.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipes/pipe_client.h"
#include "pipes/pipe_server.h"
#include "platform/event_loop.h"
#include "platform/native_handle.h"
#ifndef _WIN32
#include "tests/support/test_support.h"
#endif

namespace tarnwick::pipes::testing {

using Bytes = std::vector<std::uint8_t>;

// Bytes that differ from position to position, so a split, merged or shifted message shows.
inline Bytes Pattern(std::size_t size, std::uint8_t seed = 1) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i)
    data[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return data;
}

inline Bytes FromText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

struct Received {
  PipeHandle pipe;
  Bytes data;
};
struct Sent {
  PipeHandle pipe;
  std::uint32_t size;
};
struct Error {
  PipeHandle pipe;
  TPipeContext context;
  int code;
};

// Everything one component raised, in order.
struct Recorder {
  std::vector<std::string> order;  // "connect", "message", "sent", "error", "disconnect"
  std::vector<PipeHandle> connects;
  std::vector<PipeHandle> disconnects;
  std::vector<Received> messages;
  std::vector<Sent> sent;
  std::vector<Error> errors;

  void Attach(TPipeServer& server) {
    server.OnPipeConnect = [this](TPipeComponent&, PipeHandle pipe) {
      order.push_back("connect");
      connects.push_back(pipe);
    };
    AttachCommon(server);
  }
  void Attach(TPipeClient& client) { AttachCommon(client); }

  template <typename Component>
  void AttachCommon(Component& c) {
    c.OnPipeDisconnect = [this](TPipeComponent&, PipeHandle pipe) {
      order.push_back("disconnect");
      disconnects.push_back(pipe);
    };
    c.OnPipeMessage = [this](TPipeComponent&, PipeHandle pipe, std::span<const std::uint8_t> m) {
      order.push_back("message");
      messages.push_back({pipe, Bytes(m.begin(), m.end())});
    };
    c.OnPipeSent = [this](TPipeComponent&, PipeHandle pipe, std::uint32_t size) {
      order.push_back("sent");
      sent.push_back({pipe, size});
    };
    c.OnPipeError = [this](TPipeComponent&, PipeHandle pipe, TPipeContext context, int code) {
      order.push_back("error");
      errors.push_back({pipe, context, code});
    };
  }
};

// A peer of the server's own making, driven by the test itself: a plain local message socket
// on Linux, a plain named-pipe client handle on Windows (raw_peer_posix.cpp, raw_peer_win32.cpp).
class RawPeer {
 public:
  explicit RawPeer(const std::string& address);
  bool connected() const { return handle_.valid(); }
  void Close() { handle_.reset(); }
  bool Send(const Bytes& data);
  // The next whole message; false when none arrives within the bound or the peer closed.
  bool Receive(Bytes& out, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // True once the other end has closed; messages still waiting are read and dropped.
  bool WaitForClose();

 private:
  platform::UniqueHandle handle_;
};

// Where the pipe of that name is served in the current pipe directory (Linux) or pipe
// namespace (Windows).
std::string PipeAddress(const std::string& name);
// True while something is served at the address.
bool PipeAddressExists(const std::string& address);

class PipeTest : public ::testing::Test {
 protected:
#ifndef _WIN32
  PipeTest() {
    ::setenv("TARNWICK_PIPE_DIR", dir_.path().c_str(), 1);
  }
#endif

  std::string PipePath(const std::string& name = "PipeServer") const {
    return PipeAddress(name);
  }
  bool PipeExists(const std::string& name = "PipeServer") const {
    return PipeAddressExists(PipeAddress(name));
  }

  // Serves the loop until pred holds; a failure bound, not a speed check.
  bool Until(const std::function<bool()>& pred) {
    return loop_.processUntil(pred, std::chrono::seconds(20));
  }

#ifndef _WIN32
  test::TempDir dir_;
#endif
  platform::EventLoop loop_;
};

}  // namespace tarnwick::pipes::testing
