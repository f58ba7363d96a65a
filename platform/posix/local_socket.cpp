#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace tarnwick::platform {

namespace {

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

UniqueHandle ConnectMessageSocket(const std::string& path, std::chrono::milliseconds busyWait) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueHandle();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueHandle fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // With a send time-out the kernel waits that long for room in a full backlog, then answers
  // EAGAIN: the form of "wait for a free instance" on a local socket.
  if (busyWait.count() > 0) setSendTimeout(fd.get(), busyWait);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int saved = errno;
    fd.reset();
    errno = saved;
    return fd;
  }
  if (busyWait.count() > 0) setSendTimeout(fd.get(), std::chrono::milliseconds(0));
  return fd;
}

bool ReadPeerCredentials(NativeHandle fd, PeerCredentials& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  // The groups as they were at connect time, whatever the peer does afterwards.
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE) {
      groups.clear();
      break;
    }
    groups.resize(size / sizeof(gid_t) + 1);
  }
  out.groups = std::move(groups);
  return true;
}

}  // namespace tarnwick::platform
