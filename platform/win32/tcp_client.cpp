/*
 * A TCP client that behaves like a blocking one on top of a non-blocking Winsock socket. Connect
 * resolves an IPv4 host, connects within a deadline and keeps the socket in a UniqueHandle slot;
 * reads and writes wait with select through WaitFor. ReadLine gathers received bytes in pending_
 * and hands out one line at a time. ReadSome and WaitReadable serve those buffered bytes first, so
 * line reads and raw reads can be mixed. Close shuts the connection down, drops buffered bytes and
 * clears peerIsRoot_, and a failed read or write also releases the socket.
 */
#include "platform/tcp_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>

#include "platform/win32/wide_text.h"

namespace tarnwick::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The socket is kept in the handle slot; it is closed with closesocket, never CloseHandle.
SOCKET AsSocket(const UniqueHandle& h) {
  return reinterpret_cast<SOCKET>(h.get());
}

void CloseSocket(UniqueHandle& h) {
  if (h) ::closesocket(reinterpret_cast<SOCKET>(h.release()));
}

// The static initializer runs WSAStartup for version 2.2 once, safely across threads. Its result
// is cached, so a failed startup is reported on every call and never retried.
bool StartWinsock(std::string& error) {
  static const int status = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) error = "Winsock: " + win32::ErrorText(static_cast<unsigned long>(status));
  return status == 0;
}

std::string LastError() {
  return win32::ErrorText(static_cast<unsigned long>(::WSAGetLastError()));
}

enum class Want { Read, Write };

// select() on one socket until deadline: 1 ready (or failed: the next call says how), 0 time-out.
int WaitFor(SOCKET s, Want want, Clock::time_point deadline) {
  // A deadline already past becomes a zero-time poll. For example, 1.5 s left gives tv {1,
  // 500000}.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const long long us = left.count() < 0 ? 0 : left.count();
  timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  // Winsock ignores select's first argument. The except set is watched too, because Winsock
  // reports a failed non-blocking connect there; a select error counts as ready so the caller's
  // next call reports it.
  const int rc = ::select(0, want == Want::Read ? &ready : nullptr,
                          want == Want::Write ? &ready : nullptr, &failed, &tv);
  return rc < 0 ? 1 : rc;
}

// A literal dotted IPv4 address is used as is; any other host goes through getaddrinfo, restricted
// to IPv4, and the first result is taken.
bool Resolve(const std::string& host, int port, sockaddr_in& out, std::string& error) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    error = "cannot resolve " + host + ": " + win32::ErrorText(static_cast<unsigned long>(rc));
    return false;
  }
  out.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

TcpClient::~TcpClient() {
  Close();
}

bool TcpClient::Connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                        std::string& error) {
  // Any previous connection, with its buffered bytes, is dropped first.
  Close();
  if (!StartWinsock(error)) return false;
  if (port < 0 || port > 65535) {
    error = "invalid port " + std::to_string(port);
    return false;
  }
  sockaddr_in addr{};
  if (!Resolve(host, port, addr, error)) return false;
  // Not inheritable: no child process may hold the connection.
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    error = LastError();
    return false;
  }
  UniqueHandle held(reinterpret_cast<NativeHandle>(s));
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  // The deadline covers the whole connect, starting before the connect call.
  const auto deadline = Clock::now() + timeout;
  // An immediate success skips the wait and the SO_ERROR check.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) {
      error = LastError();
      CloseSocket(held);
      return false;
    }
    if (WaitFor(s, Want::Write, deadline) == 0) {
      error = "connect timed out";
      CloseSocket(held);
      return false;
    }
    int soError = 0;
    int len = sizeof soError;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
    if (soError != 0) {
      error = win32::ErrorText(static_cast<unsigned long>(soError));
      CloseSocket(held);
      return false;
    }
  }
  // Nagle's delay is turned off so short writes go out at once.
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  fd_ = std::move(held);
  pending_.clear();
  return true;
}

// OpenVPN's management interface on Windows is TCP on the loopback or a named pipe, never a
// Unix socket, so there is nothing to connect to here.
bool TcpClient::ConnectLocal(const std::string& path, std::string& error) {
  Close();
  error = "local stream sockets are not used on Windows: " + path;
  return false;
}

// Buffered bytes are returned first, up to size, without touching the socket. The result is 0 on
// time-out or would-block, and -1 when there is no socket or the peer closed or failed, which also
// releases the socket. The loop body runs once.
long TcpClient::ReadSome(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    const std::size_t n = pending_.copy(buffer, size);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  for (;;) {
    if (!fd_) return -1;
    if (WaitFor(AsSocket(fd_), Want::Read, Clock::now() + timeout) == 0) return 0;
    const int n = ::recv(AsSocket(fd_), buffer, static_cast<int>(size), 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    if (n <= 0) {
      CloseSocket(fd_);
      return -1;
    }
    return n;
  }
}

// Windows shows the peer's close only once everything it sent before has been read.
bool TcpClient::Connected() const {
  // Peeks one byte without consuming it: waiting data or would-block means connected, while 0 (an
  // orderly close) or any other error means not.
  if (!fd_) return false;
  char c;
  const int n = ::recv(AsSocket(fd_), &c, 1, MSG_PEEK);
  return n > 0 || (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK);
}

bool TcpClient::Write(std::string_view data) {
  if (!fd_) return false;
  // One 5-second deadline covers the whole write, not each chunk.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!data.empty()) {
    // Partial sends are repeated with the rest of the data.
    const int n = ::send(AsSocket(fd_), data.data(), static_cast<int>(data.size()), 0);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // On would-block, it waits for writability until the deadline. A time-out, a zero-byte send or
    // any other error closes the connection and returns false.
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK &&
        WaitFor(AsSocket(fd_), Want::Write, deadline) > 0)
      continue;
    Close();
    return false;
  }
  return true;
}

bool TcpClient::WaitReadable(std::chrono::milliseconds timeout) const {
  if (!fd_) return false;
  // Bytes already buffered count as readable even when the socket is quiet.
  if (!pending_.empty()) return true;
  return WaitFor(AsSocket(fd_), Want::Read, Clock::now() + timeout) > 0;
}

// The time-out applies to each wait, not to the whole line, so a line arriving in slow pieces can
// take longer. A trailing CR is stripped, so "a\r\n" yields "a". On time-out, any partial line
// stays buffered for the next call.
bool TcpClient::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (!fd_) return false;
    if (WaitFor(AsSocket(fd_), Want::Read, Clock::now() + timeout) == 0) return false;
    char buf[1024];
    const int n = ::recv(AsSocket(fd_), buf, sizeof buf, 0);
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) {
      CloseSocket(fd_);
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void TcpClient::Close() {
  // Both directions are shut down before the socket is closed; CloseSocket does nothing when there
  // is no socket.
  if (fd_) ::shutdown(AsSocket(fd_), SD_BOTH);
  CloseSocket(fd_);
  pending_.clear();
  peerIsRoot_ = false;
}

}  // namespace tarnwick::platform
