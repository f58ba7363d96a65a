// The connection controller against real downloads from the account service fixture. Runs
// that reach OpenVPN need the service and a server: see controller_tunnel_test.cpp.
#include "client/engine/controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "platform/event_loop.h"
#include "tests/integration/ui/account_service.h"
#include "tests/support/recording_log.h"

namespace tarnwick::test {
namespace {

using engine::TConnectState;
using engine::TConnectStatus;
namespace fs = std::filesystem;

// A profile name of the private directory's writer: "profile-", a number, "-", a number, ".ovpn".
bool IsProfileName(const std::string& name) {
  return std::regex_match(name, std::regex("profile-[0-9]+-[0-9]+\\.ovpn"));
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // No service answers here: a run that gets as far as the service ends at once.
    setenv("TARNWICK_PIPE_DIR", pipeDir.path().c_str(), 1);
    const std::string good = "client\ndev tun\nremote 127.0.0.1 1194 udp\n";
    std::string large = good;  // a usable profile, but above what the service accepts
    while (large.size() < 280 * 1024) large += "# padding padding padding padding padding\n";
    service.SetPlan(
        {{"files",
          {{"good.ovpn", good}, {"large.ovpn", large}, {"noremote.ovpn", "client\ndev tun\n"}}}});
  }

  std::unique_ptr<engine::ConnectionController> MakeController(
      const std::string& tempDir, const std::string& programDir = "/usr/sbin") {
    auto ctrl = std::make_unique<engine::ConnectionController>(loop, programDir, &log, tempDir);
    ctrl->SetOnStatus([this](const engine::ConnectionReport& report) {
      if (report.progress) reports.emplace_back(*report.progress, report.message);
      statuses.push_back(report.status);
      redraws.push_back(report.redraw);
    });
    return ctrl;
  }

  bool WaitForReport() {
    return loop.processUntil([&] { return !reports.empty(); }, std::chrono::seconds(60));
  }

  platform::EventLoop loop;
  RecordingLog log;
  TempDir pipeDir;
  TempDir temp;
  AccountService service;
  std::vector<std::pair<TConnectState, std::string>> reports;
  std::vector<TConnectStatus> statuses;
  std::vector<bool> redraws;
};

TEST_F(ControllerTest, FailedAttemptsReturnToDisconnectedSayingWhy) {
  struct Case {
    std::string name;
    std::string url;
    std::string tempDir;  // empty: the test's private directory
    std::string programDir;
    std::string message;  // a piece of the message
  };
  const Case cases[] = {
      {"not found", service.FileUrl("missing.ovpn"), "", "/usr/sbin", "could not be downloaded"},
      {"unreachable", "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/p.ovpn", "",
       "/usr/sbin", "could not be downloaded"},
      {"scheme", "file:///etc/hostname", "", "/usr/sbin", "could not be downloaded"},
      // Refused before any look-up: a .invalid name never resolves.
      {"plain http beyond the loopback", "http://example.invalid/p.ovpn", "", "/usr/sbin",
       "could not be downloaded: the address is not https"},
      {"larger than the service accepts", service.FileUrl("large.ovpn"), "", "/usr/sbin",
       "could not be downloaded: the answer is larger than 256 KiB"},
      {"no remote", service.FileUrl("noremote.ovpn"), "", "/usr/sbin", "could not be opened"},
      {"no directory", service.FileUrl("good.ovpn"), temp.file("gone/deeper") + "/", "/usr/sbin",
       "could not be saved"},
      {"runner refuses", service.FileUrl("good.ovpn"), "", "", "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    statuses.clear();
    log.lines.clear();
    const std::string dir = c.tempDir.empty() ? temp.path() + "/" : c.tempDir;
    auto ctrl = MakeController(dir, c.programDir);

    ctrl->Connect(c.url, "demo", "secret");
    EXPECT_EQ(statuses, std::vector<TConnectStatus>{TConnectStatus::Connecting});

    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, TConnectState::csDisconnected);
    EXPECT_NE(reports[0].second.find(c.message), std::string::npos) << reports[0].second;
    EXPECT_EQ(statuses.back(), TConnectStatus::Disconnected);
    EXPECT_TRUE(redraws.back());
    EXPECT_FALSE(ctrl->Connected());
    EXPECT_EQ(log.lines, std::vector<std::string>{reports[0].second});
    EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
    // Once saved, the profile had a name of its own in the directory.
    if (!ctrl->CurrentFilePath().empty()) {
      EXPECT_EQ(ctrl->CurrentFilePath().rfind(temp.path() + "/", 0), 0u);
      EXPECT_TRUE(IsProfileName(fs::path(ctrl->CurrentFilePath()).filename()))
          << ctrl->CurrentFilePath();
    }
  }
}

// Another attempt's profile (of this client or another) lying where a new one is saved is never
// removed or overwritten, and the new file is the user's alone from its creation.
TEST_F(ControllerTest, SavingAProfileNeverReplacesAnotherFile) {
  const mode_t oldMask = ::umask(0);
  auto ctrl = MakeController(temp.path() + "/");
  ctrl->Connect(service.FileUrl("good.ovpn"), "demo", "secret");
  // The names this attempt could take, taken already.
  std::vector<std::string> others;
  if (!ctrl->CurrentFilePath().empty()) others.push_back(ctrl->CurrentFilePath());
  for (int n = 1; n <= 20; ++n)
    others.push_back(
        temp.file("profile-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".ovpn"));
  for (const auto& other : others) WriteFile(other, "another attempt's profile");

  std::string saved;
  ASSERT_TRUE(loop.processUntil(
      [&] {
        for (const auto& entry : fs::directory_iterator(temp.path())) {
          try {
            if (ReadFile(entry.path()) != "another attempt's profile") saved = entry.path();
          } catch (...) {
            // removed meanwhile: the run has ended
          }
        }
        return !saved.empty() || !reports.empty();
      },
      std::chrono::seconds(60)));
  ::umask(oldMask);
  for (const auto& other : others) {
    ASSERT_TRUE(fs::exists(other)) << other;
    EXPECT_EQ(ReadFile(other), "another attempt's profile") << other;
  }
  if (!saved.empty()) {
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(ControllerTest, RunThatEndsBeforeConnectingLeavesNoProfileBehind) {
  auto ctrl = MakeController(temp.path() + "/");
  ctrl->Connect(service.FileUrl("good.ovpn"), "demo", "secret");
  ASSERT_TRUE(WaitForReport());
  EXPECT_EQ(
      reports,
      (std::vector<std::pair<TConnectState, std::string>>{{TConnectState::csDisconnected, ""}}));
  EXPECT_EQ(statuses.back(), TConnectStatus::Disconnected);
  EXPECT_TRUE(redraws.back());
  EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
  // The profile reached the runner: the service was asked for by name.
  EXPECT_EQ(service.Requests().back()["path"], "/files/good.ovpn");
}

TEST_F(ControllerTest, DisconnectWhileTheProfileIsOnItsWayAbandonsIt) {
  auto ctrl = MakeController(temp.path() + "/");
  ctrl->Connect(service.FileUrl("good.ovpn"), "demo", "secret");
  ctrl->Disconnect();
  EXPECT_EQ(statuses.back(), TConnectStatus::Disconnected);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, TConnectState::csDisconnected);

  // The download still completes; its profile is dropped, nothing is saved or started.
  ASSERT_TRUE(
      loop.processUntil([&] { return ctrl->DownloadsRunning() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(statuses.back(), TConnectStatus::Disconnected);
  EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
}

TEST_F(ControllerTest, ProfilesGoToThePrivateTemporaryDirectory) {
  setenv("TARNWICK_TEMP_DIR", temp.file("private").c_str(), 1);
  auto ctrl = MakeController("");
  ctrl->Connect(service.FileUrl("noremote.ovpn"), "demo", "secret");
  ASSERT_TRUE(WaitForReport());
  EXPECT_EQ(ctrl->CurrentFilePath().rfind(temp.file("private") + "/", 0), 0u)
      << ctrl->CurrentFilePath();
  EXPECT_EQ(fs::status(temp.file("private")).permissions() & fs::perms::all, fs::perms::owner_all);

  // A directory open to others is refused: the attempt fails at once, saying why.
  fs::create_directory(temp.file("open"));
  fs::permissions(temp.file("open"), fs::perms::all);
  setenv("TARNWICK_TEMP_DIR", temp.file("open").c_str(), 1);
  reports.clear();
  ctrl->Connect(service.FileUrl("good.ovpn"), "demo", "secret");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].second.find("error downloading ovpn"), std::string::npos);
  EXPECT_NE(reports[0].second.find("open to other users"), std::string::npos);
  EXPECT_EQ(statuses.back(), TConnectStatus::Disconnected);
  EXPECT_EQ(ctrl->CurrentFilePath(), "");
  unsetenv("TARNWICK_TEMP_DIR");
}

}  // namespace
}  // namespace tarnwick::test
