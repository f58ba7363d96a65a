// The engine through the real launcher service and a real OpenVPN, against a real OpenVPN
// server on loopback. Needs root and /dev/net/tun.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "platform/process_list.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/integration/engine/facade_fixture.h"
#include "tests/integration/service/service_harness.h"
#include "tests/integration/service/stand_in_logind.h"
#include "tests/support/recording_log.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using P = TOVPNProgressStatus;

using test::OpenVpnRunning;

// Diagnostics joins the engine's and the service's logs for the message of a failed assertion.
class EngineTunnelTest : public FacadeOverService {
 protected:
  std::string Diagnostics() const {
    return "engine log:\n" + log_.text() + "\nservice log:\n" + service_.log();
  }
};

TEST_F(EngineTunnelTest, ConnectsPingsThroughTheTunnelAndDisconnects) {
  // Each test uses its own net and device name, so the servers of different tests never share an
  // address or namespace.
  test::LocalVpnServer server(work_.path(), "10.77.71", "tnsrv71");
  ASSERT_TRUE(server.waitReady()) << server.log();
  auto conf = Profile(test::MakeProfile(server));
  facade_->Connect(conf.get(), "user", "Xq7-secret-9Zk");
  // Waiting for Connected or Disconnected lets a failed run end the wait early; the list of
  // reports then shows which came.
  ASSERT_TRUE(
      Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 90s))
      << Diagnostics();
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected})) << Diagnostics();
  EXPECT_TRUE(facade_->Connected());
  const std::string device = test::DeviceWithAddressIn(server.net());
  ASSERT_FALSE(device.empty()) << Diagnostics();
  EXPECT_TRUE(test::NetDeviceExists(device));
  EXPECT_TRUE(test::PingThrough(device, server.address()));
  // The password handed to Connect must not appear anywhere in the engine's log.
  EXPECT_EQ(log_.text().find("Xq7-secret-9Zk"), std::string::npos);

  facade_->Disconnect();
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected}));
  EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
  EXPECT_EQ(facade_->DisconnectedReason(), TDisconnectedReason::drsNormal);
  // After a normal disconnect no OpenVPN is left and the tunnel device disappears, each within 20
  // s.
  EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
  EXPECT_TRUE(test::WaitFor([&] { return !test::NetDeviceExists(device); }, 20s));
}

TEST_F(EngineTunnelTest, FailedRunsEndInErrorThenDisconnected) {
  struct Case {
    const char* name;
    std::string proto;  // of the server
    bool serverUp;
    bool rogue;
  };
  const Case cases[] = {
      {"UDP server down (refused)", "udp", false, false},
      {"TCP server down (refused)", "tcp", false, false},
      {"client certificate rejected", "udp", true, true},
  };
  // Each case gets its own net and device from n: 72, 73 and 74 give 10.77.72 with tnsrv72 and so
  // on; net is built before n++ in the constructor call, so both use the same number.
  int n = 72;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    log_.lines.clear();
    const std::string net = "10.77." + std::to_string(n);
    test::LocalVpnServer server(work_.path(), net, "tnsrv" + std::to_string(n++), c.proto);
    // The server is started even where it must be down, so the profile names a real port; stopping
    // it before Connect leaves that port refusing.
    ASSERT_TRUE(server.waitReady()) << server.log();
    auto conf = Profile(test::MakeProfile(server, c.rogue));
    if (!c.serverUp) server.stop();
    facade_->Connect(conf.get());
    ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 120s)) << Diagnostics();
    // Every failure, whether refused connection or rejected certificate, must show Error between
    // Connecting and Disconnected.
    EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpError, P::opvpDisconnected}))
        << Diagnostics();
    EXPECT_EQ(facade_->DisconnectedReason(), TDisconnectedReason::drsError);
    EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
    EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
    // A failed run leaves no device with an address in the server's net.
    EXPECT_TRUE(test::DeviceWithAddressIn(net).empty());
  }
}

TEST_F(EngineTunnelTest, ServiceStoppedMidRunEndsTheRunStopped) {
  test::LocalVpnServer server(work_.path(), "10.77.75", "tnsrv75");
  ASSERT_TRUE(server.waitReady()) << server.log();
  auto conf = Profile(test::MakeProfile(server));
  facade_->Connect(conf.get());
  ASSERT_TRUE(
      Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 90s))
      << Diagnostics();
  ASSERT_TRUE(facade_->Connected()) << Diagnostics();
  // The launcher service itself is stopped while the tunnel is up, giving it 30 s.
  service_.process().stop(30s);
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected}));
  EXPECT_EQ(facade_->OpenVPN().State(), TOpenVPNState::opsStopped);
  EXPECT_FALSE(facade_->OpenVPN().Thread());
  // A stopping service takes its OpenVPN with it: no tunnel is left behind.
  EXPECT_TRUE(test::WaitFor([] { return !OpenVpnRunning(); }, 20s));
}

// The service hears a resume from a stand-in logind on a private bus.
class EngineResumeTest : public EngineTunnelTest {
 protected:
  void SetUp() override {
    logind_ = std::make_unique<test::StandInLogind>(work_.path());
    ASSERT_TRUE(logind_->ready());
    serviceEnv_ = {{"TARNWICK_SLEEP_BUS", logind_->Address()}};
    EngineTunnelTest::SetUp();
  }
  std::unique_ptr<test::StandInLogind> logind_;
};

// After a resume the service has OpenVPN reconnect at once: the run reports Connecting, then
// Connected again once OpenVPN is back (its hold at the restart released again), no error; the
// tunnel carries traffic and ends normally.
TEST_F(EngineResumeTest, AResumeIsConnectingThenConnectedAgainAndNoError) {
  test::LocalVpnServer server(work_.path(), "10.77.76", "tnsrv76");
  ASSERT_TRUE(server.waitReady()) << server.log();
  auto conf = Profile(test::MakeProfile(server));
  // ups counts OnConnected calls: one for the first connect and one after the resume, hence 2.
  int ups = 0;
  facade_->SetOnConnected([&](OpenVpnFacade&) { ++ups; });
  facade_->Connect(conf.get(), "user", "pw");
  ASSERT_TRUE(
      Serve([&] { return Reported(P::opvpConnected) || Reported(P::opvpDisconnected); }, 90s))
      << Diagnostics();
  ASSERT_TRUE(facade_->Connected()) << Diagnostics();

  // Time is taken from the resume on: the second Connected must come within 6 s, so OpenVPN
  // reconnects at once instead of waiting out a timeout.
  const auto resumed = std::chrono::steady_clock::now();
  logind_->Resume();
  // Four reports means Connecting, Connected, then Connecting and Connected again from the
  // restart.
  ASSERT_TRUE(Serve([&] { return reports_.size() >= 4; }, 10s)) << Diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - resumed, 6s);
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpConnecting,
                                      P::opvpConnected}))
      << Diagnostics();
  EXPECT_EQ(ups, 2);
  EXPECT_NE(log_.text().find("SIGUSR1[hard,] received, process restarting"), std::string::npos);
  const std::string device = test::DeviceWithAddressIn(server.net());
  ASSERT_FALSE(device.empty()) << Diagnostics();
  EXPECT_TRUE(test::PingThrough(device, server.address()));

  facade_->Disconnect();
  ASSERT_TRUE(Serve([&] { return Reported(P::opvpDisconnected); }, 60s)) << Diagnostics();
  EXPECT_EQ(reports_.back(), P::opvpDisconnected);
  EXPECT_EQ(facade_->DisconnectedReason(), TDisconnectedReason::drsNormal);
}

}  // namespace
}  // namespace tarnwick::engine
