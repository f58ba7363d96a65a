// The protection settings' items as the client's logic gives them to its view, without a
// toolkit or a display, against a copy of the real service over its real socket: read at
// start and at each menu opening, changed by a click with the service's answer shown, and
// greyed with the reason when the service cannot be asked or refuses.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/app/client_app.h"
#include "platform/event_loop.h"
#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

using app::ClientApp;
using app::Display;
using app::SettingItem;
using protocol::SettingName;

const std::string kLockdown = "Block all traffic when the VPN is not connected";
const std::string kLocalNetwork = "Allow local network";

struct RecordingView : app::ClientView {
  void Show(const Display& display) override { shown = display; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowBalloon(const std::string&) override {}
  void ClearLoginBoxes() override {}
  void AddLog(const std::string& line) override { log.push_back(line); }
  void EndProgram(int) override {}

  Display shown;
  std::vector<std::string> messages, log;
};

// What the two items and the note show.
struct Items {
  bool lockdownChecked, lockdownEnabled;
  bool localChecked, localEnabled;
  bool operator==(const Items&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Items& i) {
  return out << "{lockdown checked " << i.lockdownChecked << " enabled " << i.lockdownEnabled
             << ", local network checked " << i.localChecked << " enabled " << i.localEnabled
             << "}";
}

Items ItemsOf(const Display& d) {
  return {d.lockdown.checked, d.lockdown.enabled, d.localNetwork.checked, d.localNetwork.enabled};
}

// The client's logic on its own loop, asking the service that TARNWICK_PIPE_DIR names. No
// account service is asked: Start() is not called, the menu opening is.
class Client {
 public:
  Client() : app_(loop_, view_, Options()) {}

  static app::ClientOptions Options() {
    app::ClientOptions options;
    // Nothing listens there; no account request is made in these tests.
    options.accountUrl = "http://127.0.0.1:9/api";
    return options;
  }

  // What a menu's opening does; waits for the service's answer.
  bool OpenMenu() {
    app_.ReadServiceSettings();
    return Settled();
  }
  bool Click(SettingName name, bool on) {
    app_.ChangeServiceSetting(name, on);
    return Settled();
  }
  bool Settled() {
    return loop_.processUntil([&] { return app_.Idle(); }, 60s);
  }

  const Display& Shown() const { return view_.shown; }
  const RecordingView& View() const { return view_; }

 private:
  platform::EventLoop loop_;
  RecordingView view_;
  ClientApp app_;
};

class ServiceSettingsFlow : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARNWICK_PIPE_DIR", h_.pipeDir().c_str(), 1); }
  void TearDown() override { ::unsetenv("TARNWICK_PIPE_DIR"); }

  ServiceHarness h_{""};
};

TEST_F(ServiceSettingsFlow, ItemsShowWhatTheServiceKeepsAndClicksChangeIt) {
  h_.start();
  Client client;
  // Before the service has answered, nothing is offered.
  EXPECT_EQ(ItemsOf(client.Shown()), (Items{false, false, false, false}));
  ASSERT_TRUE(client.OpenMenu());
  const Display& d = client.Shown();
  EXPECT_EQ(d.lockdown.caption, kLockdown);
  EXPECT_EQ(d.localNetwork.caption, kLocalNetwork);
  EXPECT_EQ(ItemsOf(d), (Items{false, true, true, true})) << d.settingsNote;
  EXPECT_EQ(d.settingsNote, "");
  EXPECT_EQ(d.lockdown.hint, "");

  struct Step {
    SettingName name;
    bool on;
    Items after;
    std::string answer;  // the service's line, as the log shows it
  };
  const Step steps[] = {
      {SettingName::Lockdown, true, {true, true, true, true}, "lockdown=on allow-local-network=on"},
      {SettingName::AllowLocalNetwork,
       false,
       {true, true, false, true},
       "lockdown=on allow-local-network=off"},
      {SettingName::Lockdown,
       false,
       {false, true, false, true},
       "lockdown=off allow-local-network=off"},
      {SettingName::AllowLocalNetwork,
       true,
       {false, true, true, true},
       "lockdown=off allow-local-network=on"},
      {SettingName::Lockdown, true, {true, true, true, true}, "lockdown=on allow-local-network=on"},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(client.Click(step.name, step.on));
    EXPECT_EQ(ItemsOf(client.Shown()), step.after) << step.answer;
    ASSERT_FALSE(client.View().log.empty());
    EXPECT_EQ(client.View().log.back(),
              "The service answers the settings change: tarnwicksvc: settings " + step.answer);
  }
  EXPECT_TRUE(client.View().messages.empty()) << client.View().messages.front();
  // What the items show is what the service keeps.
  EXPECT_EQ(ReadFile(h_.file("state/settings")), "lockdown on\nallow-local-network on\n");

  // Changed by another client (or another user) meanwhile: the next menu opening shows it.
  Client other;
  ASSERT_TRUE(other.Click(SettingName::AllowLocalNetwork, false));
  ASSERT_TRUE(client.OpenMenu());
  EXPECT_EQ(ItemsOf(client.Shown()), (Items{true, true, false, true}));
}

// What makes the service unaskable greys both items, unchecked, with the reason as their hint
// and as the menu's note; menu openings do not fill the log with it.
TEST_F(ServiceSettingsFlow, NoServiceGreysTheItemsWithTheReason) {
  // Never started: nothing listens at the pipe.
  Client client;
  ASSERT_TRUE(client.OpenMenu());
  ASSERT_TRUE(client.OpenMenu());
  const Display& d = client.Shown();
  EXPECT_EQ(ItemsOf(d), (Items{false, false, false, false}));
  EXPECT_EQ(d.settingsNote.rfind("The service's settings cannot be read: cannot connect to the "
                                 "service at " +
                                     h_.pipePath(),
                                 0),
            0u)
      << d.settingsNote;
  EXPECT_EQ(d.lockdown.hint, d.settingsNote);
  EXPECT_EQ(d.localNetwork.hint, d.settingsNote);
  EXPECT_TRUE(client.View().log.empty()) << client.View().log.front();
}

// A service that goes away after it answered: the items go grey at the next opening, and a
// click that cannot reach it says the change was not made; back once it runs again.
TEST_F(ServiceSettingsFlow, AServiceThatStopsGreysTheItemsUntilItIsBack) {
  h_.start();
  Client client;
  ASSERT_TRUE(client.OpenMenu());
  ASSERT_EQ(ItemsOf(client.Shown()), (Items{false, true, true, true}));
  ASSERT_TRUE(h_.process().signal(SIGTERM));
  h_.process().wait(30s);

  ASSERT_TRUE(client.Click(SettingName::Lockdown, true));
  EXPECT_EQ(ItemsOf(client.Shown()), (Items{false, false, false, false}));
  EXPECT_EQ(client.Shown().settingsNote.rfind("The setting was not changed: ", 0), 0u)
      << client.Shown().settingsNote;
  EXPECT_EQ(client.View().log.back(), client.Shown().settingsNote);
  ASSERT_TRUE(client.OpenMenu());
  EXPECT_EQ(client.Shown().settingsNote.rfind("The service's settings cannot be read: ", 0), 0u)
      << client.Shown().settingsNote;

  h_.start();
  ASSERT_TRUE(client.OpenMenu());
  EXPECT_EQ(ItemsOf(client.Shown()), (Items{false, true, true, true}));
  EXPECT_EQ(client.Shown().settingsNote, "");
  EXPECT_EQ(client.Shown().lockdown.hint, "");
}

// A user the service does not serve (nobody: no session, not in the group) sees the items
// greyed with the service's own refusal, and nothing changes.
TEST_F(ServiceSettingsFlow, ARefusedUserSeesTheServicesRefusal) {
  h_.start();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string report = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      Client client;
      const bool read = client.OpenMenu();
      const Items afterRead = ItemsOf(client.Shown());
      const bool clicked = client.Click(SettingName::Lockdown, true);
      const Display& d = client.Shown();
      report = std::string(read && clicked ? "settled" : "unsettled") +
               (afterRead == Items{false, false, false, false} ? " greyed" : " offered") +
               (ItemsOf(d) == Items{false, false, false, false} ? " greyed" : " offered") +
               (d.lockdown.hint == d.settingsNote && d.localNetwork.hint == d.settingsNote
                    ? " hinted "
                    : " unhinted ") +
               d.settingsNote;
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[1024];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(report,
            "settled greyed greyed hinted The setting was not changed: tarnwicksvc: this user is "
            "not allowed to use the Tarnwick service; ask an administrator to add you to the "
            "group tarnwick");

  Client own;
  ASSERT_TRUE(own.OpenMenu());
  EXPECT_EQ(ItemsOf(own.Shown()), (Items{false, true, true, true}));
}

}  // namespace
}  // namespace tarnwick::test
