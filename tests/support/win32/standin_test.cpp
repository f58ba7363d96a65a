// The stand-in openvpn.exe as the Windows service starts it: the service's command line, its
// management interface with the password file, and each way a run ends. The service's and the
// engine's tests rely on exactly this.

#include <gtest/gtest.h>
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/loopback_ports.h"
#include "platform/process.h"
#include "platform/tcp_client.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPassword = "f00dfeedcafe";

std::string StandInPath() {
  return (fs::path(platform::OwnExecutableDirectory()) / ".." / "standin" / "openvpn.exe").string();
}

int FreeLoopbackPort() {
  static const bool started = [] {
    WSADATA wsa{};
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  EXPECT_TRUE(started);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

// A fresh directory for the profile and the password file.
struct Files {
  Files() {
    dir = fs::temp_directory_path() /
          ("standin-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++));
    fs::create_directories(dir);
    std::ofstream(dir / "pw", std::ios::binary) << kPassword << "\r\n";
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string profile(const std::string& mode) const {
    const fs::path path = dir / "p.ovpn";
    std::ofstream(path, std::ios::binary)
        << "# standin: " << mode << "\nclient\ndev tun\nremote 127.0.0.1 1194\nauth-user-pass\n";
    return path.string();
  }
  fs::path dir;
  static inline int n = 0;
};

// The stand-in started with the command line the service builds, its output collected.
class StandInRun {
 public:
  StandInRun(const std::string& profile, const std::string& passwordFile, int port,
             const std::string& exitEvent) {
    auto pipe = platform::MakePipe();
    process_ = std::make_unique<platform::Process>(platform::Process::Options{
        StandInPath(),
        {"openvpn.exe", "--config", profile, "--management", "127.0.0.1", std::to_string(port),
         passwordFile, "--management-hold", "--management-query-passwords", "--auth-nocache",
         "--service", exitEvent, "0", "--verb", "3"},
        "",
        pipe.write.get()});
    pipe.write.reset();
    reader_ = std::jthread([this, read = std::move(pipe.read)] {
      char buffer[512];
      std::size_t n = 0;
      while (platform::ReadOrStop(read.get(), buffer, sizeof buffer, stop_, n) ==
             platform::ReadResult::Data) {
        std::lock_guard hold(lock_);
        output_.append(buffer, n);
      }
    });
  }
  ~StandInRun() {
    process_->kill();
    stop_.set();
  }
  platform::ProcessId pid() const { return process_->pid(); }
  std::string output() {
    std::lock_guard hold(lock_);
    return output_;
  }
  // The exit code once it has ended by itself within the timeout; -1 otherwise.
  int exitCode(std::chrono::milliseconds timeout = 15s) {
    if (!process_->waitExit(timeout)) return -1;
    reader_.join();  // the output is whole once the pipe has ended
    return process_->exitStatus();
  }

 private:
  std::unique_ptr<platform::Process> process_;
  platform::Event stop_;
  std::mutex lock_;
  std::string output_;
  std::jthread reader_;
};

// A management connection to the stand-in, retried while it starts.
struct Management {
  explicit Management(int port) {
    std::string error;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!client.Connect("127.0.0.1", port, 1s, error) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
  }
  // What arrives within a short while, whole lines or not.
  std::string take(std::chrono::milliseconds wait = 1s) {
    std::string text;
    char buffer[1024];
    for (long n; (n = client.ReadSome(buffer, sizeof buffer, wait)) > 0;) text.append(buffer, n);
    return text;
  }
  // Lines up to and including the first that contains word.
  std::vector<std::string> until(const std::string& word) {
    std::vector<std::string> lines;
    std::string line;
    while (client.ReadLine(line, 10s)) {
      lines.push_back(line);
      if (line.find(word) != std::string::npos) break;
    }
    return lines;
  }
  bool send(const std::string& command) { return client.Write(command + "\r\n"); }
  platform::TcpClient client;
};

// Logs in, releases the hold, answers the credentials; the notifications that followed, up to
// the one that contains last.
std::vector<std::string> Drive(Management& m, const std::string& last) {
  EXPECT_EQ(m.take(), "ENTER PASSWORD:");
  m.send("not the password");
  EXPECT_EQ(m.take(), "ENTER PASSWORD:");
  m.send(kPassword);
  EXPECT_EQ(m.until(">HOLD:"),
            (std::vector<std::string>{
                "SUCCESS: password is correct",
                ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
                ">HOLD:Waiting for hold release:0"}));
  m.send("state on");
  EXPECT_EQ(m.until("SUCCESS"),
            std::vector<std::string>{"SUCCESS: real-time state notification set to ON"});
  m.send("hold release");
  EXPECT_EQ(m.until(">PASSWORD:"),
            (std::vector<std::string>{"SUCCESS: hold release succeeded",
                                      ">PASSWORD:Need 'Auth' username/password"}));
  m.send("username \"Auth\" \"alice\"");
  m.send("password \"Auth\" \"s3cr\\\"et\"");
  return m.until(last);
}

// The state names of the `>STATE:` lines among lines, in order.
std::vector<std::string> States(const std::vector<std::string>& lines) {
  std::vector<std::string> states;
  for (const auto& line : lines) {
    if (!line.starts_with(">STATE:")) continue;
    const auto first = line.find(',');
    states.push_back(line.substr(first + 1, line.find(',', first + 1) - first - 1));
  }
  return states;
}

TEST(StandIn, ConnectsThroughItsManagementInterfaceAndEndsOnEitherStopRequest) {
  struct Case {
    const char* how;
    const char* exitLine;
  };
  for (const Case& c : {Case{"signal SIGTERM", "SIGTERM[hard,] received, process exiting"},
                        Case{"exit event", "Exit event signaled, process exiting"}}) {
    Files files;
    const int port = FreeLoopbackPort();
    const std::string eventName = "tarnwick-standin-exit-" + std::to_string(port);
    HANDLE exitEvent = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(exitEvent, nullptr);
    StandInRun run(files.profile("connect"), (files.dir / "pw").string(), port, eventName);
    Management m(port);
    ASSERT_TRUE(m.client.Connected()) << c.how << "\n" << run.output();
    // The service tells the owner the port only once the stand-in is seen as its one listener.
    EXPECT_EQ(platform::ListenersOn(port), std::vector<platform::ProcessId>{run.pid()}) << c.how;

    const auto lines = Drive(m, "CONNECTED,SUCCESS");
    EXPECT_EQ(States(lines),
              (std::vector<std::string>{"CONNECTING", "RESOLVE", "WAIT", "AUTH", "GET_CONFIG",
                                        "ASSIGN_IP", "ADD_ROUTES", "CONNECTED"}))
        << c.how;
    EXPECT_TRUE(lines.back().ends_with(",CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,1194,,"))
        << lines.back();

    if (std::string(c.how) == "signal SIGTERM") {
      m.send("signal SIGTERM");
      EXPECT_EQ(m.until("SIGTERM").back(), "SUCCESS: signal SIGTERM thrown");
    } else {
      ::SetEvent(exitEvent);
    }
    EXPECT_EQ(run.exitCode(), 0) << c.how << "\n" << run.output();
    ::CloseHandle(exitEvent);
    const std::string out = run.output();
    // In the order OpenVPN prints them, every line ended by CR LF, the password nowhere.
    std::size_t at = 0;
    for (const std::string& expected :
         {std::string("MANAGEMENT: TCP Socket listening on [AF_INET]127.0.0.1:") +
              std::to_string(port) + "\r\n",
          std::string("Need hold release from management interface, waiting...\r\n"),
          std::string("MANAGEMENT: CMD 'password [...]'\r\n"),
          std::string("Initialization Sequence Completed\r\n"), std::string(c.exitLine)}) {
      at = out.find(expected, at);
      ASSERT_NE(at, std::string::npos) << c.how << ": " << expected << " missing in\n" << out;
    }
    EXPECT_EQ(out.find("s3cr"), std::string::npos);
    EXPECT_EQ(out.find(kPassword), std::string::npos);
  }
}

TEST(StandIn, FailsOnDemandAsOpenVpnFails) {
  struct Case {
    const char* mode;  // nullptr: no profile at all
    const char* driveUntil;
    const char* said;     // in the output
    const char* notSaid;  // nowhere in it, or nullptr
    int exitCode;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, "Error opening configuration file: ", "MANAGEMENT:", 1},
      {"fail-start", nullptr, "Exiting due to fatal error\r\n", "TCP Socket listening", 1},
      {"fail-auth", "EXITING", "AUTH: Received control message: AUTH_FAILED\r\n",
       "Initialization Sequence Completed", 1},
      {"no-adapter", "EXITING", "Exiting due to fatal error\r\n",
       "Initialization Sequence Completed", 1},
      // Dies after CONNECTED without the lines of an orderly end.
      {"exit-mid-run 200", "CONNECTED", "Initialization Sequence Completed\r\n", "process exiting",
       1},
  };
  for (const auto& c : cases) {
    Files files;
    const int port = FreeLoopbackPort();
    const std::string profile =
        c.mode ? files.profile(c.mode) : (files.dir / "missing.ovpn").string();
    StandInRun run(profile, (files.dir / "pw").string(), port, "tarnwick-standin-unused");
    const std::string what = c.mode ? c.mode : "missing profile";
    if (c.driveUntil) {
      Management m(port);
      ASSERT_TRUE(m.client.Connected()) << what;
      Drive(m, c.driveUntil);
    }
    EXPECT_EQ(run.exitCode(), c.exitCode) << what << "\n" << run.output();
    EXPECT_NE(run.output().find(c.said), std::string::npos) << what << "\n" << run.output();
    EXPECT_EQ(run.output().find(c.notSaid), std::string::npos) << what << "\n" << run.output();
  }
}

}  // namespace
}  // namespace tarnwick::test
