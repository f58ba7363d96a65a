#pragma once

// A TCP listener on 127.0.0.1 for the client tests, the same on every system: it accepts one
// connection and sends and receives on it with plain blocking calls.

#include <cstdint>
#include <string>

namespace tarnwick::test {

class LoopbackListener {
 public:
  // Listens on a port the system picks.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Waits for the next connection and takes it as the current one.
  bool accept();
  bool send(const std::string& data);
  // Receives until size bytes have come or the peer closed; what came.
  std::string receive(std::size_t size);
  // Closes the current connection; the listener stays.
  void closeConnection();
  // Closes the listener too: the port refuses connections afterwards.
  void closeAll();

 private:
  std::uintptr_t listener_;
  std::uintptr_t connection_;
  int port_ = 0;
};

}  // namespace tarnwick::test
