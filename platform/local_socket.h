#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// Local message sockets (AF_UNIX, SOCK_SEQPACKET): one send is one message, one recv one whole
// message. Every descriptor is close-on-exec.

// Windows: the connection's own access token (platform/win32/caller_token.h).
class CallerToken;

struct PeerCredentials {
  ProcessId pid = 0;
  UserNumber uid = kNoUser;
  GroupNumber gid = kNoGroup;
  // The peer's supplementary groups when it connected.
  std::vector<GroupNumber> groups;
  // Windows: the peer's user as a SID string ("S-1-5-21-..."); empty elsewhere.
  std::string sid;
  // Windows: the token the connection carried was LocalSystem's or an elevated
  // administrator's, read when it connected. Linux decides by uid instead.
  bool privileged = false;
  // Windows: the session the peer ran in, from the same token; unset elsewhere.
  std::optional<std::uint32_t> session;
  // Windows: that token itself, kept when the peer lent it for impersonation, so that files
  // are opened as the caller (WithFileIdentity); null elsewhere.
  std::shared_ptr<const CallerToken> token;
};

// Connects to the socket at path; an invalid handle with errno set on failure. When the server's
// backlog is full, waits up to busyWait for room and then fails with EAGAIN (zero: no limit).
// The socket is blocking.
UniqueHandle ConnectMessageSocket(
    const std::string& path, std::chrono::milliseconds busyWait = std::chrono::milliseconds(0));
// Who is at the other end of a connected local socket.
bool ReadPeerCredentials(NativeHandle socket, PeerCredentials& out);

}  // namespace tarnwick::platform
