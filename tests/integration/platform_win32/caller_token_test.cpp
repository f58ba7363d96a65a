// Who is privileged, from a caller's token. The decision is a table; the tokens read back are
// this process's own (Wine's one user is an elevated administrator), a UAC-style filtered copy
// of it (Administrators for deny only), and the one a named pipe carries from its client.

#include "platform/win32/caller_token.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <string>
#include <system_error>
#include <vector>

#include "platform/native_handle.h"
#include "platform/user_access.h"
#include "platform/win32/security.h"
#include "platform/win32/wide_text.h"

namespace tarnwick::platform::win32 {
namespace {

TEST(CallerTokenTest, PrivilegedAreLocalSystemAndElevatedAdministratorsOnly) {
  struct Case {
    const char* what;
    TokenFacts token;
    bool privileged;
  };
  const std::vector<Case> cases = {
      {"elevated administrator", {"S-1-5-21-1-2-3-1001", true}, true},
      {"filtered administrator (UAC)", {"S-1-5-21-1-2-3-1001", false}, false},
      {"LocalSystem", {"S-1-5-18", false}, true},
      {"another user", {"S-1-5-21-1-2-3-1002", false}, false},
      {"LocalService", {"S-1-5-19", false}, false},
      {"NetworkService", {"S-1-5-20", false}, false},
      {"no user", {"", false}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivilegedToken(c.token), c.privileged) << c.what;
}

UniqueHandle OwnToken() {
  HANDLE raw = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &raw));
  return UniqueHandle(raw);
}

TEST(CallerTokenTest, FilteredAdministratorTokenIsNotPrivileged) {
  const UniqueHandle own = OwnToken();
  const auto facts = ReadTokenFacts(own.get());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->userSid, OwnUserSid());
  EXPECT_TRUE(facts->administratorsEnabled) << "Wine's user is an elevated administrator";

  // What UAC hands an administrator's unelevated programs: Administrators for deny only.
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  SID_AND_ATTRIBUTES disable{administrators, 0};
  HANDLE raw = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(own.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, &raw))
      << GetLastError();
  const UniqueHandle filtered(raw);
  const auto filteredFacts = ReadTokenFacts(filtered.get());
  ASSERT_TRUE(filteredFacts);
  EXPECT_EQ(filteredFacts->userSid, OwnUserSid());
  EXPECT_FALSE(filteredFacts->administratorsEnabled);
  EXPECT_FALSE(IsPrivilegedToken(*filteredFacts));
}

TEST(CallerTokenTest, PipeClientIsReadFromThePipeAndTheThreadRevertsAfter) {
  const std::wstring name =
      L"\\\\.\\pipe\\tarnwick-caller-token-" + std::to_wstring(GetCurrentProcessId());
  const UniqueHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096,
                                             4096, 0, nullptr));
  ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
  const UniqueHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(client.get(), INVALID_HANDLE_VALUE) << GetLastError();
  ConnectNamedPipe(server.get(), nullptr);  // the client is there already

  PeerCredentials peer;
  ASSERT_TRUE(ReadPipeClient(server.get(), peer)) << GetLastError();
  EXPECT_EQ(peer.sid, OwnUserSid());
  EXPECT_TRUE(peer.privileged);
  EXPECT_EQ(peer.pid, static_cast<ProcessId>(GetCurrentProcessId()));
  HANDLE threadToken = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken))
      << "the thread is still impersonating";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
}

TEST(CallerTokenTest, OnlyAnImpersonationTokenIsKeptToOpenFilesWith) {
  const struct {
    TokenLevel level;
    bool kept;
  } cases[] = {{TokenLevel::Anonymous, false},
               {TokenLevel::Identification, false},
               {TokenLevel::Impersonation, true},
               {TokenLevel::Delegation, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(LendsImpersonation(c.level), c.kept) << static_cast<int>(c.level);
  }
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The user SID of the thread's impersonation token; empty when the thread has none.
std::string threadUserSid() {
  HANDLE raw = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw)) return {};
  const UniqueHandle token(raw);
  BYTE buffer[256];
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  std::string sid = Narrow(text);
  LocalFree(text);
  return sid;
}

// The client's own choice of quality of service decides: at impersonation level (what the
// client program asks for) the token is kept with the connection and file work runs as the
// client; at identification level there is none, and the work is refused rather than done as
// the server. The server thread is its own self again after either. Wine hands a server an
// impersonation token whatever level the client asked for, so there the identification case
// is the one of a connection without a kept token.
TEST(CallerTokenTest, FileWorkRunsAsTheClientOnlyWhenTheClientLentImpersonation) {
  const struct {
    const char* what;
    DWORD quality;
    bool runsAsClient;
  } cases[] = {
      {"impersonation lent", SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, true},
      {"effective rights only",
       SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION | SECURITY_EFFECTIVE_ONLY, true},
      {"identification only", SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"\\\\.\\pipe\\tarnwick-file-identity-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++round);
    const UniqueHandle server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096,
                                               4096, 0, nullptr));
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    const UniqueHandle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, c.quality, nullptr));
    ASSERT_NE(client.get(), INVALID_HANDLE_VALUE) << GetLastError();
    ConnectNamedPipe(server.get(), nullptr);

    PeerCredentials peer;
    ASSERT_TRUE(ReadPipeClient(server.get(), peer)) << GetLastError();
    DWORD ownSession = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &ownSession));
    EXPECT_EQ(peer.session, ownSession);
    if (!c.runsAsClient && underWine()) {
      RecordProperty("identification", "Wine lends impersonation whatever the client asked");
      peer.token.reset();
    } else {
      EXPECT_EQ(peer.token != nullptr, c.runsAsClient);
    }

    bool ran = false;
    std::string sidInside;
    const auto work = [&] {
      ran = true;
      sidInside = threadUserSid();
    };
    if (c.runsAsClient) {
      WithFileIdentity(peer, work);
      EXPECT_TRUE(ran);
      EXPECT_EQ(sidInside, OwnUserSid()) << "the work ran without the client's token";
    } else {
      EXPECT_THROW(WithFileIdentity(peer, work), std::system_error);
      EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(threadUserSid().empty()) << "the thread is still impersonating";
  }
}

}  // namespace
}  // namespace tarnwick::platform::win32
