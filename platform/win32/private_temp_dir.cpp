#include "platform/private_temp_dir.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/win32/wide_text.h"

// What only a real Windows can show: Wine runs every process as one user and keeps a file's
// access as its Unix mode bits, so there the tests read back the owner and that no one else is
// let in, while the protected list with its single inherited entry, and that another user is
// really kept out, are for a real Windows to check.

namespace tarnwick::platform {

namespace {

using win32::ErrorText;
using win32::Narrow;
using win32::Widen;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

[[noreturn]] void fail(const std::wstring& path, const std::string& what) {
  throw std::runtime_error("the private temporary directory " + Narrow(path) + " " + what);
}

// The user this process runs as, from its token.
std::vector<BYTE> currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    throw std::runtime_error("cannot read the process token: " + ErrorText(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!read) throw std::runtime_error("cannot read the process user: " + ErrorText(error));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> copy(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    throw std::runtime_error("cannot name the user: " + ErrorText(GetLastError()));
  std::unique_ptr<void, LocalFreer> owned(text);
  return text;
}

bool isMachineAccount(PSID sid) {
  // LocalSystem and the Administrators group may enter any folder anyway.
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Owned by the user, a real directory (no link to elsewhere), and no one but the user (and the
// machine's own accounts) allowed in.
void checkPrivate(const std::wstring& path, PSID user) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail(path, "is not a directory");
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) fail(path, "is a link");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &raw);
  if (status != ERROR_SUCCESS) fail(path, "cannot be checked: " + ErrorText(status));
  std::unique_ptr<void, LocalFreer> descriptor(raw);
  if (!owner || !EqualSid(owner, user)) fail(path, "belongs to another user");
  if (!dacl) fail(path, "is open to everyone");
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)))
      fail(path, "has an unreadable access list");
    if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(who, user) && !isMachineAccount(who))
      fail(path, "is open to " + Narrow(sidText(who)));
  }
}

// Owner the user; a protected access list (nothing inherited from the temp folder) that gives
// the user, and only the user, full control of the folder and everything made in it.
void createPrivate(const std::wstring& path, PSID user) {
  const std::wstring sid = sidText(user);
  const std::wstring sddl = L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr))
    fail(path, "cannot be described: " + ErrorText(GetLastError()));
  std::unique_ptr<void, LocalFreer> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), raw, FALSE};
  // Made by someone else just now: checked like any existing directory.
  if (!CreateDirectoryW(path.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
    fail(path, "cannot be made: " + ErrorText(GetLastError()));
}

std::wstring userTempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH)
    throw std::runtime_error("cannot find the user's temporary folder");
  return std::wstring(buffer, length);
}

}  // namespace

std::string PrivateTempDir(const std::string& chosen, const std::string& appName) {
  std::wstring path = chosen.empty() ? userTempFolder() + Widen(appName) : Widen(chosen);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  std::vector<BYTE> user = currentUserSid();
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) createPrivate(path, user.data());
  checkPrivate(path, user.data());
  return Narrow(path) + "\\";
}

}  // namespace tarnwick::platform
