#include "platform/local_socket_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/local_socket.h"

namespace tarnwick::platform {

LocalMessageClient::OpenResult LocalMessageClient::Open(const std::string& path,
                                                        std::chrono::milliseconds busyWait) {
  Close();
  UniqueHandle fd = ConnectMessageSocket(path, busyWait);
  if (!fd) return errno == EAGAIN ? OpenResult::BusyTimedOut : OpenResult::Failed;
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
