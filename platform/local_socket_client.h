#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The client end of a local message socket (see local_socket.h), as one thread drives it. Send
// and Shutdown may be called from a second thread while Receive blocks, provided the caller
// serialises them against Close.
class LocalMessageClient {
 public:
  enum class OpenResult { Opened, BusyTimedOut, Failed };

  // Connects to the socket at path. While the server's queue of unaccepted connections is full
  // (every instance busy) it waits up to busyWait for room, as often as the queue stays full
  // within one wait; BusyTimedOut when a wait ran out. errno is kept on Failed.
  OpenResult Open(const std::string& path, std::chrono::milliseconds busyWait);
  bool IsOpen() const { return fd_.valid(); }
  // True when the process serving the socket runs as root or as this process's own user.
  bool PeerIsRootOrSelf() const;
  // Sends one whole message; false on failure. Never raises SIGPIPE.
  bool Send(const void* data, std::size_t size);
  // Receives one whole message into buffer (a longer message is cut to size). Returns the
  // number of bytes, 0 when the peer has closed (or sent an empty message), -1 on failure.
  long Receive(void* buffer, std::size_t size);
  // Shuts the connection down in both directions: a Receive blocked in another thread returns.
  void Shutdown();
  void Close();

 private:
  UniqueHandle fd_;
};

}  // namespace tarnwick::platform
