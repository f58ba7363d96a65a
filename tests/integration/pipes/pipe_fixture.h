#pragma once

// Shared set-up for the pipe tests: a main loop, a private pipe directory, event recorders for
// both components, and a raw message-socket peer for cases the components cannot produce.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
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
#include "platform/local_socket.h"
#include "platform/message_socket.h"
#include "tests/support/test_support.h"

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

// A plain local message-socket peer, driven by the test itself.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : fd_(platform::ConnectMessageSocket(path)) {}
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

  bool Send(const Bytes& data) {
    return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(data.size());
  }
  // The next whole message; false when none arrives within the bound or the peer closed.
  bool Receive(Bytes& out, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
    const ssize_t size = ::recv(fd_.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) return false;
    out.assign(static_cast<std::size_t>(size), 0);
    const ssize_t got = ::recv(fd_.get(), out.data(), out.size(), 0);
    return got == size && !(got == 0 && (p.revents & POLLHUP));
  }
  // True once the other end has closed.
  // True once the other end has closed; messages still waiting are read and dropped.
  bool WaitForClose() {
    for (;;) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char c;
      const ssize_t got = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT | MSG_TRUNC);
      if (got == 0 && (p.revents & POLLHUP)) return true;
      if (got < 0 && errno != EAGAIN) return errno == ECONNRESET;
    }
  }

 private:
  platform::UniqueHandle fd_;
};

class PipeTest : public ::testing::Test {
 protected:
  PipeTest() { ::setenv("TARNWICK_PIPE_DIR", dir_.path().c_str(), 1); }

  std::string PipePath(const std::string& name = "PipeServer") const {
    return dir_.path() + "/" + name;
  }

  // Serves the loop until pred holds; a failure bound, not a speed check.
  bool Until(const std::function<bool()>& pred) {
    return loop_.processUntil(pred, std::chrono::seconds(20));
  }

  test::TempDir dir_;
  platform::EventLoop loop_;
};

}  // namespace tarnwick::pipes::testing
