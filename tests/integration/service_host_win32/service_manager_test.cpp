// The service-manager layer against Wine's real service control manager, with a probe service
// (service_probe.exe) as the body: registration read back, start, pause and continue, stop with
// its pending state, an error exit, and a start outside the service manager.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/service_manager.h"
#include "tests/integration/service_host_win32/win32_test_support.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kName = "TarnwickProbe";

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoveService(kName, kName);
    // A directory with a blank in its name, as under Program Files.
    dir_ = test::FreshDirectory("Tarnwick probe");
    program_ = dir_ / "service_probe.exe";
    fs::copy_file(test::BesideTest("service_probe.exe"), program_);
  }
  void TearDown() override {
    test::StopAndRemove(kName, kName);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  ServiceDefinition Definition() const {
    ServiceDefinition d;
    d.name = kName;
    d.displayName = "Tarnwick probe service";
    d.description = "Notes what the service manager asks of it.";
    d.programPath = program_.string();
    d.startType = ServiceStartType::Manual;
    d.recovery = {{RecoveryAction::Kind::Restart, 5s},
                  {RecoveryAction::Kind::Restart, 30s},
                  {RecoveryAction::Kind::None, 0ms}};
    d.recoveryResetPeriod = 3600s;
    d.eventSource = kName;
    return d;
  }

  std::string Log() const { return test::ReadFile(dir_ / "probe.log"); }

  fs::path dir_;
  fs::path program_;
};

TEST_F(ServiceManagerTest, RegistrationReadsBackAndRemovalLeavesNothing) {
  const ServiceDefinition d = Definition();
  ASSERT_EQ(InstallService(d).text, "");

  InstalledService info;
  ASSERT_EQ(QueryService(kName, info).text, "");
  EXPECT_EQ(info.displayName, d.displayName);
  EXPECT_EQ(info.description, d.description);
  EXPECT_EQ(info.binaryPath, "\"" + program_.string() + "\"");
  EXPECT_EQ(info.account, "LocalSystem");
  EXPECT_EQ(info.startType, ServiceStartType::Manual);
  EXPECT_TRUE(info.ownProcess);
  EXPECT_FALSE(info.interactive);
  EXPECT_TRUE(info.normalErrorControl);
  if (info.recovery) {
    EXPECT_EQ(*info.recovery, d.recovery);
    EXPECT_EQ(info.recoveryResetPeriod, d.recoveryResetPeriod);
    ASSERT_TRUE(info.recoveryOnErrorExit.has_value());
    EXPECT_TRUE(*info.recoveryOnErrorExit);
  } else {
    // Wine's service manager accepts recovery settings but keeps none.
    RecordProperty("recovery", "not kept by this service manager");
  }
  EXPECT_EQ(info.state, ServiceState::Stopped);
  EXPECT_TRUE(EventSourceRegistered(kName));

  // A second registration of the name is an update in place.
  ServiceDefinition updated = d;
  updated.displayName = d.displayName + " (updated)";
  updated.description = d.description + " (updated)";
  updated.startType = ServiceStartType::Automatic;
  ASSERT_EQ(InstallService(updated).text, "");
  ASSERT_EQ(QueryService(kName, info).text, "");
  EXPECT_EQ(info.displayName, updated.displayName);
  EXPECT_EQ(info.description, updated.description);
  EXPECT_EQ(info.startType, ServiceStartType::Automatic);
  EXPECT_EQ(info.binaryPath, "\"" + program_.string() + "\"");
  EXPECT_EQ(info.account, "LocalSystem");

  // The system's own errors, as codes and texts the messages can show.
  ASSERT_EQ(RemoveService(kName, kName).text, "");
  EXPECT_EQ(QueryService(kName, info).code,
            static_cast<unsigned long>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(EventSourceRegistered(kName));
  const ServiceError missing = RemoveService(kName, kName);
  EXPECT_EQ(missing.code, static_cast<unsigned long>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_FALSE(missing.text.empty());
}

TEST_F(ServiceManagerTest, StartPauseContinueAndStopReachTheBody) {
  ASSERT_EQ(InstallService(Definition()).text, "");
  const auto started = test::RunProgram(test::NetExe(), {"start", kName});
  ASSERT_EQ(started.exitCode, 0) << started.output;

  InstalledService info;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Running, info, 20s));
  EXPECT_TRUE(info.acceptsStop);
  EXPECT_TRUE(info.acceptsShutdown);
  EXPECT_TRUE(info.acceptsPauseContinue);
  EXPECT_NE(info.pid, 0);
  EXPECT_NE(Log().find("ready\n"), std::string::npos) << Log();

  // Pausing changes the reported state only; the body goes on (it notes nothing).
  ASSERT_FALSE(test::SendControl(kName, SERVICE_CONTROL_PAUSE));
  EXPECT_TRUE(test::WaitForState(kName, ServiceState::Paused, info, 10s));
  ASSERT_FALSE(test::SendControl(kName, SERVICE_CONTROL_CONTINUE));
  EXPECT_TRUE(test::WaitForState(kName, ServiceState::Running, info, 10s));
  EXPECT_EQ(Log(), "ready\n");

  // The body takes 3 s to end: meanwhile the stop is pending with a wait hint.
  ASSERT_FALSE(test::SendControl(kName, SERVICE_CONTROL_STOP));
  ASSERT_EQ(QueryService(kName, info).text, "");
  EXPECT_EQ(info.state, ServiceState::StopPending);
  EXPECT_EQ(info.waitHintMs, 5000u);
  EXPECT_FALSE(info.acceptsStop);
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Stopped, info, 20s));
  EXPECT_EQ(info.exitCode, 0u);
  EXPECT_EQ(Log(), "ready\nstop: a stop request\nended\n");
}

TEST_F(ServiceManagerTest, ABodyThatCannotServeStopsTheServiceWithItsCode) {
  ASSERT_EQ(InstallService(Definition()).text, "");
  std::ofstream(dir_ / "exit-code.txt") << 42;
  test::RunProgram(test::NetExe(), {"start", kName});
  InstalledService info;
  ASSERT_TRUE(test::WaitForState(kName, ServiceState::Stopped, info, 20s)) << Log();
  EXPECT_EQ(info.exitCode, 42u);
  EXPECT_EQ(Log(), "failing with 42\n");
}

TEST_F(ServiceManagerTest, StartedOutsideTheServiceManagerTheBodyNeverRuns) {
  const auto run = test::RunProgram(program_.string(), {});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(
      run.output.find("error " + std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + ": "),
      std::string::npos)
      << run.output;
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace tarnwick::platform
