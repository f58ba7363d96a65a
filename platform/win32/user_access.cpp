#include "platform/user_access.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

// Of this header Windows needs the privilege check and the file identity; the login-session and
// group checks are Linux's (the pipe's access list admits only interactive users there).

namespace tarnwick::platform {

namespace {

std::string tokenUserSid(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return {};
  }
  const std::string sid = win32::Narrow(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

bool IsPrivilegedPeer(const PeerCredentials& peer) {
  if (peer.sid == win32::kLocalSystemSid) return true;
  if (peer.sid.empty() || peer.pid <= 0) return false;
  UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(peer.pid)));
  if (!process) return false;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw)) return false;
  const UniqueHandle token(raw);
  // A process id alone may have passed to another process: it must still be the peer's user.
  if (tokenUserSid(token.get()) != peer.sid) return false;
  HANDLE rawCopy = nullptr;
  if (!::DuplicateToken(token.get(), SecurityIdentification, &rawCopy)) return false;
  const UniqueHandle copy(rawCopy);
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size)) {
    return false;
  }
  // Counts only an enabled group: a UAC-filtered token holds Administrators for deny only.
  BOOL member = FALSE;
  return ::CheckTokenMembership(copy.get(), administrators, &member) && member;
}

void WithFileIdentity(const PeerCredentials&, const std::function<void()>& work) {
  work();
}

}  // namespace tarnwick::platform
