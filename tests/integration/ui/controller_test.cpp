// The connection controller against real downloads from the account service fixture. Runs
// that reach OpenVPN need the service and a server: see controller_tunnel_test.cpp.
#include "client/engine/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/engine/openvpn.h"
#include "client/engine/openvpn_service.h"
#include "platform/event_loop.h"
#include "tests/integration/ui/account_service.h"

namespace tarnwick::test {
namespace {

using engine::TConnectState;
using engine::TConnectStatus;
namespace fs = std::filesystem;

struct RecordingLog : engine::ILogSink {
  void AddLog(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// A profile name: a number from 0 to 999999 without leading zeros, then ".ovpn".
bool IsProfileName(const std::string& name) {
  const auto dot = name.find('.');
  const std::string number = name.substr(0, dot);
  if (dot == std::string::npos || name.substr(dot) != ".ovpn") return false;
  if (number.empty() || number.size() > 6 || (number.size() > 1 && number[0] == '0')) return false;
  return number.find_first_not_of("0123456789") == std::string::npos;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // No service answers here: a run that gets as far as the service ends at once.
    setenv("TARNWICK_PIPE_DIR", pipeDir.path().c_str(), 1);
    window.FProgramDir = "/usr/sbin";
    service.SetPlan({{"files",
                      {{"good.ovpn", "client\ndev tun\nremote 127.0.0.1 1194 udp\n"},
                       {"noremote.ovpn", "client\ndev tun\n"}}}});
  }

  std::unique_ptr<engine::TdmOpenVPN> MakeController(const std::string& tempDir) {
    auto ctrl = std::make_unique<engine::TdmOpenVPN>(loop, window, &log, tempDir);
    // Never touch OpenVPN processes of anyone else on this machine.
    ctrl->OpenVPNService().OpenVPN().SetStrayKiller({});
    ctrl->SetOnConnectProgress(
        [this](TConnectState state, const std::string& msg) { reports.emplace_back(state, msg); });
    return ctrl;
  }

  bool WaitForReport() {
    return loop.processUntil([&] { return !reports.empty(); }, std::chrono::seconds(60));
  }

  platform::EventLoop loop;
  engine::TMainWindowFields window;
  RecordingLog log;
  TempDir pipeDir;
  TempDir temp;
  AccountService service;
  std::vector<std::pair<TConnectState, std::string>> reports;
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
      {"no remote", service.FileUrl("noremote.ovpn"), "", "/usr/sbin", "could not be opened"},
      {"no directory", service.FileUrl("good.ovpn"), temp.file("gone") + "/", "/usr/sbin",
       "could not be saved"},
      {"runner refuses", service.FileUrl("good.ovpn"), "", "", "could not be started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    log.lines.clear();
    window = {};
    window.FProgramDir = c.programDir;
    const std::string dir = c.tempDir.empty() ? temp.path() + "/" : c.tempDir;
    auto ctrl = MakeController(dir);

    ctrl->Connect(c.url);
    EXPECT_EQ(window.FConnectStatus, TConnectStatus::Connecting);
    EXPECT_TRUE(window.FStateChanged);
    EXPECT_EQ(ctrl->CurrentFilePath().substr(0, dir.size()), dir);
    EXPECT_TRUE(IsProfileName(ctrl->CurrentFilePath().substr(dir.size())))
        << ctrl->CurrentFilePath();
    window.FStateChanged = false;

    ASSERT_TRUE(WaitForReport());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, TConnectState::csDisconnected);
    EXPECT_NE(reports[0].second.find(c.message), std::string::npos) << reports[0].second;
    EXPECT_EQ(window.FConnectStatus, TConnectStatus::Disconnected);
    EXPECT_TRUE(window.FStateChanged);
    EXPECT_FALSE(ctrl->Connected());
    EXPECT_EQ(log.lines, std::vector<std::string>{reports[0].second});
    EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
  }
}

TEST_F(ControllerTest, RunThatEndsBeforeConnectingLeavesNoProfileBehind) {
  auto ctrl = MakeController(temp.path() + "/");
  ctrl->Connect(service.FileUrl("good.ovpn"));
  ASSERT_TRUE(WaitForReport());
  EXPECT_EQ(
      reports,
      (std::vector<std::pair<TConnectState, std::string>>{{TConnectState::csDisconnected, ""}}));
  EXPECT_EQ(window.FConnectStatus, TConnectStatus::Disconnected);
  EXPECT_TRUE(window.FStateChanged);
  EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
  // The profile reached the runner: the service was asked for by name.
  EXPECT_EQ(service.Requests().back()["path"], "/files/good.ovpn");
}

TEST_F(ControllerTest, DisconnectWhileTheProfileIsOnItsWayAbandonsIt) {
  auto ctrl = MakeController(temp.path() + "/");
  ctrl->Connect(service.FileUrl("good.ovpn"));
  ctrl->Disconnect();
  EXPECT_EQ(window.FConnectStatus, TConnectStatus::Disconnected);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, TConnectState::csDisconnected);

  // The download still completes; its profile is dropped, nothing is saved or started.
  ASSERT_TRUE(
      loop.processUntil([&] { return ctrl->DownloadsRunning() == 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(window.FConnectStatus, TConnectStatus::Disconnected);
  EXPECT_EQ(FilesIn(temp.path()), std::vector<std::string>{});
}

TEST_F(ControllerTest, ProfilesGoToThePrivateTemporaryDirectory) {
  setenv("TARNWICK_TEMP_DIR", temp.file("private").c_str(), 1);
  auto ctrl = MakeController("");
  ctrl->Connect(service.FileUrl("missing.ovpn"));
  EXPECT_EQ(ctrl->CurrentFilePath().rfind(temp.file("private") + "/", 0), 0u)
      << ctrl->CurrentFilePath();
  EXPECT_EQ(fs::status(temp.file("private")).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(WaitForReport());

  // A directory open to others is refused: the attempt fails at once, saying why.
  fs::create_directory(temp.file("open"));
  fs::permissions(temp.file("open"), fs::perms::all);
  setenv("TARNWICK_TEMP_DIR", temp.file("open").c_str(), 1);
  reports.clear();
  ctrl->Connect(service.FileUrl("good.ovpn"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].second.find("error downloading ovpn"), std::string::npos);
  EXPECT_NE(reports[0].second.find("open to other users"), std::string::npos);
  EXPECT_EQ(window.FConnectStatus, TConnectStatus::Disconnected);
  EXPECT_EQ(ctrl->CurrentFilePath(), "");
  unsetenv("TARNWICK_TEMP_DIR");
}

}  // namespace
}  // namespace tarnwick::test
