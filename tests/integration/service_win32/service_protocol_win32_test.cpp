// The Windows service's pipe protocol, the same table of requests and refusals as the Linux
// protocol tests (tests/integration/service/service_protocol_test.cpp), against tarnwicksvc.exe
// under the service manager and against the control module in this process, with the stand-in
// openvpn.exe beside the service (real OpenVPN for Windows cannot open a tunnel under Wine).
// The stand-in does what the profile's "# standin:" comment says, so one running service
// serves every case.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_client.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/service_win32/win32_service_harness.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const Texts kThreeLines = {"one\r", "\ntwo\r", "\nthree\r", "#END#", "#END#"};

std::string Profile(const std::string& mode, const std::string& extra = "") {
  return "# standin: " + mode + "\nclient\ndev tun\nremote 127.0.0.1 1194\n" + extra;
}

unsigned long PidOf(const std::string& text) {
  return text.starts_with("pid ") ? std::stoul(text.substr(4)) : 0;
}

// Makes LocalSystem the file's owner; false where Wine cannot (then the case cannot be told).
bool GiveToLocalSystem(const std::string& path) {
  PSID system = nullptr;
  if (!::ConvertStringSidToSidW(L"S-1-5-18", &system)) return false;
  const std::wstring wide = fs::path(path).wstring();
  const DWORD set =
      ::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide.c_str()), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION, system, nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const bool readBack =
      set == ERROR_SUCCESS &&
      ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS &&
      ::EqualSid(owner, system);
  if (sd) ::LocalFree(sd);
  ::LocalFree(system);
  return readBack;
}

class ServiceProtocolWin32 : public ::testing::TestWithParam<HostedBy> {
 protected:
  // A short grace period, so the stubborn case does not wait ten seconds.
  void SetUp() override { h.start(1500ms); }

  std::string writeProfile(const std::string& name, const std::string& mode) {
    const std::string path = h.file(name);
    WriteWholeFile(path, Profile(mode));
    return path;
  }
  // Starts a run of mode on client; the stand-in's pid its first record names.
  unsigned long startRun(WinPipeClient& client, const std::string& mode) {
    EXPECT_TRUE(client.send(h.connectRequest(writeProfile(mode + ".ovpn", mode))));
    const std::string text = RecordText(client.next().value_or(""));
    EXPECT_TRUE(text.starts_with("pid ")) << text;
    return PidOf(text);
  }
  void open(const std::string& gate) {
    WriteWholeFile(h.appDir() + "\\standin-record\\" + gate, "");
  }

  Win32ServiceHarness h{GetParam()};
};

TEST_P(ServiceProtocolWin32, OutputLinesBecomeRecordsOfExactly1025BytesThenTwoEndRecords) {
  struct Case {
    const char* mode;
    Texts records;
  };
  const std::vector<Case> cases = {
      {"lines", kThreeLines},
      {"lf", {"first\r", "\nsecond\r", "#END#", "#END#"}},
      {"long",
       {std::string(1024, 'y'), std::string(1024, 'y'), std::string(952, 'y') + "\r",
        "\n" + std::string(1022, 'z') + "\r", "#END#", "#END#"}},
      {"nul", {"a?b\r", "#END#", "#END#"}},
      {"unfinished", {"done\r", "\nno line end\r", "#END#", "#END#"}},
  };
  for (const auto& c : cases) {
    WinPipeClient client;
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(
        h.connectRequest(writeProfile("run-" + std::string(c.mode) + ".ovpn", c.mode))));
    EXPECT_EQ(client.readRun(), c.records) << c.mode << "\n" << h.log();
  }
}

TEST_P(ServiceProtocolWin32, OpenVpnRunsOnAPrivateCopyWithItsOwnManagementPortAndPassword) {
  const std::string path = writeProfile("p.ovpn", "lines");
  WinPipeClient client;
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  ASSERT_EQ(client.readRun(), kThreeLines) << h.log();

  std::vector<std::string> args;
  std::istringstream in(h.record("args"));
  for (std::string a; std::getline(in, a);) args.push_back(a);
  ASSERT_GE(args.size(), 12u) << h.record("args");
  EXPECT_EQ(args[0], "--config");
  EXPECT_TRUE(fs::equivalent(fs::path(args[1]).parent_path(), h.profileDir())) << args[1];
  if (h.host() == HostedBy::ServiceManager) {
    EXPECT_TRUE(fs::path(args[1]).parent_path().string().ends_with("\\Tarnwick\\profiles"))
        << args[1];
  }
  // Not the port the request names: one the service picked, with a password in a file beside
  // the copy. (The owner hears of them only once OpenVPN listens there.)
  EXPECT_EQ(args[2], "--management");
  EXPECT_EQ(args[3], "127.0.0.1");
  EXPECT_NE(args[4], std::to_string(protocol::kManagementPort));
  EXPECT_TRUE(fs::equivalent(fs::path(args[5]).parent_path(), h.profileDir())) << args[5];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.begin() + 10),
            (std::vector<std::string>{"--management-hold", "--management-forget-disconnect",
                                      "--management-query-passwords", "--auth-nocache"}));
  EXPECT_EQ(args[10], "--service");
  EXPECT_EQ(h.record("seen.ovpn"), Profile("lines"));
  // The copy and the password file go with the run; the next run gets a password file of its
  // own.
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  ASSERT_EQ(client.readRun(), kThreeLines) << h.log();
  EXPECT_EQ(h.startCount(), 2);
  std::istringstream again(h.record("args"));
  std::vector<std::string> next;
  for (std::string a; std::getline(again, a);) next.push_back(a);
  ASSERT_GE(next.size(), 6u);
  EXPECT_NE(next[5], args[5]);
  EXPECT_TRUE(client.endpoints().empty()) << "told before OpenVPN listened";

  // Once OpenVPN listens, the owner is told the port and the password, which OpenVPN takes.
  const unsigned long pid = startRun(client, "wait");
  ASSERT_EQ(client.endpoints().size(), 1u);
  const auto endpoint = client.endpoints()[0];
  std::istringstream waitArgs(h.record("args"));
  std::vector<std::string> third;
  for (std::string a; std::getline(waitArgs, a);) third.push_back(a);
  ASSERT_GE(third.size(), 5u);
  EXPECT_EQ(std::to_string(endpoint.port), third[4]);
  EXPECT_EQ(endpoint.password.size(), 32u);
  platform::TcpClient management;
  std::string error, line;
  ASSERT_TRUE(management.Connect("127.0.0.1", endpoint.port, 5s, error)) << error;
  ASSERT_TRUE(management.Write(endpoint.password + "\r\n"));
  ASSERT_TRUE(management.ReadLine(line, 5s));
  EXPECT_EQ(line, "ENTER PASSWORD:SUCCESS: password is correct");
  ASSERT_TRUE(client.send("disconnect\r\0"s));
  EXPECT_EQ(client.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(pid); }, 5s));
}

TEST_P(ServiceProtocolWin32, RequestLinesMaySeparateWithCrLfOrCrLfAndEndAtTheNul) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string cmd = h.commandLine(path);
  const std::string dir = h.appDir();
  std::string upperDir = dir;
  for (char& ch : upperDir) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string upper = protocol::OpenVpnCommandLine(upperDir, path);
  const std::vector<std::string> requests = {
      "connect\r" + cmd + "\r" + dir + "\0"s,
      "connect\n" + cmd + "\n" + dir + "\0"s,
      "connect\r\n" + cmd + "\r\n" + dir + "\0"s,
      "connect\r" + cmd + "\r" + dir + "\0\rconnect\r"s + cmd + "\r" + dir,
      "\xEF\xBB\xBF"
      "connect\r" +
          cmd + "\r" + dir + "\r\0"s,
      // Windows compares file names without regard to letter case.
      "connect\r" + upper + "\r" + dir + "\0"s,
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    WinPipeClient client;
    ASSERT_TRUE(client.send(requests[i]));
    EXPECT_EQ(client.readRun(), kThreeLines) << "request " << i << "\n" << h.log();
    EXPECT_EQ(h.startCount(), static_cast<int>(i + 1)) << "request " << i;
  }
}

// Requests that start nothing and send nothing. Each is followed on the same connection by a
// good request, whose records must be the first to arrive.
TEST_P(ServiceProtocolWin32, IgnoredAndAbandonedRequestsSendNothingAndStartNothing) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string cmd = h.commandLine(path);
  struct Case {
    const char* what;
    std::string request;
    const char* logged;  // what the service must log, or nullptr
  };
  const std::vector<Case> cases = {
      {"Connect in other case", "Connect\r" + cmd + "\r" + h.appDir() + "\0"s, "unknown request"},
      {"CONNECT", "CONNECT\r" + cmd + "\r" + h.appDir() + "\0"s, "unknown request"},
      {"two-line connect", "connect\r" + cmd + "\0"s,
       "abandoned: it lacks the command line or the working directory"},
      {"one-line connect", "connect\0"s, "abandoned: it lacks"},
      {"only a NUL", "\0"s, "empty request"},
      {"empty message", "", nullptr},
      {"64 KiB of garbage", std::string(64 << 10, '\x9c'), "unknown request"},
      {"invalid UTF-8", "\xC3\x28\xFF\xFE\xFD\rconnect\0"s, "unknown request"},
      {"disconnect with nothing running", "disconnect\r\0"s, "ending 0 OpenVPN run(s)"},
  };
  for (const auto& c : cases) {
    const int before = h.startCount();
    const auto logBefore = h.log().size();
    WinPipeClient client;
    ASSERT_TRUE(client.send(c.request)) << c.what;
    ASSERT_TRUE(client.send(h.connectRequest(path))) << c.what;
    EXPECT_EQ(client.readRun(), kThreeLines) << c.what;
    EXPECT_EQ(h.startCount(), before + 1) << c.what;
    if (c.logged && h.logged()) {
      EXPECT_NE(h.log().find(c.logged, logBefore), std::string::npos) << c.what << "\n" << h.log();
    }
  }
}

TEST_P(ServiceProtocolWin32, RefusedCommandLineGivesExactlyOneEndRecord) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string tail =
      "\" --management 127.0.0.1 11152 --management-hold --management-forget-disconnect";
  const std::string system32 = "C:\\windows\\system32";
  struct Case {
    const char* what;
    std::string commandLine;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {"another program", system32 + "\\cmd.exe --config \"" + path + tail, h.appDir()},
      {"openvpn.exe in another directory", system32 + "\\openvpn.exe --config \"" + path + tail,
       h.appDir()},
      {"openvpn.exe without a directory", "openvpn.exe --config \"" + path + tail, h.appDir()},
      {"second program after &", h.commandLine(path) + " & echo x > " + h.file("pwned"),
       h.appDir()},
      {"second program after &&", h.commandLine(path) + " && echo x > " + h.file("pwned"),
       h.appDir()},
      {"a quote in the path", h.commandLine(h.file("a\"b.ovpn")), h.appDir()},
      {"other working directory", h.commandLine(path), system32},
      {"relative profile path", h.commandLine("p.ovpn"), h.appDir()},
      {"the directory through ..", h.appDir() + "\\..\\app\\openvpn.exe --config \"" + path + tail,
       h.appDir()},
  };
  for (const auto& c : cases) {
    WinPipeClient client;
    ASSERT_TRUE(client.send("connect\r" + c.commandLine + "\r" + c.directory + "\0"s));
    const auto first = client.next();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->size(), protocol::kRecordSize) << c.what;
    EXPECT_EQ(RecordText(*first), "#END#") << c.what;
    // Still serving, and the refused request left nothing behind on this connection.
    ASSERT_TRUE(client.send(h.connectRequest(path)));
    EXPECT_EQ(client.readRun(), kThreeLines) << c.what;
  }
  // A newline in the path splits the request: the command line is cut short and refused.
  WinPipeClient client;
  ASSERT_TRUE(client.send(h.connectRequest(h.file("new\nline.ovpn"))));
  EXPECT_EQ(RecordText(client.next().value_or("")), "#END#");
  EXPECT_EQ(h.startCount(), static_cast<int>(cases.size()));
  EXPECT_FALSE(fs::exists(h.file("pwned")));
}

TEST_P(ServiceProtocolWin32, BadProfilesStartNothingAndTheServiceKeepsServing) {
  const std::string good = Profile("lines");
  struct Case {
    const char* what;
    std::string content;  // written as the profile unless setup makes the path itself
    // Makes the path; an empty result when this Wine cannot make the case.
    std::function<std::string(const std::string& path)> setup = nullptr;
  };
  const std::vector<Case> cases = {
      {"daemon", good + "daemon\n"},
      {"inline auth-user-pass", good + "<auth-user-pass>\nname\nsecret\n</auth-user-pass>\n"},
      {"management", good + "management 0.0.0.0 7000\n"},
      {"--management", good + "--management 0.0.0.0 7000\n"},
      {"log file", good + "log C:\\windows\\win.ini\n"},
      {"ca from a file", good + "ca C:\\windows\\win.ini\n"},
      {"line of 300 bytes", good + "verb 3" + std::string(294, ' ') + "\n"},
      {"embedded NUL", good + "verb 3\0plugin x.dll\n"s},
      {"too large", good + std::string(300 * 1024, '#') + "\n"},
      {"directory", "",
       [](const std::string& path) {
         fs::create_directory(path);
         return path;
       }},
      {"missing file", "", [](const std::string& path) { return path + ".missing"; }},
      {"reparse point to a good profile", "",
       [&](const std::string& path) {
         WriteWholeFile(path + ".real", good);
         std::error_code error;
         fs::create_symlink(path + ".real", path, error);
         return error ? std::string() : path;
       }},
      // Wine keeps no owner set through the Windows calls, but reports a file of another Unix
      // user as another SID's: the build's fixture makes one (owned by "nobody").
      {"another user's file", "",
       [&](const std::string& path) {
         WriteWholeFile(path, good);
         if (GiveToLocalSystem(path)) return path;
         const char* foreign = std::getenv("TARNWICK_FOREIGN_PROFILE");
         if (!foreign || foreign[0] != '/') return std::string();
         std::string windows = std::string("Z:") + foreign;  // Wine's drive for the Unix root
         std::replace(windows.begin(), windows.end(), '/', '\\');
         return fs::exists(windows) ? windows : std::string();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = h.file("bad" + std::to_string(++n) + ".ovpn");
    if (c.setup) {
      path = c.setup(path);
      if (path.empty()) {
        std::cout << "[ SKIPPED ] " << c.what << ": this Wine cannot make it\n";
        continue;
      }
    } else {
      WriteWholeFile(path, c.content);
    }
    WinPipeClient client;
    ASSERT_TRUE(client.send(h.connectRequest(path))) << c.what;
    const Texts run = client.readRun();
    ASSERT_EQ(run.size(), 3u) << c.what << ": " << ::testing::PrintToString(run);
    EXPECT_TRUE(run[0].starts_with("tarnwicksvc: profile refused: ")) << c.what << ": " << run[0];
    EXPECT_TRUE(run[0].ends_with("\r")) << c.what;
    EXPECT_EQ(run[1], "#END#") << c.what;
    EXPECT_EQ(run[2], "#END#") << c.what;
  }
  EXPECT_EQ(h.startCount(), 0);
  if (h.logged()) {
    EXPECT_NE(h.log().find("refused the profile of SID S-1-5-"), std::string::npos) << h.log();
  }
  // No profile content reaches the log.
  EXPECT_EQ(h.log().find("x.dll"), std::string::npos);

  WinPipeClient client;
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("good.ovpn", "lines"))));
  EXPECT_EQ(client.readRun(), kThreeLines);
  EXPECT_EQ(h.startCount(), 1);
}

TEST_P(ServiceProtocolWin32, ScriptHooksAreLeftOutOfTheCopyWithANoticeEach) {
  const std::string path = h.file("hooks.ovpn");
  WriteWholeFile(path, Profile("lines", "script-security 2\nup x.bat\nplugin x.dll\n"));
  WinPipeClient client;
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  Texts expected = {"tarnwicksvc: line 5: ignored: script-security; the service runs no scripts\r",
                    "tarnwicksvc: line 6: ignored: up script; the service runs no scripts\r",
                    "tarnwicksvc: line 7: ignored: plugin; the service loads no plugins\r"};
  expected.insert(expected.end(), kThreeLines.begin(), kThreeLines.end());
  EXPECT_EQ(client.readRun(), expected);
  // OpenVPN's copy keeps the line numbers and nothing of the hooks.
  EXPECT_EQ(h.record("seen.ovpn"), Profile("lines") + "\n\n\n");
}

// The service asks OpenVPN to end through the run's exit event first; the stand-in's last
// words show it ended by itself, not by TerminateProcess.
TEST_P(ServiceProtocolWin32,
       DisconnectEndsTheRunGentlyAndBothEndRecordsFollowASecondChangesNothing) {
  WinPipeClient client;
  const unsigned long pid = startRun(client, "wait");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(ProcessRunning(pid));

  ASSERT_TRUE(client.send("disconnect\r\0"s));
  EXPECT_EQ(client.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(pid); }, 5s));
  EXPECT_TRUE(fs::is_empty(h.profileDir()));

  // A second disconnect finds nothing to end and sends nothing; the service goes on serving.
  ASSERT_TRUE(client.send("disconnect\r\0"s));
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("p.ovpn", "lines"))));
  EXPECT_EQ(client.readRun(), kThreeLines);
}

TEST_P(ServiceProtocolWin32, OpenVpnThatIgnoresTheExitEventIsTerminatedAfterTheGracePeriod) {
  WinPipeClient client;
  const unsigned long pid = startRun(client, "stubborn");
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(client.send("disconnect\r\0"s));
  ASSERT_TRUE(client.send("disconnect\r\0"s));  // a repeat does not restart the grace period
  EXPECT_EQ(client.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(pid); }, 5s));
  if (h.logged()) {
    EXPECT_TRUE(h.waitForLog("did not end within the grace period")) << h.log();
  }
}

// A disconnect ends only the runs of the connection that asks; one from a connection without
// a run ends every run of its user.
TEST_P(ServiceProtocolWin32, DisconnectFromAConnectionWithARunEndsOnlyThatConnectionsRuns) {
  WinPipeClient previous, next;
  const unsigned long first = startRun(previous, "wait");
  const unsigned long second = startRun(next, "wait");
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(previous.send("disconnect\r\0"s));
  EXPECT_EQ(previous.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(first); }, 5s));
  EXPECT_FALSE(next.next(300ms));
  EXPECT_TRUE(ProcessRunning(second));

  WinPipeClient runless;
  ASSERT_TRUE(runless.send("disconnect\r\0"s));
  EXPECT_EQ(next.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(second); }, 5s));
}

// The client reads up to the first end record, closes, and connects again at once: the
// earlier run's second end record must not reach the new connection.
TEST_P(ServiceProtocolWin32, SecondEndRecordOfARunNeverReachesTheNextRunsConnection) {
  auto first = std::make_unique<WinPipeClient>();
  const unsigned long lingering = startRun(*first, "stages");
  ASSERT_NE(lingering, 0u);
  open("one");
  open("two");
  Texts texts;
  while (texts.empty() || texts.back() != "#END#") {
    const auto record = first->next();
    ASSERT_TRUE(record) << ::testing::PrintToString(texts);
    texts.push_back(RecordText(*record));
  }
  EXPECT_EQ(texts, (Texts{"\none\r", "\ntwo\r", "#END#"}));
  first.reset();

  WinPipeClient next;
  const unsigned long waiting = startRun(next, "wait");
  ASSERT_NE(waiting, 0u);
  open("three");
  EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(lingering); }, 10s));
  const auto stray = next.next(1s);
  EXPECT_FALSE(stray) << "received " << RecordText(stray.value_or(""));
  ASSERT_TRUE(next.send("disconnect\r\0"s));
  EXPECT_EQ(next.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_FALSE(next.next(300ms));
}

// The service's stop ends OpenVPN gently first; its last words and both end records still
// reach the client.
TEST_P(ServiceProtocolWin32, StopEndsOpenVpnGentlyBeforeTheServiceGoes) {
  WinPipeClient client;
  const unsigned long pid = startRun(client, "wait");
  ASSERT_NE(pid, 0u);
  // The client reads on while the service stops, as the client's runner does.
  Texts run;
  std::thread reader([&] { run = client.readRun(); });
  h.stop();
  reader.join();
  EXPECT_EQ(run, (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  EXPECT_FALSE(ProcessRunning(pid));
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
}

// tarnwicksvc.exe installed, started and stopped through the service manager, and the control
// module in this process, where its log entries can be read as well.
INSTANTIATE_TEST_SUITE_P(Host, ServiceProtocolWin32,
                         ::testing::Values(HostedBy::ServiceManager, HostedBy::ThisProcess),
                         [](const auto& info) {
                           return info.param == HostedBy::ServiceManager ? "ServiceManager"
                                                                         : "ThisProcess";
                         });

TEST(ServiceStartWin32, RemovesProfileCopiesLeftByAnEarlierRun) {
  Win32ServiceHarness h;
  fs::create_directories(h.profileDir());
  WriteWholeFile(h.profileDir() + "\\profile-1-1.ovpn", "<key>\nsecret\n</key>\n");
  h.start();
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
}

}  // namespace
}  // namespace tarnwick::test
