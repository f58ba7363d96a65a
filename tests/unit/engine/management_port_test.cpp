// The run's management endpoint as Windows has it: a port on 127.0.0.1 whose OpenVPN asks for
// a password first. A loopback listener plays OpenVPN's management interface here, checking
// the password itself, because a real OpenVPN for Windows cannot run under Wine; it speaks the
// interface's words byte for byte (the prompt without a line end, then the two answers).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/management_client.h"
#include "platform/event_loop.h"
#include "tests/unit/platform/loopback_listener.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrompt = "ENTER PASSWORD:";

// One management connection: asks for the password (unless silent), and on the right one lets
// the client release the hold and reports the tunnel up. Records what the client sent after
// its password, up to its close.
class PasswordedManagement {
 public:
  PasswordedManagement(std::string password, bool asks) : password_(std::move(password)) {
    thread_ = std::thread([this, asks] { Serve(asks); });
  }
  ~PasswordedManagement() { Join(); }
  int port() const { return listener_.port(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string passwordLine;  // what came where the password belongs
  std::string afterPassword;

 private:
  void Serve(bool asks) {
    if (!listener_.accept()) return;
    if (!asks) {
      afterPassword = listener_.receive(4096);  // until the client gives up and closes
      return;
    }
    listener_.send(kPrompt);
    passwordLine = listener_.receive(password_.size() + 2);
    if (passwordLine != password_ + "\r\n") {
      listener_.send("ERROR: bad password\r\n" + std::string(kPrompt));
      afterPassword = listener_.receive(4096);
      return;
    }
    listener_.send(
        "SUCCESS: password is correct\r\n"
        ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n");
    afterPassword = listener_.receive(std::string("state on\r\nhold release\r\n").size());
    listener_.send(
        "SUCCESS: real-time state notification set to ON\r\n"
        "SUCCESS: hold release succeeded\r\n"
        ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.6,127.0.0.1,1194,,\r\n");
    afterPassword += listener_.receive(4096);  // until the client closes
  }

  test::LoopbackListener listener_;
  const std::string password_;
  std::thread thread_;
};

TEST(ManagementPortTest, ThePasswordGoesFirstAndAWrongOneEndsTheConnectionPlainly) {
  struct Case {
    const char* name;
    const char* serverPassword;
    bool asks;
    const char* error;  // what the error says; empty: released and connected
    const char* afterPassword;
  };
  const Case cases[] = {
      {"right password", "Zq7.k2Lp9xW", true, "", "state on\r\nhold release\r\n"},
      {"wrong password", "Yt6.k2Lp9xW", true, "the management interface refused the password", ""},
      {"no prompt", "Zq7.k2Lp9xW", false, "did not ask for its password", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordedManagement openvpn(c.serverPassword, c.asks);
    platform::EventLoop loop;
    std::optional<std::string> done;
    std::vector<ManagementState> states;
    ManagementClient m;
    m.ConnectToEndpoint(
        loop, protocol::ManagementEndpoint::Tcp(openvpn.port(), "Zq7.k2Lp9xW"),
        AccountLogin("user", "pw"), [&](const ManagementState& s) { states.push_back(s); },
        [](const PasswordEvent&) {}, [&](const std::string& error) { done = error; });
    const bool connects = *c.error == '\0';
    loop.processUntil([&] { return done && (!connects || !states.empty()); }, 20s);
    m.Disconnect();
    openvpn.Join();

    ASSERT_TRUE(done.has_value());
    if (connects) {
      EXPECT_EQ(*done, "");
      ASSERT_EQ(states.size(), 1u);
      EXPECT_EQ(states[0].state, "CONNECTED");
      EXPECT_EQ(states[0].localAddress, "10.8.0.6");
    } else {
      EXPECT_NE(done->find(c.error), std::string::npos) << *done;
      EXPECT_TRUE(states.empty());
      // The error names the endpoint, never the password.
      EXPECT_NE(done->find("127.0.0.1:" + std::to_string(openvpn.port())), std::string::npos);
      EXPECT_EQ(done->find("Zq7"), std::string::npos) << *done;
    }
    if (c.asks) {
      EXPECT_EQ(openvpn.passwordLine, "Zq7.k2Lp9xW\r\n");
    }
    EXPECT_EQ(openvpn.afterPassword, c.afterPassword);
  }
}

}  // namespace
}  // namespace tarnwick::engine
