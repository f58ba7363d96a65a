// A resume from sleep makes the real OpenVPN, run through the real service, reconnect at once:
// the stand-in logind on a private bus announces the resume, and the run's management
// connection sees RECONNECTING and then CONNECTED again within a few seconds, far below the
// profile's ping-restart time-out (10 s, pushed by the server). Needs root and /dev/net/tun;
// run by hand under `flock /tmp/tarnwick-tunnel.lock`.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/integration/service/resume_rig.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

TEST(ServiceReconnect, AResumeHasOpenVpnReconnectAtOnceAndComeBackConnected) {
  ASSERT_EQ(::geteuid(), 0u) << "tunnel tests need root";
  ASSERT_EQ(::access("/dev/net/tun", R_OK | W_OK), 0);
  ResumeRig rig("10.77.88", "tnsrvrec88");
  const std::string failure = rig.Start();
  ASSERT_EQ(failure, "");

  // Asleep past its time-out, the server has forgotten the run; then the machine resumes.
  ASSERT_TRUE(rig.ServerForgetsSessions()) << rig.Logs();
  const std::size_t from = rig.StateCount();
  const auto resumed = ResumeRig::Clock::now();
  rig.Resume();
  const auto back = rig.WaitReconnected(from, 8s);
  ASSERT_TRUE(back) << rig.Logs();
  EXPECT_LT(*back - resumed, 6s) << "the ping-restart time-out is 10 s";

  // It went through a restart the service asked for (SIGUSR1), not a ping time-out.
  const auto states = rig.States();
  bool askedRestart = false;
  for (std::size_t i = from; i < states.size(); ++i) {
    if (states[i].name == "RECONNECTING") {
      EXPECT_EQ(states[i].detail, "SIGUSR1") << rig.Logs();
      askedRestart = true;
      break;
    }
  }
  EXPECT_TRUE(askedRestart);
  EXPECT_NE(rig.Service().log().find("the system resumed from sleep: OpenVPN of uid 0"),
            std::string::npos)
      << rig.Service().log();
}

}  // namespace
}  // namespace tarnwick::test
