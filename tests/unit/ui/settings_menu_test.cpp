// The protection settings' items of the main window's tray menu and context menu, offscreen,
// against a copy of the real service over its real socket: their texts, checks and greyed
// states as the service answers, a click that changes a setting, and the reason when the
// service is gone. The flows themselves are tested on the logic alone
// (tests/integration/ui/service_settings_flow_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QMenu>
#include <memory>
#include <ostream>

#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "tests/integration/service/service_harness.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

using ui::MainWindow;

const QString kLockdown = "Block all traffic when the VPN is not connected";
const QString kLocalNetwork = "Allow local network";

// One action as a menu shows it.
struct Item {
  QString text;
  bool checkable, checked, enabled, visible;
  bool operator==(const Item&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Item& i) {
  return out << "{'" << i.text.toStdString() << "', checkable " << i.checkable << ", checked "
             << i.checked << ", enabled " << i.enabled << ", visible " << i.visible << "}";
}

Item ItemOf(const QAction* a) {
  return {a->text(), a->isCheckable(), a->isChecked(), a->isEnabled(), a->isVisible()};
}

class SettingsMenuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { App(); }

  void SetUp() override {
    ::setenv("TARNWICK_PIPE_DIR", service_.pipeDir().c_str(), 1);
    service_.start();
    app::ClientOptions options;
    options.accountUrl = "http://127.0.0.1:9/api";  // no account request is made here
    window_ = std::make_unique<MainWindow>(loop_, options);
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    ::unsetenv("TARNWICK_PIPE_DIR");
  }

  // Opens a menu as the user does and waits for the service's answer.
  bool Open(QMenu* menu) {
    menu->popup(window_->mapToGlobal(QPoint(20, 20)));
    const bool answered = ProcessUntil([&] { return window_->App().Idle(); }, 60000);
    menu->hide();
    return answered;
  }

  // The setting items and the note, in the order a menu has them.
  std::vector<Item> SettingItems(QMenu* menu) {
    std::vector<Item> items;
    for (const QAction* a : menu->actions()) {
      if (a == window_->lockdownAction || a == window_->localNetworkAction ||
          a == window_->settingsNoteAction)
        items.push_back(ItemOf(a));
    }
    return items;
  }

  ServiceHarness service_{""};
  ui::QtMainLoop loop_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(SettingsMenuTest, BothMenusShowTheServicesSettingsAndAClickChangesOne) {
  ASSERT_TRUE(Open(window_->trayMenu));
  const std::vector<Item> initial{{kLockdown, true, false, true, true},
                                  {kLocalNetwork, true, true, true, true},
                                  {"", false, false, false, false}};
  EXPECT_EQ(SettingItems(window_->trayMenu), initial);
  EXPECT_EQ(SettingItems(window_->windowMenu), initial);
  // The tray menu keeps its own items around them.
  const auto tray = window_->trayMenu->actions();
  EXPECT_EQ(tray.front(), window_->openAction);
  EXPECT_EQ(tray.back(), window_->exitAction);

  // A click: the check follows the service's answer, and the service keeps it.
  window_->lockdownAction->trigger();
  ASSERT_TRUE(ProcessUntil([&] { return window_->App().Idle(); }, 60000));
  EXPECT_TRUE(window_->lockdownAction->isChecked());
  window_->localNetworkAction->trigger();
  ASSERT_TRUE(ProcessUntil([&] { return window_->App().Idle(); }, 60000));
  EXPECT_FALSE(window_->localNetworkAction->isChecked());
  EXPECT_EQ(ReadFile(service_.file("state/settings")), "lockdown on\nallow-local-network off\n");

  // The window's context menu (a right click) reads them again.
  emit window_->customContextMenuRequested(QPoint(20, 20));
  ASSERT_TRUE(ProcessUntil([&] { return window_->App().Idle(); }, 60000));
  window_->windowMenu->hide();
  EXPECT_EQ(SettingItems(window_->windowMenu),
            (std::vector<Item>{{kLockdown, true, true, true, true},
                               {kLocalNetwork, true, false, true, true},
                               {"", false, false, false, false}}));
}

// With the service gone, the next opening greys both items with the reason: as their hints,
// and as a greyed line under them.
TEST_F(SettingsMenuTest, AServiceThatIsGoneGreysTheItemsWithTheReason) {
  ASSERT_TRUE(Open(window_->trayMenu));
  ASSERT_TRUE(window_->lockdownAction->isEnabled());
  ASSERT_TRUE(service_.process().signal(SIGTERM));
  service_.process().wait(30s);

  ASSERT_TRUE(Open(window_->windowMenu));
  const QString note = window_->settingsNoteAction->text();
  EXPECT_TRUE(
      note.startsWith("The service's settings cannot be read: cannot connect to the "
                      "service at " +
                      QString::fromStdString(service_.pipePath())))
      << note.toStdString();
  const std::vector<Item> greyed{{kLockdown, true, false, false, true},
                                 {kLocalNetwork, true, false, false, true},
                                 {note, false, false, false, true}};
  EXPECT_EQ(SettingItems(window_->windowMenu), greyed);
  EXPECT_EQ(SettingItems(window_->trayMenu), greyed);
  EXPECT_EQ(window_->lockdownAction->toolTip(), note);
  EXPECT_EQ(window_->localNetworkAction->toolTip(), note);
  EXPECT_TRUE(window_->trayMenu->toolTipsVisible());
  EXPECT_TRUE(window_->windowMenu->toolTipsVisible());
}

}  // namespace
}  // namespace tarnwick::test
