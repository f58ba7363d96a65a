/*
 * A stream client over TCP or a Unix socket, bounded by time-outs. Connect and ConnectLocal leave
 * a non-blocking descriptor in fd_. ReadLine gathers bytes in pending_ and splits lines off, and
 * ReadSome drains pending_ before the socket, so line reads and raw reads can be mixed. A close or
 * error seen by a read or write drops fd_; Close also clears pending_ and peerIsRoot_.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 because a negative poll time-out would wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// poll() that survives signals; returns its result, 0 on time-out.
int PollFor(int fd, short events, Clock::time_point deadline, short& revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Recomputed on every retry, so EINTR never stretches the deadline.
    const int rc = ::poll(&p, 1, RemainingMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    revents = p.revents;
    return rc;
  }
}

// An IPv4 literal is taken as is; otherwise getaddrinfo, IPv4 only, and its first address.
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
    error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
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
  // Closed first, so a failed attempt leaves no earlier connection or buffered data behind.
  Close();
  if (port < 0 || port > 65535) {
    error = "invalid port " + std::to_string(port);
    return false;
  }
  sockaddr_in addr{};
  if (!Resolve(host, port, addr, error)) return false;
  UniqueHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    error = std::strerror(errno);
    return false;
  }
  // The deadline covers only the connect wait; name resolution above is not counted.
  const auto deadline = Clock::now() + timeout;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // EINTR, like EINPROGRESS, leaves the connect going on asynchronously, so both are waited for.
    if (errno != EINPROGRESS && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
    short revents = 0;
    if (PollFor(fd.get(), POLLOUT, deadline, revents) == 0) {
      error = "connect timed out";
      return false;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError != 0) {
      error = std::strerror(soError);
      return false;
    }
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = std::move(fd);
  pending_.clear();
  return true;
}

bool TcpClient::ConnectLocal(const std::string& path, std::string& error) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL that the zeroed addr supplies, so a path of sizeof
  // sun_path bytes is refused; an empty path gets the same message.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "socket path too long: " + path;
    return false;
  }
  path.copy(addr.sun_path, path.size());
  UniqueHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = std::strerror(errno);
    return false;
  }
  // A local connect either succeeds at once or fails (a full backlog is refused by OpenVPN's
  // single-client listener).
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::strerror(errno);
    return false;
  }
  // The credentials of the listener as the kernel recorded them at listen time: a socket
  // file another user managed to place would show that user.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    error = std::string("cannot read the peer's credentials: ") + std::strerror(errno);
    return false;
  }
  // Only a successful local connect sets this; Close clears it.
  peerIsRoot_ = cred.uid == 0;
  // Non-blocking only after the connect, so later reads and writes are bounded by poll deadlines.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    error = std::strerror(errno);
    return false;
  }
  fd_ = std::move(fd);
  pending_.clear();
  return true;
}

// Returns the byte count, 0 on time-out or a spurious wake-up (EAGAIN), and -1 once the connection
// is gone.
long TcpClient::ReadSome(char* buffer, std::size_t size, std::chrono::milliseconds timeout) {
  // Bytes buffered by ReadLine come first without touching the socket, even when fewer than size.
  if (!pending_.empty()) {
    const std::size_t n = pending_.copy(buffer, size);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  for (;;) {
    if (!fd_) return -1;
    short revents = 0;
    if (PollFor(fd_.get(), POLLIN, Clock::now() + timeout, revents) == 0) return 0;
    const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    // recv returning 0 is the peer's orderly close.
    if (n <= 0) {
      fd_.reset();
      return -1;
    }
    return static_cast<long>(n);
  }
}

bool TcpClient::Connected() const {
  if (!fd_) return false;
  // The peer's close counts even while some of what it sent is still unread: nothing written
  // now would reach it.
  pollfd p{fd_.get(), POLLRDHUP, 0};
  // An interrupted check reports still connected; any other poll failure reports not connected.
  if (::poll(&p, 1, 0) < 0) return errno == EINTR;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

bool TcpClient::Write(std::string_view data) {
  if (!fd_) return false;
  // Five seconds bound the whole write, whatever its size.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of SIGPIPE.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    short revents = 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        PollFor(fd_.get(), POLLOUT, deadline, revents) > 0)
      continue;
    // Part of data may already be sent when this closes the connection and returns false.
    Close();
    return false;
  }
  return true;
}

bool TcpClient::WaitReadable(std::chrono::milliseconds timeout) const {
  if (!fd_) return false;
  // Buffered bytes count as readable even when the socket has nothing.
  if (!pending_.empty()) return true;
  short revents = 0;
  return PollFor(fd_.get(), POLLIN, Clock::now() + timeout, revents) > 0;
}

// Example: pending_ "ok\r\nmo" gives line "ok" and keeps "mo". The time-out applies to each wait,
// so the total can exceed it, and on time-out the partial line stays in pending_.
bool TcpClient::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    // Lines already buffered are returned even after the connection is gone, since this check
    // comes after the search.
    if (!fd_) return false;
    short revents = 0;
    if (PollFor(fd_.get(), POLLIN, Clock::now() + timeout, revents) == 0) return false;
    char buf[1024];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      fd_.reset();
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void TcpClient::Close() {
  // shutdown ends the connection in both directions even if another copy of the descriptor exists.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
  pending_.clear();
  peerIsRoot_ = false;
}

}  // namespace tarnwick::platform
