#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/ovpn_protocol.h"

namespace tarnwick::platform {

std::string PipeDirectory() {
  const char* dir = std::getenv(protocol::kPipeDirVariable);
  return dir && *dir ? std::string(dir) : std::string(protocol::kDefaultPipeDir);
}

std::string PipePath(const std::string& name) { return PipeDirectory() + "/" + name; }

UniqueFd ConnectMessageSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

bool ReadPeerCredentials(int fd, PeerCredentials& out) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

}  // namespace tarnwick::platform
