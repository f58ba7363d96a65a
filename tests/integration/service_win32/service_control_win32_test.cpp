// The control module and the launcher under Wine, in this process as the service runs them,
// with the stand-in openvpn.exe (tests/support/win32) beside them: real named pipe, real
// processes, real loopback sockets. Wine runs every process as one user, who is in
// Administrators, so the split between users and the refusal of another user's profile by its
// real owner are for a real Windows to show; here a profile is given another owner through
// its security descriptor, which Wine keeps and reports.

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/checked_files.h"
#include "platform/loopback_ports.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "platform/user_access.h"
#include "platform/win32/wide_text.h"
#include "protocol/request_codec.h"
#include "tests/integration/service_win32/control_rig.h"

namespace tarnwick::service::test {
namespace {

using platform::win32::Narrow;
using platform::win32::Widen;

constexpr const char* kProfile = "client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n";

std::string connectRequest(const std::string& commandLine, const std::string& directory) {
  return std::string(protocol::kConnect) + "\r" + commandLine + "\r" + directory + '\0';
}

// The access list of path as SDDL text, and whether it is protected from inheritance.
std::string daclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
  const std::string sddl = text ? Narrow(text) : "";
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return sddl;
}

// The SIDs (as SDDL names them: "SY", "BA", "S-1-5-...") that the list's entries name.
std::vector<std::string> aceSids(const std::string& sddl) {
  std::vector<std::string> sids;
  for (std::size_t at = sddl.find('('); at != std::string::npos; at = sddl.find('(', at + 1)) {
    const auto end = sddl.find(')', at);
    const auto last = sddl.rfind(';', end);
    sids.push_back(sddl.substr(last + 1, end - last - 1));
  }
  return sids;
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Wine keeps a file's access as Unix mode bits and reads a list back from them (always with
// LocalSystem in it, never protected); a real Windows keeps the list as it was set.
void ExpectOnlyAdmitted(const std::string& path, const std::vector<std::string>& admitted,
                        const std::string& exactOnWindows) {
  const std::string sddl = daclOf(path);
  std::vector<std::string> allowed = admitted;
  allowed.push_back("SY");
  for (const auto& sid : aceSids(sddl)) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), sid), allowed.end())
        << path << " admits " << sid << ": " << sddl;
  }
  if (!UnderWine()) {
    EXPECT_EQ(sddl, exactOnWindows) << path;
  }
}

std::string ownSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buffer[256];
  DWORD size = sizeof buffer;
  ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  const std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(Widen(dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      names.push_back(Narrow(found.cFileName));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

bool processEnds(platform::ProcessId pid, std::chrono::milliseconds within) {
  platform::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return true;
  return ::WaitForSingleObject(process.get(), static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
}

class ServiceControlWin32 : public ::testing::Test {
 protected:
  ServiceControlWin32() {
    ::CreateDirectoryW(Widen(appDir_).c_str(), nullptr);
    EXPECT_TRUE(::CopyFileW(Widen(BuiltOpenVpn("standin")).c_str(),
                            Widen(appDir_ + "\\openvpn.exe").c_str(), FALSE));
    WriteTextFile(profile_, kProfile);
    settings_.programDir = appDir_;
    settings_.profileDir = profileDir_;
    settings_.grace = std::chrono::seconds(3);
    settings_.killWait = std::chrono::seconds(3);
    // The service's log on standard error, where a failing test shows it.
    platform::OpenSystemLog("tarnwicksvc", true);
  }

  std::string commandLine(const std::string& profile) const {
    return protocol::OpenVpnCommandLine(appDir_, profile);
  }

  TempDir dir_;
  const std::string appDir_ = dir_.file("app");
  // As %ProgramData%\Tarnwick\profiles on a fresh machine: neither folder exists yet.
  const std::string profileDir_ = dir_.file("Tarnwick\\profiles");
  const std::string profile_ = dir_.file("user.ovpn");
  ServiceSettings settings_;
};

TEST_F(ServiceControlWin32, RunHandsTheEndpointFirstRelaysOpenVpnAndEndsByItsExitEvent) {
  InProcessService service(settings_);
  // The private directory: LocalSystem, Administrators and the service's own account only.
  const std::string own = ownSid();
  for (const auto& dir : {dir_.file("Tarnwick"), profileDir_}) {
    ExpectOnlyAdmitted(dir, {"BA", own},
                       "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + own + ")");
  }

  PipeClient client;
  client.Send(connectRequest(commandLine(profile_), appDir_));
  const auto first = client.Next();
  ASSERT_TRUE(first && first->endpoint) << "the endpoint record comes before any line";
  const auto endpoint = *first->endpoint;
  ASSERT_GT(endpoint.port, 0);
  ASSERT_EQ(endpoint.password.size(), 32u);
  // Only OpenVPN listens there.
  const auto listeners = platform::ListenersOn(endpoint.port);
  ASSERT_EQ(listeners.size(), 1u);

  // While the run lasts the copy and the password file lie in the private directory; the
  // password file's list names the service's account alone.
  const auto during = filesIn(profileDir_);
  EXPECT_EQ(during.size(), 2u);
  for (const auto& name : during) {
    if (name.ends_with(".pw")) {
      ExpectOnlyAdmitted(profileDir_ + "\\" + name, {own}, "D:P(A;;FA;;;" + own + ")");
    }
  }

  ManagementClient management(endpoint.port);
  ASSERT_TRUE(management.connected());
  EXPECT_NE(management.ReadUntil("ENTER PASSWORD:").find("ENTER PASSWORD:"), std::string::npos);
  management.Send("wrong" + endpoint.password);
  EXPECT_EQ(management.ReadUntil("SUCCESS", std::chrono::milliseconds(500)).find("SUCCESS"),
            std::string::npos);
  management.Send(endpoint.password);
  EXPECT_NE(management.ReadUntil("SUCCESS: password is correct").find("SUCCESS"),
            std::string::npos);

  // OpenVPN's lines arrive as it prints them, up to its hold.
  std::vector<Reply> replies;
  while (JoinedText(replies).find("Need hold release") == std::string::npos) {
    auto reply = client.Next();
    ASSERT_TRUE(reply) << JoinedText(replies);
    replies.push_back(std::move(*reply));
  }
  EXPECT_NE(JoinedText(replies).find("OpenVPN 2.6"), std::string::npos);

  // A disconnect asks OpenVPN to end through its exit event first: it says so and ends by
  // itself, long before the grace period would force it.
  const auto asked = std::chrono::steady_clock::now();
  client.Send(protocol::DisconnectRequest());
  const auto rest = client.UntilEnd(2);
  EXPECT_EQ(EndRecords(rest), 2);
  EXPECT_NE(JoinedText(rest).find("Exit event signaled, process exiting"), std::string::npos)
      << JoinedText(rest);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, settings_.grace);
  EXPECT_TRUE(processEnds(listeners[0], std::chrono::seconds(5)));
  EXPECT_TRUE(filesIn(profileDir_).empty());
}

// Wine sends no session notices, so the host's hand-over is stood in for by calling the control
// module as the host does; which changes end a run is the table of SessionChangeEndsRun.
TEST_F(ServiceControlWin32, TheLogOffOfTheSessionARunWasAskedFromEndsIt) {
  InProcessService service(settings_);
  PipeClient client;
  client.Send(connectRequest(commandLine(profile_), appDir_));
  const auto first = client.Next();
  ASSERT_TRUE(first && first->endpoint);
  const auto listeners = platform::ListenersOn(first->endpoint->port);
  ASSERT_EQ(listeners.size(), 1u);

  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  using Kind = platform::SessionChange::Kind;
  service.SessionChanged({Kind::Lock, session});
  service.SessionChanged({Kind::Logoff, session + 1});
  EXPECT_EQ(service.RunCount(), 1u);
  service.SessionChanged({Kind::Logoff, session});
  const auto rest = client.UntilEnd(2);
  EXPECT_EQ(EndRecords(rest), 2);
  EXPECT_NE(JoinedText(rest).find("Exit event signaled, process exiting"), std::string::npos)
      << JoinedText(rest);
  EXPECT_TRUE(processEnds(listeners[0], std::chrono::seconds(10)));
  EXPECT_EQ(service.RunCount(), 0u);
}

// The profile is opened as the client: a client that lends only its identity (an older one)
// gets no run, and the service reads nothing for it as LocalSystem.
TEST_F(ServiceControlWin32, AClientThatLendsNoImpersonationGetsNoRun) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine lends impersonation whatever level the client asked for; the "
                    "refusal without a kept token is CallerTokenTest's";
  }
  InProcessService service(settings_);
  PipeClient client(false);
  client.Send(connectRequest(commandLine(profile_), appDir_));
  const auto replies = client.UntilEnd(2);
  EXPECT_FALSE(FirstEndpoint(replies)) << JoinedText(replies);
  EXPECT_EQ(EndRecords(replies), 2) << JoinedText(replies);
  EXPECT_NE(JoinedText(replies).find("profile"), std::string::npos) << JoinedText(replies);
  EXPECT_EQ(service.RunCount(), 0u);
}

TEST_F(ServiceControlWin32, OnlyTheClientsExactCommandLineForTheServicesOwnOpenVpnStartsARun) {
  // A second directory with its own openvpn.exe: not the service's, whatever the letter case.
  const std::string otherDir = dir_.file("other");
  ::CreateDirectoryW(Widen(otherDir).c_str(), nullptr);
  ASSERT_TRUE(::CopyFileW(Widen(BuiltOpenVpn("standin")).c_str(),
                          Widen(otherDir + "\\openvpn.exe").c_str(), FALSE));
  std::string upperDir = appDir_;
  for (auto& c : upperDir) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
  const std::string tail =
      "\" --management 127.0.0.1 11152 --management-hold --management-forget-disconnect";
  struct Case {
    const char* what;
    std::string line;
    std::string directory;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the client's form", commandLine(profile_), appDir_, true},
      {"the service's directory in other letter case",
       protocol::OpenVpnCommandLine(upperDir, profile_), upperDir, true},
      {"another program", "C:\\windows\\system32\\cmd.exe --config \"" + profile_ + tail, appDir_,
       false},
      {"openvpn.exe of another directory", protocol::OpenVpnCommandLine(otherDir, profile_),
       otherDir, false},
      {"extra arguments", commandLine(profile_) + " --up C:\\evil.bat", appDir_, false},
      {"another working directory", commandLine(profile_), otherDir, false},
  };
  // What a service that died left in its private directory goes when the next one starts.
  ::CreateDirectoryW(Widen(dir_.file("Tarnwick")).c_str(), nullptr);
  ::CreateDirectoryW(Widen(profileDir_).c_str(), nullptr);
  WriteTextFile(profileDir_ + "\\profile-1-1.ovpn", kProfile);
  WriteTextFile(profileDir_ + "\\mgmt-0123456789abcdef.pw", "secret\n");
  InProcessService service(settings_);
  EXPECT_TRUE(filesIn(profileDir_).empty());
  for (const auto& c : cases) {
    PipeClient client;
    client.Send(connectRequest(c.line, c.directory));
    if (c.starts) {
      const auto first = client.Next();
      EXPECT_TRUE(first && first->endpoint) << c.what;
      client.Send(protocol::DisconnectRequest());
      EXPECT_EQ(EndRecords(client.UntilEnd(2)), 2) << c.what;
    } else {
      // Refused before anything runs: the one end record, no endpoint and no line.
      const auto replies = client.UntilEnd(1);
      EXPECT_EQ(EndRecords(replies), 1) << c.what;
      EXPECT_EQ(replies.size(), 1u) << c.what;
      EXPECT_FALSE(client.Next(std::chrono::milliseconds(300))) << c.what;
    }
  }
  EXPECT_EQ(service.RunCount(), 0u);
}

TEST_F(ServiceControlWin32, ARunWhoseAskerLeftGoesOnToTheNewestConnectionOfTheSameSid) {
  InProcessService service(settings_);
  auto asker = std::make_unique<PipeClient>();
  asker->Send(connectRequest(commandLine(profile_), appDir_));
  const auto first = asker->Next();
  ASSERT_TRUE(first && first->endpoint);
  PipeClient older;
  PipeClient newest;
  asker.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A disconnect from a connection without a run of its own ends the runs of its user; what
  // the run says meanwhile goes to the newest connection of that SID, the endpoint first.
  older.Send(protocol::DisconnectRequest());
  const auto replies = newest.UntilEnd(2);
  ASSERT_FALSE(replies.empty());
  ASSERT_TRUE(replies.front().endpoint);
  EXPECT_EQ(*replies.front().endpoint, *first->endpoint);
  EXPECT_EQ(EndRecords(replies), 2);
  EXPECT_NE(JoinedText(replies).find("Exit event signaled"), std::string::npos);
  EXPECT_FALSE(older.Next(std::chrono::milliseconds(300))) << "the older connection hears nothing";
}

// A path the build machine names (/x/y) as Wine shows it (Z:\x\y); a Windows path as it is.
std::string WindowsPath(const char* path) {
  std::string p = path ? path : "";
  if (p.empty() || p[0] != '/') return p;
  for (auto& c : p) c = c == '/' ? '\\' : c;
  return "Z:" + p;
}

TEST_F(ServiceControlWin32, ProfilesTheServiceMustNotRunAreRefusedWithOneLineAndBothEndRecords) {
  const std::string big = dir_.file("big.ovpn");
  WriteTextFile(big, std::string(kProfile) + std::string(300 * 1024, '#'));
  const std::string offList = dir_.file("management.ovpn");
  WriteTextFile(offList, std::string(kProfile) + "management 0.0.0.0 7505\n");
  // Made by the test's fixture and given to another Unix user, which Wine reports as the
  // owner S-1-5-7 (it keeps no owner set through the Windows calls).
  const std::string foreign = WindowsPath(std::getenv("TARNWICK_FOREIGN_PROFILE"));
  const std::string missing = dir_.file("missing.ovpn");
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"larger than 256 KiB", big, "cannot be read"},
      {"a directive off the list", offList, "line 5"},
      {"another owner", foreign, "cannot be read"},
      {"a directory", dir_.path(), "cannot be read"},
      {"no such file", missing, "cannot be read"},
  };
  InProcessService service(settings_);
  for (const auto& c : cases) {
    PipeClient client;
    client.Send(connectRequest(commandLine(c.path), appDir_));
    const auto replies = client.UntilEnd(2);
    ASSERT_EQ(EndRecords(replies), 2) << c.what;
    EXPECT_FALSE(FirstEndpoint(replies)) << c.what;
    const std::string text = JoinedText(replies);
    EXPECT_EQ(text.rfind("tarnwicksvc: profile refused: ", 0), 0u) << c.what << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
  }
  EXPECT_TRUE(filesIn(profileDir_).empty());
}

TEST_F(ServiceControlWin32, AProfileThatIsAReparsePointIsRefusedWhatEverItNames) {
  // A symbolic link to the user's own good profile: what it points to must not matter.
  const std::string link = dir_.file("link.ovpn");
  ::CreateSymbolicLinkW(Widen(link).c_str(), Widen(profile_).c_str(), 0);
  const DWORD attributes = ::GetFileAttributesW(Widen(link).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Wine 8 makes no reparse points: CreateSymbolicLinkW makes nothing, FSCTL_SET_REPARSE_POINT
    // is not supported, and a Unix link is followed as if it were the file.
    GTEST_SKIP() << "this system makes no reparse points (Wine)";
  }
  InProcessService service(settings_);
  PipeClient client;
  client.Send(connectRequest(commandLine(link), appDir_));
  const auto replies = client.UntilEnd(2);
  EXPECT_EQ(EndRecords(replies), 2);
  EXPECT_FALSE(FirstEndpoint(replies));
  EXPECT_NE(JoinedText(replies).find("tarnwicksvc: profile refused: "), std::string::npos);
}

TEST_F(ServiceControlWin32, ARunWhoseManagementPortAnotherProgramHoldsIsRefusedBeforeItsEndpoint) {
  // Another local program listens on the port first, to catch the client's credentials; for
  // the test the service is given that port rather than picking one.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const int port = platform::FreeLoopbackPort();
  struct Squatter {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ~Squatter() { ::closesocket(s); }
  } squatter;
  BOOL on = TRUE;
  ::setsockopt(squatter.s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_ANY);
  ASSERT_EQ(::bind(squatter.s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter.s, 4), 0);

  settings_.managementPort = port;
  InProcessService service(settings_);
  PipeClient client;
  client.Send(connectRequest(commandLine(profile_), appDir_));
  const auto replies = client.UntilEnd(2);
  EXPECT_EQ(EndRecords(replies), 2);
  EXPECT_FALSE(FirstEndpoint(replies)) << "the port and password must not reach the squatter";
  EXPECT_NE(JoinedText(replies).find("another program listens on the management port"),
            std::string::npos)
      << JoinedText(replies);
  // The squatter's socket alone is left; OpenVPN has been ended.
  EXPECT_EQ(platform::ListenersOn(port).size(), 1u);
  EXPECT_TRUE(filesIn(profileDir_).empty());
}

TEST_F(ServiceControlWin32, OpenVpnThatIgnoresItsExitEventIsEndedAfterTheGracePeriod) {
  ASSERT_TRUE(::CopyFileW(Widen(BuiltOpenVpn("stubborn")).c_str(),
                          Widen(appDir_ + "\\openvpn.exe").c_str(), FALSE));
  settings_.grace = std::chrono::seconds(1);
  InProcessService service(settings_);
  PipeClient client;
  client.Send(connectRequest(commandLine(profile_), appDir_));
  const auto first = client.Next();
  ASSERT_TRUE(first && first->endpoint);
  const auto listeners = platform::ListenersOn(first->endpoint->port);
  ASSERT_EQ(listeners.size(), 1u);
  const auto asked = std::chrono::steady_clock::now();
  client.Send(protocol::DisconnectRequest());
  EXPECT_EQ(EndRecords(client.UntilEnd(2)), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, settings_.grace);
  EXPECT_TRUE(processEnds(listeners[0], std::chrono::seconds(5)));
}

// What the service reads for a user, and why it refuses the rest (the requester is told one
// line for all of these; the log names the reason).
TEST(ReadOwnedRegularFileWin32, ReadsOnlyARegularFileOfTheRequesterWithinTheLimit) {
  TempDir dir;
  const std::string mine = dir.file("mine.ovpn");
  WriteTextFile(mine, kProfile);
  const std::string big = dir.file("big.ovpn");
  WriteTextFile(big, std::string(2048, 'x'));
  platform::PeerCredentials me;
  me.sid = ownSid();
  platform::PeerCredentials someoneElse;
  someoneElse.sid = "S-1-5-21-1-2-3-1001";
  struct Case {
    const char* what;
    std::string path;
    platform::PeerCredentials owner;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {"the requester's file", mine, me, ""},
      {"another requester", mine, someoneElse, "is not owned by the requesting user"},
      {"an unknown requester", mine, {}, "the requesting user is unknown"},
      {"over the limit", big, me, "is too large"},
      {"a directory", dir.path(), me, "is not a regular file"},
      {"missing", dir.file("none.ovpn"), me, "does not exist"},
      {"a device", "\\\\.\\NUL", me, "is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto read = platform::ReadOwnedRegularFile(c.path, c.owner, 1024);
    EXPECT_EQ(read.ok, c.error.empty()) << c.what << ": " << read.error;
    if (c.error.empty()) {
      EXPECT_EQ(read.content, kProfile) << c.what;
    } else {
      EXPECT_NE(read.error.find(c.error), std::string::npos) << c.what << ": " << read.error;
      EXPECT_TRUE(read.content.empty()) << c.what;
    }
  }
}

// Privilege comes only from the token the connection carried when it was accepted
// (win32/caller_token.h, with its table of tokens): a SID or a process id alone, which a later
// look-up could have taken from another process, gives none.
TEST(PrivilegedPeerWin32, OnlyWhatTheConnectionsTokenShowed) {
  const auto peer = [](std::string sid, platform::ProcessId pid, bool privileged) {
    platform::PeerCredentials p;
    p.sid = std::move(sid);
    p.pid = pid;
    p.privileged = privileged;
    return p;
  };
  const platform::ProcessId self = ::GetCurrentProcessId();
  struct Case {
    const char* what;
    platform::PeerCredentials peer;
    bool privileged;
  };
  const std::vector<Case> cases = {
      {"LocalSystem's connection", peer("S-1-5-18", 0, true), true},
      {"an elevated administrator's connection", peer(ownSid(), self, true), true},
      {"LocalSystem's SID without its token", peer("S-1-5-18", 0, false), false},
      {"this elevated process by its pid alone", peer(ownSid(), self, false), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::IsPrivilegedPeer(c.peer), c.privileged) << c.what;
  }
}

TEST(ProcessJobWin32, TheChildEndsWhenTheProcessThatStartedItDies) {
  // The probe starts a child that would never end by itself, and is then ended by force as a
  // crashed service would be.
  platform::Pipe output = platform::MakePipe();
  platform::Process::Options options;
  options.path = TestProgramDir() + "\\job_parent_probe.exe";
  options.argv = {options.path, BuiltOpenVpn("stubborn")};
  options.output = output.write.get();
  platform::Process parent(options);
  output.write.reset();
  std::string text;
  platform::Event never;
  while (text.find('\n') == std::string::npos) {
    char buffer[64];
    std::size_t n = 0;
    const auto read =
        platform::ReadOrStop(output.read.get(), buffer, sizeof buffer, never, n,
                             std::chrono::steady_clock::now() + std::chrono::seconds(20));
    ASSERT_EQ(read, platform::ReadResult::Data) << text;
    text.append(buffer, n);
  }
  const platform::ProcessId child = std::stoll(text);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(processEnds(child, std::chrono::milliseconds(300))) << "the child runs";
  parent.kill();
  EXPECT_TRUE(processEnds(child, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tarnwick::service::test
