/*
 * Drives ManagementClient against three kinds of peer. A real OpenVPN started with a management
 * hold checks which commands are sent and in what order. A raw TCP recorder captures the exact
 * bytes written, and a free port with nothing listening tests the retry path. The synchronous
 * Connect and the event-loop ConnectInBackground are both covered: their debug lines on stderr are
 * captured and counted, and the callbacks must run on the loop's thread. Destroying the client
 * must stop a background worker quietly. Every failure path must surface as "error not connected".
 */
#include "client/engine/management_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns the what() text of a std::exception thrown by fn, or nullopt if it returned normally;
// other exception types pass through.
std::optional<std::string> ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// A real OpenVPN client held on a management port of its own, from a renamed copy of the
// binary. Its profile points at a closed port, so once released it only tries to connect.
class HeldOpenVPN {
 public:
  HeldOpenVPN() : port_(test::FreeTcpPort()) {
    const std::string bin = dir_.file("tarnwick-mgmt-test");
    std::filesystem::copy_file(TARNWICK_OPENVPN_BIN, bin);
    const std::string profile = dir_.file("held.ovpn");
    // The profile comes from the tools script, aimed at a free UDP port where no server listens;
    // the shell redirect writes it into held.ovpn.
    const std::string make = std::string(TARNWICK_TOOLS_DIR) + "/make-profile.sh --pki " +
                             TARNWICK_PKI_DIR + " --port " + std::to_string(test::FreeUdpPort()) +
                             " > " + profile;
    EXPECT_EQ(std::system(make.c_str()), 0);
    log_ = dir_.file("openvpn.log");
    // --management-hold keeps OpenVPN waiting for "hold release" on its management port before it
    // connects anywhere.
    vpn_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{bin, "--config", profile, "--management", "127.0.0.1",
                                 std::to_string(port_), "--management-hold"},
        std::map<std::string, std::string>{}, log_);
  }
  int port() const { return port_; }
  // Re-reads the whole log until the text appears; returns false once the timeout passes.
  bool LogShows(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return test::WaitFor([&] { return test::ReadFile(log_).find(text) != std::string::npos; },
                         timeout);
  }
  std::string Log() const { return test::ReadFile(log_); }

 private:
  test::TempDir dir_;
  int port_;
  std::string log_;
  // Declared last, so it is destroyed before dir_, which holds its binary and log.
  std::unique_ptr<test::ChildProcess> vpn_;
};

TEST(ManagementClientTest, ReleasesARealHeldOpenVPNAndEndsWithExit) {
  HeldOpenVPN vpn;
  // Waiting for the hold message means the management port is open before Connect tries it.
  ASSERT_TRUE(vpn.LogShows("Need hold release from management interface")) << vpn.Log();
  ManagementClient m;
  int connectedEvents = 0;
  m.SetOnConnected([&](ManagementClient&) { ++connectedEvents; });

  testing::internal::CaptureStderr();
  const bool ok = m.Connect("127.0.0.1", vpn.port());
  const std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(connectedEvents, 1);
  // One reply line per command: the first is OpenVPN's greeting.
  EXPECT_NE(debug.find(">INFO:OpenVPN Management Interface"), std::string::npos) << debug;
  // OpenVPN logs each command it received: exactly these two, in this order.
  ASSERT_TRUE(vpn.LogShows("MANAGEMENT: CMD 'state on'")) << vpn.Log();
  const std::string log = vpn.Log();
  // Exactly two commands means Connect sends nothing beyond hold release and state on.
  EXPECT_EQ(CountOf(log, "MANAGEMENT: CMD"), 2) << log;
  EXPECT_LT(log.find("MANAGEMENT: CMD 'hold release'"), log.find("MANAGEMENT: CMD 'state on'"));
  // Released: OpenVPN goes on to reach its (closed) server.
  EXPECT_TRUE(vpn.LogShows("Connection refused")) << vpn.Log();

  testing::internal::CaptureStderr();
  m.SendCommand("exit");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(vpn.LogShows("MANAGEMENT: Client disconnected")) << vpn.Log();
  EXPECT_EQ(CountOf(vpn.Log(), "MANAGEMENT: CMD"), 3);
  EXPECT_NE(vpn.Log().find("MANAGEMENT: CMD 'exit'"), std::string::npos);
  // The client has seen OpenVPN close the connection after exit, so a second command throws.
  EXPECT_EQ(ErrorOf([&] { m.SendCommand("exit"); }).value_or(""), "error not connected");
  m.Disconnect();  // the connection is already closed: nothing to do, no error
}

// Records every byte a management client writes; answers nothing.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the kernel picks a free one; getsockname reads
    // it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the client to close, then returns what it wrote.
  std::string Received() {
    // Blocks until Serve ends (client closed, or 20 s idle); the empty replacement thread keeps
    // the destructor's join valid.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero means the client closed and a negative value is an error; either ends the recording.
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(ManagementClientTest, WritesExactlyHoldReleaseAndStateOn) {
  RecordingListener listener;
  {
    ManagementClient m;
    EXPECT_TRUE(m.Connect("127.0.0.1", listener.port()));
    m.Disconnect();
    EXPECT_FALSE(m.HasClient());
  }
  // Disconnect adds nothing after the two CR LF-ended commands, not even exit.
  EXPECT_EQ(listener.Received(), "hold release\r\nstate on\r\n");
}

TEST(ManagementClientTest, NothingListeningMeansThreeAttemptsThenNotConnected) {
  const int port = test::FreeTcpPort();
  ManagementClient m;
  testing::internal::CaptureStderr();
  // Unlike the 70000-port case, a refused connection makes Connect throw instead of returning
  // false.
  const auto error = ErrorOf([&] { m.Connect("127.0.0.1", port); });
  const std::string debug = testing::internal::GetCapturedStderr();
  EXPECT_EQ(error.value_or(""), "error not connected");
  // Each attempt logs one line naming host:port, so three lines means three attempts.
  EXPECT_EQ(CountOf(debug, "management connect to 127.0.0.1:" + std::to_string(port)), 3) << debug;
  EXPECT_EQ(ErrorOf([&] { m.SendCommand("exit"); }).value_or(""), "error not connected");
}

// The background form does Connect's work off the main thread and reports through the loop.
TEST(ManagementClientTest, BackgroundConnectReleasesAndReportsThroughTheLoop) {
  HeldOpenVPN vpn;
  ASSERT_TRUE(vpn.LogShows("Need hold release from management interface")) << vpn.Log();
  platform::EventLoop loop;
  ManagementClient m;
  bool connectedOnMain = false;
  m.SetOnConnected([&](ManagementClient&) { connectedOnMain = loop.inMainThread(); });
  std::optional<std::string> result;
  bool doneOnMain = false;
  testing::internal::CaptureStderr();
  m.ConnectInBackground(loop, "127.0.0.1", vpn.port(), [&](const std::string& error) {
    result = error;
    doneOnMain = loop.inMainThread();
  });
  // processUntil runs the loop's queued callbacks on this thread until result is set or 15 s pass.
  EXPECT_TRUE(loop.processUntil([&] { return result.has_value(); }, 15s));
  testing::internal::GetCapturedStderr();
  // "no report" separates a callback that never ran from the empty string that means success.
  EXPECT_EQ(result.value_or("no report"), "");
  EXPECT_TRUE(doneOnMain);
  EXPECT_TRUE(connectedOnMain);
  ASSERT_TRUE(vpn.LogShows("MANAGEMENT: CMD 'state on'")) << vpn.Log();
  EXPECT_LT(vpn.Log().find("MANAGEMENT: CMD 'hold release'"),
            vpn.Log().find("MANAGEMENT: CMD 'state on'"));
  testing::internal::CaptureStderr();
  m.SendCommand("exit");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(vpn.LogShows("MANAGEMENT: CMD 'exit'")) << vpn.Log();
}

TEST(ManagementClientTest, BackgroundConnectToNothingReportsNotConnectedOrStopsEarly) {
  const int port = test::FreeTcpPort();
  platform::EventLoop loop;
  std::optional<std::string> result;
  testing::internal::CaptureStderr();
  {
    // Scoped so the client is destroyed while the second worker is still between attempts.
    ManagementClient m;
    m.ConnectInBackground(loop, "127.0.0.1", port,
                          [&](const std::string& error) { result = error; });
    EXPECT_TRUE(loop.processUntil([&] { return result.has_value(); }, 15s));
    EXPECT_EQ(result.value_or(""), "error not connected");

    // Freed while it waits between attempts: the worker stops there and reports nothing.
    result.reset();
    m.ConnectInBackground(loop, "127.0.0.1", port,
                          [&](const std::string& error) { result = error; });
  }
  const std::string debug = testing::internal::GetCapturedStderr();
  // Three lines come from the first connect; the second worker may log at most one more before
  // destruction stops it.
  EXPECT_LE(CountOf(debug, "management connect to"), 4) << debug;
  // Runs the loop briefly so a late report would be delivered; none may arrive.
  loop.processUntil([] { return false; }, 50ms);
  EXPECT_FALSE(result.has_value());
}

TEST(ManagementClientTest, CommandsWithoutAConnectionFail) {
  ManagementClient m;
  m.Disconnect();  // before any Connect: nothing to do
  EXPECT_EQ(ErrorOf([&] { m.SendCommand("exit"); }).value_or(""), "error not connected");
  // 70000 exceeds 65535, so Connect returns false without trying or throwing.
  EXPECT_FALSE(m.Connect("127.0.0.1", 70000)) << "a port beyond 16 bits cannot be prepared";
  EXPECT_FALSE(m.HasClient());
}

}  // namespace
}  // namespace tarnwick::engine
