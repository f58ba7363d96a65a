#pragma once

// Who a caller is, from its access token: the pipe client's own identity, read by
// impersonating it on the thread that accepted the connection (a process id, read later, may
// name another process by then).

#include <optional>
#include <string>

#include "platform/local_socket.h"

namespace tarnwick::platform::win32 {

// What the privilege decision needs of a token.
struct TokenFacts {
  std::string userSid;
  // Administrators is held enabled: an elevated administrator's token. A UAC-filtered one
  // holds it for deny only, and counts as not enabled.
  bool administratorsEnabled = false;
};

// Whether a caller with this token may act for every user: LocalSystem, or Administrators
// enabled. Pure; the table of cases is in the tests.
bool IsPrivilegedToken(const TokenFacts& token);

// The facts of a token handle opened with TOKEN_QUERY (primary or impersonation); nullopt when
// they cannot be read.
std::optional<TokenFacts> ReadTokenFacts(void* token);

// The client at the other end of a connected named pipe: its process id (for the log), its user
// SID and whether it is privileged, from the token the pipe itself carries
// (ImpersonateNamedPipeClient, OpenThreadToken, RevertToSelf on the calling thread). False when
// the client cannot be impersonated; the thread is never left impersonating.
bool ReadPipeClient(void* pipe, PeerCredentials& peer);

}  // namespace tarnwick::platform::win32
