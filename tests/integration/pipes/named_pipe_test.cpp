// The Windows pipe itself: its access list, the first instance that keeps others off the name,
// and the identity read for each client.
//
// Wine runs every process as one user and does not hold an open against a pipe's access list,
// so these tests read the list back (GetSecurityInfo) instead of trying it. Only a real Windows
// can show that a network logon is refused, that a second interactive user can open the pipe
// but not make an instance of it, and that PIPE_REJECT_REMOTE_CLIENTS refuses another computer.

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <system_error>

#include "pipes/win32/pipe_instance.h"
#include "platform/win32/wide_text.h"
#include "tests/integration/pipes/pipe_fixture.h"

namespace tarnwick::pipes::testing {
namespace {

// Frees what the security calls hand out with LocalAlloc.
struct LocalMemory {
  ~LocalMemory() { LocalFree(memory); }
  void* memory = nullptr;
};

struct AceSeen {
  BYTE type;
  ACCESS_MASK mask;
  WELL_KNOWN_SID_TYPE who;
};

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof(buffer);
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The ACEs of the handle's access list, each named by the well-known account it is for
// (WinNullSid for any other account).
std::vector<AceSeen> ReadAccessList(HANDLE object, bool& isProtected) {
  PACL dacl = nullptr;
  LocalMemory descriptor;
  EXPECT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor.memory),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<AceSeen> seen;
  if (!dacl) return seen;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor.memory, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  const WELL_KNOWN_SID_TYPE known[] = {WinNetworkSid, WinLocalSystemSid,
                                       WinBuiltinAdministratorsSid, WinInteractiveSid};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Allow and deny ACEs share their layout.
    const auto* body = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&body->SidStart);
    WELL_KNOWN_SID_TYPE who = WinNullSid;
    for (auto type : known) {
      if (IsWellKnown(sid, type)) who = type;
    }
    seen.push_back({header->AceType, body->Mask, who});
  }
  return seen;
}

// Wine creates a further instance even where FILE_FLAG_FIRST_PIPE_INSTANCE says the name must
// be new; only a real Windows refuses it.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  platform::UniqueHandle owned(token);
  BYTE buffer[256];
  DWORD size = sizeof(buffer);
  if (!GetTokenInformation(token, TokenUser, buffer, size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) return {};
  LocalMemory free{text};
  return platform::win32::Narrow(text);
}

TEST(NamedPipeInstance, AccessListLetsInteractiveUsersExchangeMessagesOnly) {
  platform::UniqueHandle pipe = win32::CreatePipeInstance("TarnwickAccessCheck", true);
  ASSERT_TRUE(pipe.valid()) << GetLastError();
  bool isProtected = false;
  const std::vector<AceSeen> aces = ReadAccessList(pipe.get(), isProtected);
  EXPECT_TRUE(isProtected) << "nothing inherited";
  ASSERT_EQ(aces.size(), 4u);

  // The deny comes first, so no allow below it can let a network logon in.
  EXPECT_EQ(aces[0].type, ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ(aces[0].who, WinNetworkSid);
  EXPECT_EQ(aces[0].mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  for (std::size_t i = 1; i < aces.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(aces[i].type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_NE(aces[i].who, WinNullSid) << "an account beyond the four";
  }
  for (const auto& ace : aces) {
    if (ace.who == WinLocalSystemSid || ace.who == WinBuiltinAdministratorsSid) {
      EXPECT_EQ(ace.mask & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    }
    if (ace.who == WinInteractiveSid) {
      const ACCESS_MASK needed = FILE_READ_DATA | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;
      EXPECT_EQ(ace.mask & needed, needed) << "read and write messages, set message mode";
      // Write access to a pipe includes making instances of it: a user holding it could serve
      // the name once the service's instances are busy.
      EXPECT_EQ(ace.mask & FILE_CREATE_PIPE_INSTANCE, 0u);
      EXPECT_EQ(ace.mask & (WRITE_DAC | WRITE_OWNER | DELETE), 0u);
    }
  }
}

TEST(NamedPipeInstance, OnlyTheFirstInstanceMayClaimTheName) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not refuse a second first instance";
  platform::UniqueHandle first = win32::CreatePipeInstance("TarnwickFirstCheck", true);
  ASSERT_TRUE(first.valid()) << GetLastError();
  platform::UniqueHandle again = win32::CreatePipeInstance("TarnwickFirstCheck", true);
  EXPECT_FALSE(again.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(win32::CreatePipeInstance("TarnwickFirstCheck", false).valid())
      << "further instances of the server itself";
}

class NamedPipeServerTest : public PipeTest {
 protected:
  TPipeServer server_{loop_};
  Recorder events_;
};

TEST_F(NamedPipeServerTest, ANameHeldByAnotherCreatorIsNotServed) {
  if (UnderWine()) GTEST_SKIP() << "Wine does not refuse a second first instance";
  // Someone made an instance of the name first (a squatter): the server refuses to start
  // rather than share the name with it.
  platform::UniqueHandle squatter = win32::CreatePipeInstance("PipeServer", false);
  ASSERT_TRUE(squatter.valid());
  EXPECT_THROW(server_.SetActive(true), std::system_error);
  EXPECT_FALSE(server_.Active());

  squatter.reset();
  server_.SetActive(true);
  EXPECT_TRUE(server_.Active());
  TPipeServer second(loop_);
  EXPECT_THROW(second.SetActive(true), std::system_error) << "a live server keeps its name";
  EXPECT_TRUE(server_.Active());
}

TEST_F(NamedPipeServerTest, KnowsEachClientsProcessAndUser) {
  events_.Attach(server_);
  server_.SetActive(true);
  RawPeer peer(PipePath());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(Until([&] { return events_.connects.size() == 1; }));
  const auto cred = server_.ClientCredentials(events_.connects[0]);
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, static_cast<platform::ProcessId>(GetCurrentProcessId()));
  const std::string own = OwnUserSid();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(cred->sid, own);
  EXPECT_EQ(cred->sid.rfind("S-1-", 0), 0u);
}

TEST_F(NamedPipeServerTest, CountsConnectionsPerUserBySid) {
  events_.Attach(server_);
  std::vector<platform::PeerCredentials> refused;
  server_.OnClientRefused = [&](const platform::PeerCredentials& peer) { refused.push_back(peer); };
  server_.MaxClientsPerUser = 1;
  server_.SetActive(true);
  RawPeer first(PipePath());
  ASSERT_TRUE(Until([&] { return events_.connects.size() == 1; }));
  RawPeer second(PipePath());
  ASSERT_TRUE(Until([&] { return refused.size() == 1; }));
  EXPECT_EQ(refused[0].sid, OwnUserSid());
  EXPECT_TRUE(second.WaitForClose()) << "closed unserved";
  EXPECT_EQ(server_.ClientCount(), 1);
}

}  // namespace
}  // namespace tarnwick::pipes::testing
