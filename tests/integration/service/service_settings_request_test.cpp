// The engine's settings request against a copy of the real service: what it reads back is
// what the service keeps, across a restart too, and what the service refuses comes back as
// the service's own line.
#include "client/engine/service_settings_request.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

using protocol::SettingChange;
using protocol::SettingName;
using protocol::SettingsInForce;

TEST(ServiceSettingsRequest, ChangesAreKeptByTheServiceAndReadBack) {
  ServiceHarness h("");
  h.start();
  ::setenv("TARNWICK_PIPE_DIR", h.pipeDir().c_str(), 1);
  std::string error;
  EXPECT_EQ(engine::RequestServiceSettings(std::nullopt, error), (SettingsInForce{false, true}))
      << error;

  struct Step {
    SettingChange change;
    SettingsInForce after;
  };
  const Step steps[] = {
      {{SettingName::Lockdown, true}, {true, true}},
      {{SettingName::AllowLocalNetwork, false}, {true, false}},
      {{SettingName::Lockdown, true}, {true, false}},
      {{SettingName::Lockdown, false}, {false, false}},
      {{SettingName::AllowLocalNetwork, true}, {false, true}},
      {{SettingName::Lockdown, true}, {true, true}},
  };
  for (const auto& step : steps) {
    error.clear();
    EXPECT_EQ(engine::RequestServiceSettings(step.change, error), step.after) << error;
  }
  EXPECT_EQ(ReadFile(h.file("state/settings")), "lockdown on\nallow-local-network on\n");
  EXPECT_TRUE(h.waitForLog("settings changed by uid 0")) << h.log();

  // A service started again keeps them.
  ASSERT_TRUE(h.process().signal(SIGTERM));
  h.process().wait(30s);
  h.start();
  EXPECT_EQ(engine::RequestServiceSettings(std::nullopt, error), (SettingsInForce{true, true}))
      << error;
  ::unsetenv("TARNWICK_PIPE_DIR");
}

// A user the service does not serve (nobody: no session, not in the group) hears the
// service's refusal, and nothing changes.
TEST(ServiceSettingsRequest, ARefusedUserGetsTheServicesLineAndChangesNothing) {
  ServiceHarness h("");
  h.start();
  ::setenv("TARNWICK_PIPE_DIR", h.pipeDir().c_str(), 1);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const bool dropped =
        ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
    std::string error = dropped ? "" : "could not become nobody";
    if (dropped) {
      const auto settings =
          engine::RequestServiceSettings(SettingChange{SettingName::Lockdown, true}, error);
      if (settings) error = "answered with settings";
    }
    (void)!::write(out[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string error;
  char buffer[1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(error.find("not allowed to use the Tarnwick service"), std::string::npos) << error;
  std::string own;
  EXPECT_EQ(engine::RequestServiceSettings(std::nullopt, own), (SettingsInForce{false, true}))
      << own;
  ::unsetenv("TARNWICK_PIPE_DIR");
}

TEST(ServiceSettingsRequest, NoServiceIsAnErrorNotASetting) {
  TempDir dir;
  ::setenv("TARNWICK_PIPE_DIR", dir.path().c_str(), 1);
  std::string error;
  EXPECT_EQ(engine::RequestServiceSettings(std::nullopt, error), std::nullopt);
  EXPECT_NE(error.find("cannot connect to the service"), std::string::npos) << error;
  ::unsetenv("TARNWICK_PIPE_DIR");
}

}  // namespace
}  // namespace tarnwick::test
