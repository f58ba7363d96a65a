/*
 * Reads who a named-pipe client is from the token it lends: its user SID, whether Administrators
 * is enabled, its session and its impersonation level. ReadPipeClient impersonates the client on
 * the calling thread only long enough to open that thread's token, and reverts before anything is
 * read from it. The token is kept with the peer only when its level allows files to be opened as
 * the caller.
 */
#include "platform/win32/caller_token.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <cstdlib>
#include <vector>

#include "platform/native_handle.h"
#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform::win32 {

namespace {

std::optional<std::string> userSidOf(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return std::nullopt;
  }
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

// CheckTokenMembership counts only enabled groups, so a deny-only Administrators is not one.
// It wants an impersonation token: a primary one is copied first.
std::optional<bool> administratorsEnabled(HANDLE token) {
  HANDLE rawCopy = nullptr;
  if (!::DuplicateToken(token, SecurityIdentification, &rawCopy)) return std::nullopt;
  const UniqueHandle copy(rawCopy);
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    return std::nullopt;
  }
  BOOL member = FALSE;
  if (!::CheckTokenMembership(copy.get(), administrators, &member)) return std::nullopt;
  return member != FALSE;
}

// Undoes the impersonation when it leaves scope; a thread that cannot revert must not go on
// serving with the client's rights.
struct Impersonation {
  ~Impersonation() {
    if (!::RevertToSelf()) std::abort();
  }
};

std::optional<std::uint32_t> sessionOf(HANDLE token) {
  DWORD session = 0;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenSessionId, &session, sizeof session, &size)) {
    return std::nullopt;
  }
  return session;
}

std::optional<TokenLevel> levelOf(HANDLE token) {
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size)) {
    return std::nullopt;
  }
  switch (level) {
    case SecurityAnonymous:
      return TokenLevel::Anonymous;
    case SecurityIdentification:
      return TokenLevel::Identification;
    case SecurityImpersonation:
      return TokenLevel::Impersonation;
    case SecurityDelegation:
      return TokenLevel::Delegation;
  }
  // A level outside the four known ones counts as unreadable.
  return std::nullopt;
}

}  // namespace

bool LendsImpersonation(TokenLevel level) {
  return level == TokenLevel::Impersonation || level == TokenLevel::Delegation;
}

bool IsPrivilegedToken(const TokenFacts& token) {
  // The user SID is compared in the string form that userSidOf produces.
  return token.userSid == kLocalSystemSid || token.administratorsEnabled;
}

std::optional<TokenFacts> ReadTokenFacts(void* token) {
  const auto sid = userSidOf(token);
  const auto admins = administratorsEnabled(token);
  if (!sid || !admins) return std::nullopt;
  return TokenFacts{*sid, *admins};
}

bool ReadPipeClient(void* pipe, PeerCredentials& peer) {
  ULONG pid = 0;
  // The process id is only for the log, so failing to read it does not fail the call.
  if (::GetNamedPipeClientProcessId(pipe, &pid)) peer.pid = pid;
  HANDLE raw = nullptr;
  {
    if (!::ImpersonateNamedPipeClient(pipe)) return false;
    // Declared only after impersonation succeeds, so RevertToSelf runs only when there is
    // something to undo, including on the early return below.
    const Impersonation held;
    // OpenAsSelf is TRUE, so the token is opened with the service's own rights rather than the
    // client's.
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                           TRUE, &raw)) {
      return false;
    }
  }
  UniqueHandle token(raw);
  const auto facts = ReadTokenFacts(token.get());
  if (!facts) return false;
  peer.sid = facts->userSid;
  peer.privileged = IsPrivilegedToken(*facts);
  peer.session = sessionOf(token.get());
  if (const auto level = levelOf(token.get()); level && LendsImpersonation(*level)) {
    // The CallerToken takes ownership of the handle; a token at a lower level is closed when token
    // leaves scope.
    peer.token = std::make_shared<const CallerToken>(UniqueHandle(token.release()));
  }
  return true;
}

}  // namespace tarnwick::platform::win32
