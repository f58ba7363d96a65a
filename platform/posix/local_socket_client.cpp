#include "platform/local_socket_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"

namespace tarnwick::platform {

LocalMessageClient::OpenResult LocalMessageClient::Open(const std::string& path,
                                                        std::chrono::milliseconds busyWait) {
  Close();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return OpenResult::Failed;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return OpenResult::Failed;
  // With a send time-out the kernel waits that long for room in a full queue, then answers
  // EAGAIN: the form of "wait for a free instance" on a local socket.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(busyWait).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int saved = errno;
    errno = saved;
    return saved == EAGAIN ? OpenResult::BusyTimedOut : OpenResult::Failed;
  }
  timeval none{};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  fd_ = std::move(fd);
  return OpenResult::Opened;
}

bool LocalMessageClient::PeerIsRootOrSelf() const {
  PeerCredentials peer;
  if (!fd_ || !ReadPeerCredentials(fd_.get(), peer)) return false;
  return peer.uid == 0 || peer.uid == ::geteuid();
}

bool LocalMessageClient::Send(const void* data, std::size_t size) {
  if (!fd_) return false;
  ssize_t n;
  do {
    n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

long LocalMessageClient::Receive(void* buffer, std::size_t size) {
  if (!fd_) return -1;
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

void LocalMessageClient::Shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void LocalMessageClient::Close() {
  fd_.reset();
}

}  // namespace tarnwick::platform
