#include "platform/user_access.h"

// Of this header Windows needs the privilege check and the file identity; the login-session and
// group checks are Linux's (the pipe's access list admits only interactive users there).

namespace tarnwick::platform {

// The token is read once, by the pipe transport, while the connection is accepted
// (win32/caller_token.h): a process id read later may name another process.
bool IsPrivilegedPeer(const PeerCredentials& peer) {
  return peer.privileged;
}

void WithFileIdentity(const PeerCredentials&, const std::function<void()>& work) {
  work();
}

}  // namespace tarnwick::platform
