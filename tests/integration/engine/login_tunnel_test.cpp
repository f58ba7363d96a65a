// User name and password logins end to end: a real OpenVPN server on loopback that checks the
// account with its own verify hook, the real service, a real OpenVPN and the client's engine
// answering OpenVPN's password request. Needs root and /dev/net/tun.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/app/failure_messages.h"
#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "platform/process_list.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/integration/engine/facade_fixture.h"
#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using P = TOVPNProgressStatus;

// Quotes, a backslash, a blank and a comment sign: the answer must be escaped to arrive whole.
const test::VpnAccount kAccount{"tarnwick.user", "Kq\"7 \\pw#;9Zr"};
constexpr const char* kWrongPassword = "Wr0ng-Zx81-\"pass\"";

using test::OpenVpnRunning;

// Regular files under the roots (symbolic links not followed), written since `since`, that
// contain the text. Older files cannot hold what the test made up. Entries that vanish or
// cannot be read while the walk goes on (other programs use /tmp too) are passed over.
std::vector<std::string> FilesContaining(const std::vector<std::string>& roots,
                                         const std::string& text, fs::file_time_type since) {
  std::vector<std::string> found;
  std::vector<fs::path> dirs(roots.begin(), roots.end());
  while (!dirs.empty()) {
    const fs::path dir = dirs.back();
    dirs.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e;
      const auto status = it->symlink_status(e);
      if (e) continue;
      if (fs::is_directory(status)) {
        dirs.push_back(it->path());
        continue;
      }
      if (!fs::is_regular_file(status) || it->last_write_time(e) < since || e) continue;
      if (it->file_size(e) > 16 * 1024 * 1024 || e) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      if (bytes.find(text) != std::string::npos) found.push_back(it->path().string());
    }
  }
  return found;
}

class LoginTunnelTest : public FacadeOverService {
 protected:
  void SetUp() override {
    started_ = fs::file_time_type::clock::now() - 2s;
    FacadeOverService::SetUp();
  }

  std::string Diagnostics(const test::LocalVpnServer& server) const {
    return "engine log:\n" + log_.text() + "\nservice log:\n" + service_.log() + "\nserver log:\n" +
           server.log();
  }
  // Where the client and the service keep files, and the shared temporary folders.
  std::vector<std::string> Places() const {
    return {"/tmp", "/var/tmp", work_.path(), service_.root()};
  }

  fs::file_time_type started_;
};

TEST_F(LoginTunnelTest, TheAccountsPasswordOpensTheTunnelAndIsWrittenNowhere) {
  test::LocalVpnServer server(work_.path(), "10.77.81", "tnsrv81", "udp", &kAccount);
  ASSERT_TRUE(server.waitReady()) << server.log();
  // A file with other credentials: were it read, the server would refuse them.
  const std::string decoy = work_.file("credentials.txt");
  test::WriteFile(decoy, "someone\nelse-entirely\n", 0600);
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {{"bare", "auth-user-pass\n"},
                        {"naming a file", "auth-user-pass " + decoy + "\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    log_.lines.clear();
    auto conf = Profile(test::MakeProfile(server) + c.line);
    facade_->Connect(conf.get(), kAccount.user, kAccount.password);
    ASSERT_TRUE(
        Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 90s))
        << Diagnostics(server);
    ASSERT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected}))
        << Diagnostics(server);
    const std::string device = test::DeviceWithAddressIn(server.net());
    ASSERT_FALSE(device.empty()) << Diagnostics(server);
    EXPECT_TRUE(test::PingThrough(device, server.address()));

    // The log window shows the exchange with the password masked.
    const std::string log = log_.text();
    EXPECT_NE(log.find(">PASSWORD:Need 'Auth' username/password"), std::string::npos) << log;
    EXPECT_NE(log.find("management: username \"Auth\" \"tarnwick.user\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("management: password \"Auth\" ********"), std::string::npos) << log;
    EXPECT_EQ(log.find(kAccount.password), std::string::npos);
    EXPECT_EQ(log.find("Kq\\\"7"), std::string::npos);  // nor its quoted form

    facade_->Disconnect();
    ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics(server);
    EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
  }
  // The search finds what is there.
  const std::string control = "Ctl-" + std::to_string(::getpid()) + "-written-on-purpose";
  test::WriteFile(work_.file("control.txt"), control, 0600);
  EXPECT_NE(FilesContaining(Places(), control, started_), std::vector<std::string>{});
  EXPECT_EQ(FilesContaining(Places(), kAccount.password, started_), std::vector<std::string>{});
  EXPECT_EQ(service_.log().find(kAccount.password), std::string::npos);
}

// Also where the profile asks OpenVPN to restart after a refusal (auth-retry nointeract) and
// ask again: the client does not answer a second time, and ends the run.
TEST_F(LoginTunnelTest, AWrongPasswordEndsTheRunOnceWithThePlainMessage) {
  test::LocalVpnServer server(work_.path(), "10.77.82", "tnsrv82", "udp", &kAccount);
  ASSERT_TRUE(server.waitReady()) << server.log();
  constexpr std::string_view kRefused = "Auth Username/Password verification failed";
  std::size_t triesBefore = 0;
  for (const char* retry : {"", "auth-retry nointeract\n"}) {
    SCOPED_TRACE(*retry ? retry : "no auth-retry");
    reports_.clear();
    log_.lines.clear();
    auto conf = Profile(test::MakeProfile(server) + "auth-user-pass\n" + retry);
    facade_->Connect(conf.get(), kAccount.user, kWrongPassword);
    ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 90s)) << Diagnostics(server);
    EXPECT_FALSE(Reported(P::opvpConnected)) << Diagnostics(server);
    EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
    EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
    EXPECT_TRUE(test::DeviceWithAddressIn(server.net()).empty());

    const auto failure = app::ExplainFailure(log_.lines);
    EXPECT_EQ(failure.failure, app::Failure::LoginRefused) << Diagnostics(server);
    EXPECT_NE(failure.message.find("refused your user name or password"), std::string::npos)
        << failure.message;

    // OpenVPN did not go on trying the same wrong password: the server checked it once.
    std::this_thread::sleep_for(3s);
    const std::string serverLog = server.log();
    std::size_t tries = 0;
    for (auto at = serverLog.find(kRefused); at != std::string::npos;
         at = serverLog.find(kRefused, at + 1))
      ++tries;
    EXPECT_EQ(tries - triesBefore, 1u) << serverLog;
    triesBefore = tries;
    EXPECT_EQ(log_.text().find(kWrongPassword), std::string::npos);
  }
  EXPECT_EQ(FilesContaining(Places(), kWrongPassword, started_), std::vector<std::string>{});
}

// A line break would end the password command and start another: nothing of it is sent, and
// the run ends saying why.
TEST_F(LoginTunnelTest, APasswordWithALineBreakIsNeverSent) {
  test::LocalVpnServer server(work_.path(), "10.77.84", "tnsrv84", "udp", &kAccount);
  ASSERT_TRUE(server.waitReady()) << server.log();
  auto conf = Profile(test::MakeProfile(server) + "auth-user-pass\n");
  facade_->Connect(conf.get(), kAccount.user, "Ln-5520\r\nsignal SIGHUP");
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics(server);
  EXPECT_FALSE(Reported(P::opvpConnected));
  const auto failure = app::ExplainFailure(log_.lines);
  EXPECT_EQ(failure.failure, app::Failure::LoginUnsendable) << Diagnostics(server);
  EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
  // The server never saw a user name and password.
  EXPECT_EQ(server.log().find("Auth Username/Password"), std::string::npos) << server.log();
  EXPECT_EQ(log_.text().find("Ln-5520"), std::string::npos);
}

// OpenVPN asks for the key's passphrase, which the client cannot give: the run ends at once
// with a plain message instead of waiting for an answer.
TEST_F(LoginTunnelTest, APassphraseProtectedKeyEndsTheRunWithAPlainRefusal) {
  test::LocalVpnServer server(work_.path(), "10.77.83", "tnsrv83", "udp", &kAccount);
  ASSERT_TRUE(server.waitReady()) << server.log();
  const auto [status, key] =
      test::RunToEnd({"openssl", "pkey", "-in", test::PkiDir() + "/vpn-client.key", "-aes256",
                      "-passout", "pass:Pk-7731-phrase"});
  ASSERT_EQ(status, 0) << key;
  std::string profile = test::MakeProfile(server) + "auth-user-pass\n";
  const auto begin = profile.find("<key>\n");
  const auto end = profile.find("</key>");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
  profile.replace(begin + 6, end - begin - 6, key);
  auto conf = Profile(profile);
  facade_->Connect(conf.get(), kAccount.user, kAccount.password);
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics(server);
  EXPECT_FALSE(Reported(P::opvpConnected));
  EXPECT_NE(log_.text().find(">PASSWORD:Need 'Private Key' password"), std::string::npos)
      << log_.text();
  const auto failure = app::ExplainFailure(log_.lines);
  EXPECT_EQ(failure.failure, app::Failure::PromptUnsupported) << Diagnostics(server);
  EXPECT_NE(failure.message.find("the passphrase of a private key"), std::string::npos)
      << failure.message;
  EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
}

}  // namespace
}  // namespace tarnwick::engine
