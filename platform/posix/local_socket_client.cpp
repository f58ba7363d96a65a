/*
 * Wraps one connected local SEQPACKET socket as a client. Open connects, closing any earlier
 * connection first. Send and Receive then move messages over the socket held in pipe_, Shutdown
 * ends both directions but keeps the descriptor, and Close releases it. After a failed Open,
 * openError_ keeps the error text.
 */
#include "platform/local_socket_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"

namespace tarnwick::platform {

LocalMessageClient::LocalMessageClient() = default;
LocalMessageClient::~LocalMessageClient() = default;
LocalMessageClient::LocalMessageClient(LocalMessageClient&&) noexcept = default;
LocalMessageClient& LocalMessageClient::operator=(LocalMessageClient&&) noexcept = default;

std::string LocalMessageClient::PathOf(const std::string& directory, const std::string& name) {
  return directory + "/" + name;
}

LocalMessageClient::OpenResult LocalMessageClient::Open(const std::string& path,
                                                        std::chrono::milliseconds busyWait) {
  Close();
  openError_.clear();
  UniqueHandle fd = ConnectMessageSocket(path, busyWait);
  if (!fd) {
    // EAGAIN comes from the send time-out set while connecting: the server's backlog stayed full
    // for all of busyWait.
    if (errno == EAGAIN) return OpenResult::BusyTimedOut;
    openError_ = std::strerror(errno);
    return OpenResult::Failed;
  }
  pipe_ = std::move(fd);
  return OpenResult::Opened;
}

bool LocalMessageClient::PeerIsSystemOrSelf() const {
  PeerCredentials peer;
  if (!pipe_ || !ReadPeerCredentials(pipe_.get(), peer)) return false;
  // Accepts root (uid 0) or this process's effective user; no connection or unreadable credentials
  // count as neither.
  return peer.uid == 0 || peer.uid == ::geteuid();
}

bool LocalMessageClient::Send(const void* data, std::size_t size) {
  if (!pipe_) {
    errno = EBADF;
    return false;
  }
  ssize_t n;
  do {
    n = ::send(pipe_.get(), data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Only a send of all size bytes counts as success.
  return n == static_cast<ssize_t>(size);
}

long LocalMessageClient::Receive(void* buffer, std::size_t size) {
  if (!pipe_) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(pipe_.get(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  // Returns the byte count, 0 once the peer has shut down, or -1 with errno set.
  return static_cast<long>(n);
}

void LocalMessageClient::Shutdown() {
  if (pipe_) ::shutdown(pipe_.get(), SHUT_RDWR);
}

void LocalMessageClient::Close() {
  pipe_.reset();
}

}  // namespace tarnwick::platform
