#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The client end of the service's message pipe: a local message socket (see local_socket.h)
// on Linux, a message-mode named pipe on Windows, as one thread drives it. Send and Shutdown
// may be called from a second thread while Receive blocks, provided the caller serialises
// them against Close and against each other.
class LocalMessageClient {
 public:
  enum class OpenResult { Opened, BusyTimedOut, Failed };

  LocalMessageClient();
  ~LocalMessageClient();
  LocalMessageClient(LocalMessageClient&& other) noexcept;
  LocalMessageClient& operator=(LocalMessageClient&& other) noexcept;

  // The pipe called name: directory/name on Linux; \\.\pipe\name on Windows, where pipes
  // have no directory.
  static std::string PathOf(const std::string& directory, const std::string& name);

  // Connects to the pipe at path (made by PathOf). While every instance is busy (the server's
  // queue of unaccepted connections is full) it waits up to busyWait for room, as often as the
  // pipe stays busy within one wait; BusyTimedOut when a wait ran out. On Failed, OpenError
  // says why.
  OpenResult Open(const std::string& path, std::chrono::milliseconds busyWait);
  // Why the last Open failed, in words; empty after a successful one.
  const std::string& OpenError() const { return openError_; }
  bool IsOpen() const { return pipe_.valid(); }
  // True when the process serving the pipe runs as the system (root; LocalSystem on Windows)
  // or as this process's own user. False when it cannot be told.
  bool PeerIsSystemOrSelf() const;
  // Sends one whole message; false on failure (errno set). Never raises SIGPIPE.
  bool Send(const void* data, std::size_t size);
  // Receives one whole message into buffer (a longer message is cut to size, its rest
  // dropped). Returns the number of bytes, 0 when the peer has closed (or sent an empty
  // message), -1 on failure (errno set).
  long Receive(void* buffer, std::size_t size);
  // Shuts the connection down: a Receive blocked in another thread returns, and so does every
  // later one, until the next Open.
  void Shutdown();
  void Close();

 private:
  UniqueHandle pipe_;
  // Windows: the event Shutdown sets to wake a blocked Receive. Unused on Linux, where
  // shutting the socket down wakes it.
  UniqueHandle wake_;
  std::string openError_;
};

}  // namespace tarnwick::platform
