#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// A small blocking stream client, TCP (IPv4) or a local (Unix) stream socket, with connect and
// read time-outs. One thread at a time, except that Write may come from a second thread while
// ReadSome waits, when the caller serialises Close against both.
class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // Connects to host (dotted IPv4 address or a name) and port, waiting at most timeout. On
  // failure returns false with a readable reason in error.
  bool Connect(const std::string& host, int port, std::chrono::milliseconds timeout,
               std::string& error);
  // Connects to the local stream socket at path. The peer's user is read at once (see
  // PeerIsRoot). On failure returns false with a readable reason in error.
  bool ConnectLocal(const std::string& path, std::string& error);
  // True when the socket is a local one whose listening process ran as root when it was made.
  bool PeerIsRoot() const { return peerIsRoot_; }
  // True while the socket is open and the peer has not closed its end.
  bool Connected() const;
  // Writes all of data; false (and the connection closed) on failure. Never raises SIGPIPE.
  bool Write(std::string_view data);
  // Waits up to timeout for data to read (or the peer's close).
  bool WaitReadable(std::chrono::milliseconds timeout) const;
  // Reads up to and including the next LF, waiting at most timeout for each piece; the line is
  // returned without its CR LF. False on close, error or time-out; what was read stays unread
  // for the next call when it is only a time-out.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout);
  // Reads what has arrived, waiting at most timeout for it: the number of bytes, 0 on
  // time-out, -1 when the peer has closed or the read failed (the socket is then closed).
  long ReadSome(char* buffer, std::size_t size, std::chrono::milliseconds timeout);
  // Shuts the connection down (the peer sees the close) and closes the socket.
  void Close();

 private:
  UniqueHandle fd_;
  std::string pending_;
  bool peerIsRoot_ = false;
};

}  // namespace tarnwick::platform
