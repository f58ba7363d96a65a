// One client per user, with real tarnwickvpn processes: a second start exits at once and
// brings the first to the front; "close 5473" ends the first as its Exit does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QApplication>

#include "client/ui/log_window.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "client/ui/single_instance.h"
#include "tests/integration/ui/account_service.h"
#include "tests/support/test_support.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

bool ExitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ::chmod(runtime_.path().c_str(), 0700);
  }

  std::map<std::string, std::string> Env(const std::string& accountUrl) const {
    return {{"XDG_RUNTIME_DIR", runtime_.path()},
            {"XDG_CONFIG_HOME", config_.path()},
            {"TARNWICK_ACCOUNT_URL", accountUrl}};
  }

  TempDir runtime_;
  TempDir config_;
  TempDir logs_;
};

TEST_F(SingleInstanceTest, SecondStartEndsAndBringsTheFirstToTheFront) {
  ui::SingleInstance first(QString::fromStdString(runtime_.path()));
  ASSERT_TRUE(first.Acquire());
  ui::QtMainLoop loop;
  ui::MainWindow window(loop);
  ui::LogWindow other;
  int fronts = 0;
  QObject::connect(&first, &ui::SingleInstance::FrontRequested, [&] {
    ++fronts;
    window.BringToFront();
  });
  first.Serve();
  window.show();
  other.show();
  other.activateWindow();
  ASSERT_TRUE(ProcessUntil([&] { return other.isActiveWindow(); }));

  // Nothing is listening on this port: the second start must not get as far as asking.
  ChildProcess second({TARNWICKVPN}, Env("http://127.0.0.1:9/api"), logs_.file("second.log"));
  ASSERT_TRUE(ProcessUntil([&] { return !second.running(); }, 30000))
      << ReadFile(logs_.file("second.log"));
  EXPECT_TRUE(ExitedWith(second.wait(0ms), 0)) << ReadFile(logs_.file("second.log"));
  ASSERT_TRUE(ProcessUntil([&] { return fronts == 1; }));
  EXPECT_TRUE(ProcessUntil([&] { return window.isActiveWindow(); }));

  // A hidden window stays hidden.
  window.hide();
  ui::SingleInstance third(QString::fromStdString(runtime_.path()));
  EXPECT_FALSE(third.Acquire());
  EXPECT_TRUE(third.Send("front"));
  ASSERT_TRUE(ProcessUntil([&] { return fronts == 2; }));
  EXPECT_TRUE(window.isHidden());
}

TEST_F(SingleInstanceTest, CloseRequestEndsTheRunningClientAsExitDoes) {
  AccountService service;
  service.SetPlan({{"GetVPNServers", {Answer(200, R"([{"code":"us","name":"United States"}])")}}});
  ChildProcess first({TARNWICKVPN}, Env(service.BaseUrl()), logs_.file("first.log"));
  ui::SingleInstance probe(QString::fromStdString(runtime_.path()));
  ASSERT_TRUE(WaitFor([&] { return !first.running() || probe.Send("front"); }, 30s));
  ASSERT_TRUE(first.running()) << ReadFile(logs_.file("first.log"));

  ChildProcess second({TARNWICKVPN}, Env(service.BaseUrl()), logs_.file("second.log"));
  EXPECT_TRUE(ExitedWith(second.wait(30s), 0)) << ReadFile(logs_.file("second.log"));
  EXPECT_TRUE(first.running());

  // Any other close only hides the window.
  ASSERT_TRUE(probe.Send("close 16"));
  ASSERT_TRUE(probe.Send("close 5473"));
  EXPECT_TRUE(ExitedWith(first.wait(30s), 0)) << ReadFile(logs_.file("first.log"));
  // It came as far as loading the country list before it was asked to end.
  bool listed = false;
  for (const auto& r : service.Requests()) listed |= r["path"] == "/api/GetVPNServers";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace tarnwick::test
