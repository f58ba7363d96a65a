/*
 * Helpers for Windows security that read the process user's SID as text, build descriptors from
 * SDDL, judge a directory owner and read a handle's owner. sidText returns an empty string when
 * conversion fails. OwnUserSid turns that empty result into a throw, OwnerSidOf passes it on, and
 * IsTrustedDirectoryOwner refuses it. Buffers Windows allocates are released with LocalFree
 * through LocalFreer or SecurityDescriptor.
 */
#include "platform/win32/security.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <system_error>
#include <vector>

#include "platform/native_handle.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform::win32 {

namespace {

std::system_error lastError(const std::string& what) {
  const DWORD code = ::GetLastError();
  return std::system_error(static_cast<int>(code), std::system_category(),
                           what + ": " + ErrorText(code));
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  // On failure it returns before any other call, so GetLastError still holds the conversion's
  // error for the caller.
  if (!::ConvertSidToStringSidW(sid, &text)) return {};
  const std::string result = Narrow(text);
  ::LocalFree(text);
  return result;
}

}  // namespace

void LocalFreer::operator()(void* memory) const {
  ::LocalFree(memory);
}

std::string OwnUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    throw lastError("OpenProcessToken");
  }
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    throw lastError("GetTokenInformation");
  }
  const std::string text = sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  if (text.empty()) throw lastError("ConvertSidToStringSidW");
  return text;
}

SecurityDescriptor DescriptorFromSddl(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    throw lastError("security descriptor " + sddl);
  }
  return SecurityDescriptor(descriptor);
}

bool IsTrustedDirectoryOwner(const std::string& owner, const std::string& self) {
  // An empty owner, as OwnerSidOf gives on failure, is never trusted, even when self is empty too.
  if (owner.empty()) return false;
  return owner == self || owner == kLocalSystemSid || owner == kAdministratorsSid;
}

std::string OwnerSidOf(void* handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  // owner points inside the descriptor, so it is turned into text while held still keeps the
  // descriptor alive.
  const SecurityDescriptor held(descriptor);
  return owner ? sidText(owner) : std::string();
}

}  // namespace tarnwick::platform::win32
