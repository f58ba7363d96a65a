#include "platform/user_access.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/win32/caller_token.h"
#include "platform/win32/wide_text.h"

// Of this header Windows needs the privilege check and the file identity; the login-session and
// group checks are Linux's (the pipe's access list admits only interactive users there).

namespace tarnwick::platform {

// The token is read once, by the pipe transport, while the connection is accepted
// (win32/caller_token.h): a process id read later may name another process.
bool IsPrivilegedPeer(const PeerCredentials& peer) {
  return peer.privileged;
}

// The work runs impersonating the connection's own token, so that a name the caller chose (a
// junction or a link to \\host\share among them) is followed with the caller's rights and
// credentials, never LocalSystem's. Without a lent token the work is refused, not run as the
// service.
void WithFileIdentity(const PeerCredentials& peer, const std::function<void()>& work) {
  if (!peer.token) {
    throw std::system_error(EACCES, std::generic_category(),
                            "the client lent no impersonation to open its files with");
  }
  if (!::SetThreadToken(nullptr, peer.token->handle())) {
    const DWORD error = ::GetLastError();
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "cannot act as the client: " + win32::ErrorText(error));
  }
  // A thread that cannot return to its own identity must not go on serving.
  struct Revert {
    ~Revert() {
      if (!::RevertToSelf()) std::abort();
    }
  } revert;
  work();
}

}  // namespace tarnwick::platform
