#pragma once

// Who a caller is, from its access token: the pipe client's own identity, read by
// impersonating it on the thread that accepted the connection (a process id, read later, may
// name another process by then).

#include <optional>
#include <string>

#include "platform/local_socket.h"
#include "platform/native_handle.h"

namespace tarnwick::platform {

// A pipe client's impersonation token, duplicated while the connection was accepted.
class CallerToken {
 public:
  explicit CallerToken(UniqueHandle token) : token_(std::move(token)) {}
  void* handle() const { return token_.get(); }

 private:
  UniqueHandle token_;
};

}  // namespace tarnwick::platform

namespace tarnwick::platform::win32 {

// What the privilege decision needs of a token.
struct TokenFacts {
  std::string userSid;
  // Administrators is held enabled: an elevated administrator's token. A UAC-filtered one
  // holds it for deny only, and counts as not enabled.
  bool administratorsEnabled = false;
};

// How far a client let a server act as it (SECURITY_IMPERSONATION_LEVEL, lowest first).
enum class TokenLevel { Anonymous, Identification, Impersonation, Delegation };

// Whether a token at this level is kept with its connection to open files as the caller:
// impersonation or delegation. One at identification level only names the caller; a file
// opened with it fails, so the service refuses the work rather than do it as itself. Pure; the
// table of cases is in the tests.
bool LendsImpersonation(TokenLevel level);

// Whether a caller with this token may act for every user: LocalSystem, or Administrators
// enabled. Pure; the table of cases is in the tests.
bool IsPrivilegedToken(const TokenFacts& token);

// The facts of a token handle opened with TOKEN_QUERY (primary or impersonation); nullopt when
// they cannot be read.
std::optional<TokenFacts> ReadTokenFacts(void* token);

// The client at the other end of a connected named pipe: its process id (for the log), its user
// SID, its session and whether it is privileged, from the token the pipe itself carries
// (ImpersonateNamedPipeClient, OpenThreadToken, RevertToSelf on the calling thread); the token
// itself when it lends impersonation (see LendsImpersonation). False when the client cannot be
// impersonated; the thread is never left impersonating.
bool ReadPipeClient(void* pipe, PeerCredentials& peer);

}  // namespace tarnwick::platform::win32
