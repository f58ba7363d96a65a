// The launcher thread on its own, with a stand-in `openvpn` that prints without end: its owner
// may destroy it at any time, also while it waits for the main thread to take a line.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/checked_files.h"
#include "platform/event_loop.h"
#include "protocol/ovpn_protocol.h"
#include "service/launcher.h"
#include "tests/support/test_support.h"

namespace tarnwick::service {
namespace {

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    test::WriteFile(appDir_ + "/openvpn", "#!/bin/sh\nwhile :; do echo line; sleep 0.01; done\n",
                    0755);
    test::WriteFile(profile_, "client\ndev tun\nremote 127.0.0.1 1194\n", 0600);
    settings_.programDir = appDir_;
    settings_.profileDir = &profiles_;
    settings_.managementDir = dir_.file("mgmt");
    settings_.grace = std::chrono::seconds(5);
  }

  std::unique_ptr<Launcher> Launch() {
    Requester owner;
    owner.pipe = 1;
    owner.uid = ::getuid();
    owner.pid = ::getpid();
    owner.gid = ::getgid();
    auto run = std::make_unique<Launcher>(loop_, settings_, owner);
    run->OnLine = [this](const std::string&) { ++lines_; };
    run->OnTerminate = [this] { ++terminated_; };
    run->Start(protocol::OpenVpnCommandLine(appDir_, profile_), appDir_);
    return run;
  }

  test::TempDir dir_;
  const std::string appDir_ = MakeDir(dir_.file("app"));
  const std::string profile_ = dir_.file("p.ovpn");
  platform::PrivateDirectory profiles_{dir_.file("profiles")};
  LaunchSettings settings_;
  platform::EventLoop loop_;
  int lines_ = 0;
  int terminated_ = 0;

 private:
  static std::string MakeDir(const std::string& path) {
    ::mkdir(path.c_str(), 0755);
    return path;
  }
};

TEST_F(LauncherTest, DestroyedWhileItWaitsForTheMainThreadItEndsOpenVpnAndRaisesNothing) {
  auto run = Launch();
  ASSERT_TRUE(loop_.processUntil([&] { return lines_ >= 3; }, std::chrono::seconds(10)));
  const pid_t pid = run->ProcessId();
  ASSERT_GT(pid, 0);
  // The loop is not served now: the launcher waits for it with the next line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int seen = lines_;
  run.reset();  // must give the hand-over up rather than wait for a loop nobody serves

  EXPECT_NE(::kill(pid, 0), 0) << "OpenVPN has been ended and reaped";
  EXPECT_EQ(errno, ESRCH);
  loop_.processUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(lines_, seen);
  EXPECT_EQ(terminated_, 0);
}

TEST_F(LauncherTest, StoppedRunHandsOverTheEndRecordThenTerminates) {
  std::string last;
  auto run = Launch();
  run->OnLine = [&](const std::string& line) { last = line; };
  ASSERT_TRUE(loop_.processUntil([&] { return !last.empty(); }, std::chrono::seconds(10)));
  run->StopProcess();
  ASSERT_TRUE(loop_.processUntil([&] { return terminated_ == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(last, protocol::kEndMarker);
  EXPECT_TRUE(run->Finished());
  EXPECT_EQ(run->ProcessId(), 0);
}

}  // namespace
}  // namespace tarnwick::service
