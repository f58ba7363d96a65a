// The endpoint worker's answers to OpenVPN's password requests, byte for byte. A stand-in
// listener plays OpenVPN here: a real one ends by itself after a refusal and cannot be made to
// ask again on demand (the real exchange is in login_tunnel_test).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/management_client.h"
#include "platform/event_loop.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using Kind = PasswordEvent::Kind;

// Listens on a Unix socket, sends `script` step by step (each step once the client has written
// the text it waits for) and records every byte the client writes.
class ScriptedManagement {
 public:
  struct Step {
    std::string waitFor;  // sent once this has arrived (empty: at once)
    std::string send;
  };
  ScriptedManagement(const std::string& path, std::vector<Step> script) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, script = std::move(script)] { Serve(script); });
  }
  ~ScriptedManagement() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Everything the client wrote, once the script is over.
  std::string Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve(const std::vector<Step>& script) {
    const int peer = ::accept(fd_, nullptr, nullptr);
    if (peer < 0) return;
    timeval wait{0, 100 * 1000};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::size_t seen = 0;
    for (const Step& step : script) {
      ReadUntil(peer, [&] { return received_.find(step.waitFor, seen) != std::string::npos; });
      seen = received_.size();
      EXPECT_EQ(::write(peer, step.send.data(), step.send.size()),
                static_cast<ssize_t>(step.send.size()));
    }
    // Whatever the client still has to say about the last step: up to its end command and a
    // little after (anything more would come at once), or a few seconds.
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> ended;
    ReadUntil(peer, [&] {
      const auto now = std::chrono::steady_clock::now();
      if (!ended && received_.find("signal SIGTERM\r\n") != std::string::npos) ended = now;
      return (ended && now - *ended > 300ms) || now - start > 3s;
    });
    ::close(peer);
  }
  template <typename Done>
  void ReadUntil(int peer, Done done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    char buffer[512];
    while (!done() && std::chrono::steady_clock::now() < limit) {
      const ssize_t n = ::read(peer, buffer, sizeof buffer);
      if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string received_;
  std::thread thread_;
};

TEST(ManagementEndpointTest, AnswersOnceEscapedAndAfterARefusalOnlyEndsOpenVpn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the endpoint talks only to a listener run by root";
  test::TempDir dir;
  const std::string path = dir.file("m.sock");
  const std::string need = ">PASSWORD:Need 'Auth' username/password\r\n";
  ScriptedManagement openvpn(
      path, {{"hold release\r\n", "SUCCESS: hold release succeeded\r\n" + need},
             {"password \"Auth\"", ">PASSWORD:Verification Failed: 'Auth'\r\n" + need}});
  platform::EventLoop loop;
  std::vector<PasswordEvent> events;
  ManagementClient m;
  m.ConnectToEndpoint(
      loop, protocol::ManagementEndpoint::Socket(path), AccountLogin("dom\\user", "say \"x\""),
      [](const ManagementState&) {}, [&](const PasswordEvent& e) { events.push_back(e); },
      [](const std::string&) {});
  const std::string received = openvpn.Received();
  loop.processUntil([&] { return events.size() >= 2; }, 2s);
  m.Disconnect();

  EXPECT_EQ(received,
            "state on\r\nhold release\r\n"
            "username \"Auth\" \"dom\\\\user\"\r\n"
            "password \"Auth\" \"say \\\"x\\\"\"\r\n"
            "signal SIGTERM\r\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Answered);
  EXPECT_EQ(events[0].detail, "username \"Auth\" \"dom\\\\user\"");
  EXPECT_EQ(events[1].kind, Kind::Refused);
  EXPECT_EQ(events[1].line, ">PASSWORD:Verification Failed: 'Auth'");
}

TEST(ManagementEndpointTest, ALineBreakOrAnUnanswerableRequestSendsNothingButTheEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "the endpoint talks only to a listener run by root";
  struct Case {
    const char* name;
    std::string request;
    std::string password;
    Kind kind;
  };
  const Case cases[] = {
      {"LF", ">PASSWORD:Need 'Auth' username/password\r\n", "pw\nhold release", Kind::Unsendable},
      {"CR", ">PASSWORD:Need 'Auth' username/password\r\n", "pw\rexit", Kind::Unsendable},
      {"key passphrase", ">PASSWORD:Need 'Private Key' password\r\n", "pw", Kind::Unanswerable},
      {"static challenge", ">PASSWORD:Need 'Auth' username/password SC:1,PIN\r\n", "pw",
       Kind::Unanswerable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("m.sock");
    ScriptedManagement openvpn(
        path, {{"hold release\r\n", "SUCCESS: hold release succeeded\r\n" + c.request}});
    platform::EventLoop loop;
    std::vector<PasswordEvent> events;
    ManagementClient m;
    m.ConnectToEndpoint(
        loop, protocol::ManagementEndpoint::Socket(path), AccountLogin("user", c.password),
        [](const ManagementState&) {}, [&](const PasswordEvent& e) { events.push_back(e); },
        [](const std::string&) {});
    const std::string received = openvpn.Received();
    loop.processUntil([&] { return !events.empty(); }, 2s);
    m.Disconnect();
    EXPECT_EQ(received, "state on\r\nhold release\r\nsignal SIGTERM\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
  }
}

}  // namespace
// A hold after a restart is released after the pause OpenVPN names, and restarts that follow
// each other closely are spaced: without that, a run whose network has gone restarts hundreds
// of times a second.
TEST(ManagementEndpointTest, AHoldAfterARestartIsReleasedAfterItsPause) {
  if (::geteuid() != 0) GTEST_SKIP() << "the endpoint talks only to a listener run by root";
  struct Case {
    const char* hold;
    const char* expected;  // within the listener's three seconds after the hold
  };
  const Case cases[] = {
      {">HOLD:Waiting for hold release:0\r\n", "state on\r\nhold release\r\nhold release\r\n"},
      {">HOLD:Waiting for hold release:30\r\n", "state on\r\nhold release\r\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::string path = dir.file("m.sock");
    ScriptedManagement openvpn(
        path, {{"hold release\r\n", std::string("SUCCESS: hold release succeeded\r\n") + c.hold}});
    platform::EventLoop loop;
    ManagementClient m;
    m.ConnectToEndpoint(
        loop, protocol::ManagementEndpoint::Socket(path), AccountLogin("u", "p"),
        [](const ManagementState&) {}, [](const PasswordEvent&) {}, [](const std::string&) {});
    const std::string received = openvpn.Received();
    m.Disconnect();
    EXPECT_EQ(received, c.expected) << c.hold;
  }
}

}  // namespace tarnwick::engine
