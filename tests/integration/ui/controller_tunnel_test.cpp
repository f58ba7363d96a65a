// The connection controller through the whole road: the profile downloaded from the account
// service fixture, the real tarnwicksvc, a real OpenVPN and a real OpenVPN server on loopback.
// Needs root and /dev/net/tun.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "client/engine/controller.h"
#include "platform/event_loop.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/integration/service/service_harness.h"
#include "tests/integration/ui/account_service.h"
#include "tests/support/recording_log.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;
using engine::TConnectState;
using engine::TConnectStatus;
using Reports = std::vector<std::pair<TConnectState, std::string>>;

// Wires a real ConnectionController to the service harness, with profiles saved into a private
// directory whose emptiness the tests check.
class ControllerTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "tunnel tests need root";
    harness.start();
    ::setenv(protocol::kPipeDirVariable, harness.pipeDir().c_str(), 1);
    ctrl = std::make_unique<engine::ConnectionController>(loop, harness.appDir(), &log,
                                                          profiles.path() + "/");
    // Only the latest status and redraw flag are kept, but every progress report is appended in
    // order.
    ctrl->SetOnStatus([this](const engine::ConnectionReport& report) {
      status = report.status;
      redrawn = report.redraw;
      if (report.progress) reports.emplace_back(*report.progress, report.message);
    });
  }
  void TearDown() override {
    // The controller is destroyed before the pipe variable is removed and before the harness and
    // account service members are torn down.
    ctrl.reset();
    ::unsetenv(protocol::kPipeDirVariable);
  }

  // Reports reach the callback only while the event loop runs, so every wait for them goes through
  // here.
  bool Serve(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return loop.processUntil(done, timeout);
  }
  std::string Diagnostics() const {
    return "engine log:\n" + log.text() + "\nservice log:\n" + harness.log();
  }

  TempDir work;
  TempDir profiles;
  ServiceHarness harness{""};
  AccountService account;
  platform::EventLoop loop;
  TConnectStatus status = TConnectStatus::Unknown;
  bool redrawn = false;
  RecordingLog log;
  Reports reports;
  std::unique_ptr<engine::ConnectionController> ctrl;
};

TEST_F(ControllerTunnelTest, ConnectsDeletesTheProfileAndDisconnects) {
  LocalVpnServer server(work.path(), "10.77.86", "tnsrv86");
  ASSERT_TRUE(server.waitReady()) << server.log();
  account.SetPlan({{"files", {{"us.ovpn", MakeProfile(server)}}}});

  ctrl->Connect(account.FileUrl("us.ovpn"), "anna", "Kq4-tunnel-secret");
  // Connecting is reported synchronously by Connect itself, before the loop runs.
  EXPECT_EQ(status, TConnectStatus::Connecting);
  ASSERT_TRUE(Serve([&] { return !reports.empty(); }, 120s)) << Diagnostics();
  ASSERT_EQ(reports, (Reports{{TConnectState::csConnected, ""}})) << Diagnostics();
  EXPECT_EQ(status, TConnectStatus::Connected);
  EXPECT_TRUE(redrawn);
  EXPECT_TRUE(ctrl->Connected());
  // Once connected, the downloaded profile is already deleted.
  EXPECT_EQ(FilesIn(profiles.path()), std::vector<std::string>{});
  const std::string device = DeviceWithAddressIn(server.net());
  ASSERT_FALSE(device.empty()) << Diagnostics();
  EXPECT_TRUE(PingThrough(device, server.address()));
  // The password must never reach the engine log.
  EXPECT_EQ(log.text().find("Kq4-tunnel-secret"), std::string::npos);

  // Cleared so the check below shows that Disconnect itself asked for a redraw.
  redrawn = false;
  ctrl->Disconnect();
  ASSERT_TRUE(Serve([&] { return reports.size() == 2; }, 60s)) << Diagnostics();
  EXPECT_EQ(reports[1], std::make_pair(TConnectState::csDisconnected, std::string()));
  EXPECT_EQ(status, TConnectStatus::Disconnected);
  EXPECT_TRUE(redrawn);
  EXPECT_FALSE(ctrl->Connected());
  // The OpenVPN process and the tunnel device must both disappear after disconnecting.
  EXPECT_TRUE(WaitFor([] { return !OpenVpnRunning(); }, 20s));
  EXPECT_TRUE(WaitFor([&] { return !NetDeviceExists(device); }, 20s));
}

TEST_F(ControllerTunnelTest, RejectedRunEndsDisconnectedWithoutAProfileLeft) {
  LocalVpnServer server(work.path(), "10.77.87", "tnsrv87");
  ASSERT_TRUE(server.waitReady()) << server.log();
  account.SetPlan({{"files", {{"rogue.ovpn", MakeProfile(server, true)}}}});

  ctrl->Connect(account.FileUrl("rogue.ovpn"), "anna", "Kq4-tunnel-secret");
  ASSERT_TRUE(Serve([&] { return reports.size() >= 2; }, 120s)) << Diagnostics();
  // The error report and the disconnected report that follows it.
  EXPECT_EQ(reports,
            (Reports{{TConnectState::csDisconnected, ""}, {TConnectState::csDisconnected, ""}}))
      << Diagnostics();
  EXPECT_EQ(status, TConnectStatus::Disconnected);
  EXPECT_FALSE(ctrl->Connected());
  // A failed run also removes its profile.
  EXPECT_EQ(FilesIn(profiles.path()), std::vector<std::string>{});
  EXPECT_TRUE(WaitFor([] { return !OpenVpnRunning(); }, 20s));
  // No device is left with an address in the server's network.
  EXPECT_TRUE(DeviceWithAddressIn(server.net()).empty());
}

}  // namespace
}  // namespace tarnwick::test
