#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

// Local message sockets (AF_UNIX, SOCK_SEQPACKET): one send is one message, one recv one whole
// message. Every descriptor is close-on-exec.

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The peer's supplementary groups when it connected.
  std::vector<gid_t> groups;
};

// Connects to the socket at path; an invalid fd with errno set on failure. When the server's
// backlog is full, waits up to busyWait for room and then fails with EAGAIN (zero: no limit).
// The descriptor is blocking.
UniqueFd ConnectMessageSocket(const std::string& path,
                              std::chrono::milliseconds busyWait = std::chrono::milliseconds(0));
// Who is at the other end of a connected local socket.
bool ReadPeerCredentials(int fd, PeerCredentials& out);

}  // namespace tarnwick::platform
