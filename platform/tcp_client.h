#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

// A small blocking TCP client (IPv4) with connect and read time-outs. One thread at a time.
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
  // Shuts the connection down (the peer sees the close) and closes the socket.
  void Close();

 private:
  UniqueFd fd_;
  std::string pending_;
};

}  // namespace tarnwick::platform
