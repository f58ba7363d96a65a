// The private temporary directory's access list, read back. Wine runs every process as one user
// and keeps a file's access as Unix mode bits (no protected list, no inheritance flags), so
// under Wine the owner and "no one else let in" are checked; the exact list, and that another
// user is really kept out, only on a real Windows.

#include "platform/private_temp_dir.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::platform {
namespace {

std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::vector<BYTE> CurrentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

std::string TempFolder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  return std::string(buffer, buffer + length);  // ASCII under Wine's prefix
}

// A name no other run uses.
std::string UniqueName(const char* what) {
  return std::string("tarnwick-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount64());
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(Wide(path)), ignored);
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct ReadBack {
  bool ownerIsUser = false;
  bool protectedList = false;
  int entries = 0;
  bool userHasFullControl = false;
  bool onlyTheUser = true;   // no allowing entry for anyone else (LocalSystem and the
                             // Administrators may enter any folder anyway)
  bool allInherited = true;  // every entry reaches files and folders made inside
};

ReadBack ReadDescriptor(const std::string& path) {
  const std::vector<BYTE> user = CurrentUser();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ReadBack out;
  EXPECT_EQ(GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (!descriptor) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  out.ownerIsUser = owner && EqualSid(owner, const_cast<BYTE*>(user.data()));
  out.entries = dacl ? dacl->AceCount : -1;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const bool isUser = EqualSid(&ace->SidStart, const_cast<BYTE*>(user.data()));
    const bool isMachine = IsWellKnownSid(&ace->SidStart, WinLocalSystemSid) ||
                           IsWellKnownSid(&ace->SidStart, WinBuiltinAdministratorsSid);
    out.onlyTheUser = out.onlyTheUser && (isUser || isMachine);
    out.userHasFullControl =
        out.userHasFullControl || (isUser && (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    out.allInherited = out.allInherited && (ace->Header.AceFlags & inherit) == inherit;
  }
  LocalFree(descriptor);
  return out;
}

TEST(PrivateTempDirTest, MadeWithAnOwnerOnlyProtectedAccessList) {
  const std::string appName = UniqueName("app");
  const std::string chosenParent = TempFolder() + UniqueName("chosen");
  ASSERT_TRUE(CreateDirectoryW(Wide(chosenParent).c_str(), nullptr));
  struct Case {
    const char* name;
    std::string chosen;
    std::string expected;
  };
  const Case cases[] = {
      {"under the user's temp folder", "", TempFolder() + appName + "\\"},
      {"chosen", chosenParent + "\\mine", chosenParent + "\\mine\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = PrivateTempDir(c.chosen, appName);
    EXPECT_EQ(dir, c.expected);
    const ReadBack read = ReadDescriptor(dir);
    EXPECT_TRUE(read.ownerIsUser);
    EXPECT_TRUE(read.onlyTheUser);
    EXPECT_TRUE(read.userHasFullControl);
    if (!UnderWine()) {
      EXPECT_TRUE(read.protectedList);  // nothing inherited from the shared folder above
      EXPECT_EQ(read.entries, 1);
      EXPECT_TRUE(read.allInherited);
    }
    EXPECT_EQ(PrivateTempDir(c.chosen, appName), dir);  // found again as it is
    RemoveTree(dir);
  }
  RemoveTree(chosenParent);
}

TEST(PrivateTempDirTest, RefusesWhatIsNotPrivate) {
  const std::string base = TempFolder() + UniqueName("refused");
  ASSERT_TRUE(CreateDirectoryW(Wide(base).c_str(), nullptr));
  const std::string file = base + "\\file";
  HANDLE handle = CreateFileW(Wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  CloseHandle(handle);

  // Open to everyone: the user's full control plus Everyone's read.
  const std::string open = base + "\\open";
  std::vector<BYTE> user = CurrentUser();
  wchar_t* sid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(user.data(), &sid));
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")(A;OICI;FR;;;WD)";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  ASSERT_TRUE(CreateDirectoryW(Wide(open).c_str(), &attributes));
  LocalFree(descriptor);

  for (const std::string& chosen : {file, open}) {
    SCOPED_TRACE(chosen);
    EXPECT_THROW(PrivateTempDir(chosen, "unused"), std::runtime_error);
  }
  RemoveTree(base);
}

}  // namespace
}  // namespace tarnwick::platform
