// The Windows view in this process, over the real client logic, with a stand-in connection
// controller (the real one is exercised by the engine tests and by client_window_test through
// the real program): the tray's clicks, Exit waiting for the tunnel, the log window's key
// chord, the log window with many lines, and the protection settings' items in the tray menu
// and the window's menu (no service runs in this test's prefix). The account service is the
// scriptable one on 127.0.0.1 (with_account_service.sh).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "client/win32/log_window.h"
#include "client/win32/main_window.h"
#include "client/win32/win32_main_loop.h"
#include "platform/process.h"
#include "platform/win32/wide_text.h"
#include "tests/unit/app/fake_controller.h"

namespace tarnwick::win32ui {
namespace {

using namespace std::chrono_literals;
using platform::win32::Widen;
constexpr UINT kTrayMessage = WM_APP + 10;

class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick");
    app::ClientOptions options;
    options.programDir = platform::OwnExecutableDirectory();
    window.emplace(loop, options);
    window->SetLogWindow(&log);
    window->App().SetController(&controller);
    window->SetMessageHandler([this](const std::string& text) { messages += text + "\n"; });
    window->SetOnEnded([this](int code) { endCode = code; });
    loop.SetMessageFilter([this](MSG& message) { return window->PreviewMessage(message); });
    // The country list, from the account service.
    window->App().Start();
    ASSERT_TRUE(Until([&] { return !window->App().Starting(); })) << messages;
  }
  void TearDown() override {
    window->App().SetController(nullptr);
    window.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick");
    CoUninitialize();
  }

  bool Until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return loop.processUntil(done, timeout);
  }
  void LogIn() {
    window->App().LogIn("demo", "secret");
    ASSERT_TRUE(Until([&] { return window->App().LoggedIn(); })) << messages;
  }
  void Tray(UINT mouseMessage) { SendMessageW(window->Handle(), kTrayMessage, 1, mouseMessage); }
  void Connected() {
    window->App().ToggleConnection();
    ASSERT_TRUE(Until([&] { return !controller.connects.empty(); })) << messages;
    controller.ReportConnected();
  }

  Win32MainLoop loop;
  LogWindow log;
  test::FakeController controller;  // outlives the window, which holds it
  std::optional<MainWindow> window;
  std::string messages;
  std::optional<int> endCode;
};

TEST_F(ViewTest, TraySingleClickTogglesAfterTheDoubleClickTimeAndDoubleClickOpens) {
  // Logged out, a click does nothing.
  Tray(WM_LBUTTONDOWN);
  loop.processUntil([] { return false; }, std::chrono::milliseconds(GetDoubleClickTime() + 300));
  EXPECT_TRUE(controller.connects.empty());

  LogIn();
  // A double click opens the hidden window and drops the pending single click.
  ShowWindow(window->Handle(), SW_HIDE);
  Tray(WM_LBUTTONDOWN);
  Tray(WM_LBUTTONDBLCLK);
  EXPECT_TRUE(IsWindowVisible(window->Handle()));
  loop.processUntil([] { return false; }, std::chrono::milliseconds(GetDoubleClickTime() + 300));
  EXPECT_TRUE(controller.connects.empty());

  // A single click connects, once the double-click time has passed.
  Tray(WM_LBUTTONDOWN);
  EXPECT_TRUE(controller.connects.empty())
      << "a single click acted before a double click could come";
  ASSERT_TRUE(Until([&] { return controller.connects.size() == 1; })) << messages;
  EXPECT_EQ(window->TrayIconFile(), "yellow.ico");
  controller.ReportConnected();
  EXPECT_EQ(window->TrayIconFile(), "green.ico");
  EXPECT_EQ(window->PictureFile(), "connected.png");

  // And a second one disconnects.
  Tray(WM_LBUTTONDOWN);
  ASSERT_TRUE(Until([&] { return controller.disconnects == 1; }));
  controller.ReportDisconnected();
  EXPECT_EQ(window->TrayIconFile(), "red.ico");
  EXPECT_EQ(window->PictureFile(), "disconnected.png");
}

TEST_F(ViewTest, ExitWaitsForTheTunnelToGoDown) {
  struct Case {
    const char* name;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  const Case cases[] = {
      {"close request 5473", WM_CLOSE, kExitCloseArgument, 0},
      {"tray menu Exit", WM_COMMAND, MAKEWPARAM(kMenuExit, 0), 0},
      {"the user's session ends", WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    controller.connects.clear();
    controller.disconnects = 0;
    endCode.reset();
    LogIn();
    Connected();
    SendMessageW(window->Handle(), c.message, c.wparam, c.lparam);
    EXPECT_FALSE(endCode.has_value()) << "ended before the tunnel was down";
    EXPECT_EQ(controller.disconnects, 1);
    controller.ReportDisconnected();
    ASSERT_TRUE(endCode.has_value());
    EXPECT_EQ(*endCode, 0);
  }
}

TEST_F(ViewTest, CloseWithoutTheExitArgumentKeepsTheProgramAndTheTunnel) {
  LogIn();
  Connected();
  window->OpenWindow();
  SendMessageW(window->Handle(), WM_CLOSE, 0, 0);
  EXPECT_TRUE(!IsWindowVisible(window->Handle()) || IsIconic(window->Handle()));
  EXPECT_FALSE(endCode.has_value());
  EXPECT_EQ(controller.disconnects, 0);
  EXPECT_EQ(window->TrayIconFile(), "green.ico");
}

TEST_F(ViewTest, OnlyControlShiftAltF12OpensTheLogWindow) {
  struct Case {
    const char* name;
    bool shift, control, alt, windows;
    bool opens;
  };
  const Case cases[] = {
      {"Ctrl+Shift+Alt+F12", true, true, true, false, true},
      {"Ctrl+Alt+F12", false, true, true, false, false},
      {"Shift+Alt+F12", true, false, true, false, false},
      {"Ctrl+Shift+F12", true, true, false, false, false},
      {"Win+Ctrl+Shift+Alt+F12", true, true, true, true, false},
  };
  window->OpenWindow();
  HWND box = window->Control(kUserNameBox);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShowWindow(log.Handle(), SW_HIDE);
    BYTE keys[256] = {};
    keys[VK_SHIFT] = c.shift ? 0x80 : 0;
    keys[VK_CONTROL] = c.control ? 0x80 : 0;
    keys[VK_MENU] = c.alt ? 0x80 : 0;
    keys[VK_LWIN] = c.windows ? 0x80 : 0;
    SetKeyboardState(keys);
    // Alt makes it a system key.
    PostMessageW(box, c.alt ? WM_SYSKEYDOWN : WM_KEYDOWN, VK_F12, 1);
    loop.processPending();
    EXPECT_EQ(IsWindowVisible(log.Handle()) != FALSE, c.opens);
  }
  BYTE none[256] = {};
  SetKeyboardState(none);
}

TEST_F(ViewTest, MovingToAMonitorOfAnotherScaleScalesEveryPlace) {
  LogIn();
  auto size = [](HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    return SIZE{r.right - r.left, r.bottom - r.top};
  };
  // 200 % would make the window taller than Wine's 768-pixel screen, which clamps it.
  for (UINT dpi : {144u, 120u, 96u}) {
    SCOPED_TRACE(dpi);
    auto scaled = [dpi](int value) { return MulDiv(value, static_cast<int>(dpi), 96); };
    // What Windows sends when the window reaches a monitor of that DPI, with the frame it
    // proposes (the same client area, scaled). The frame's own border and caption are the
    // ones this display really has, since only the message is made up here.
    RECT frame{0, 0, scaled(341), scaled(414)};
    AdjustWindowRectExForDpi(&frame, GetWindowLongW(window->Handle(), GWL_STYLE), FALSE,
                             GetWindowLongW(window->Handle(), GWL_EXSTYLE),
                             GetDpiForWindow(window->Handle()));
    OffsetRect(&frame, 100 - frame.left, 100 - frame.top);
    SendMessageW(window->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&frame));
    RECT client;
    GetClientRect(window->Handle(), &client);
    EXPECT_EQ(client.right, scaled(341));
    EXPECT_EQ(client.bottom, scaled(414));
    const SIZE picture = size(window->Control(kStatusPicture));
    EXPECT_EQ(picture.cx, scaled(178));
    EXPECT_EQ(picture.cy, scaled(182));
    const SIZE logOut = size(window->Control(kLogOutButton));
    EXPECT_EQ(logOut.cx, scaled(75));
    EXPECT_EQ(logOut.cy, scaled(25));
    // The picture is decoded again at the size it is drawn, and still shown.
    EXPECT_EQ(window->PictureFile(), "disconnected.png");
  }
}

// One item of a menu as it is shown: its text, and whether it is checked and greyed.
struct MenuItem {
  std::wstring text;
  bool checked = false;
  bool greyed = false;
  bool operator==(const MenuItem&) const = default;
};

std::ostream& operator<<(std::ostream& out, const MenuItem& item) {
  return out << "{'" << platform::win32::Narrow(item.text) << "', checked " << item.checked
             << ", greyed " << item.greyed << "}";
}

// The item at a position: ids and texts as the menu holds them.
std::pair<UINT, MenuItem> ItemAt(HMENU menu, int position) {
  wchar_t text[512] = {};
  GetMenuStringW(menu, static_cast<UINT>(position), text, 512, MF_BYPOSITION);
  const UINT state = GetMenuState(menu, static_cast<UINT>(position), MF_BYPOSITION);
  return {GetMenuItemID(menu, position),
          {text, (state & MF_CHECKED) != 0, (state & (MF_GRAYED | MF_DISABLED)) != 0}};
}

// The protection settings' items and the note under them, in menu order.
std::vector<MenuItem> SettingsItems(HMENU menu) {
  std::vector<MenuItem> items;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) {
    const auto [id, item] = ItemAt(menu, i);
    if (id == kMenuLockdown || id == kMenuLocalNetwork || id == kMenuSettingsNote)
      items.push_back(item);
  }
  return items;
}

const std::wstring kLockdown = L"Block all traffic when the VPN is not connected";
const std::wstring kLocalNetwork = L"Allow local network";

// Without a service, both menus show the two items greyed with the reason as a greyed line
// under them; a click on an item goes to the logic, which says the change was not made.
TEST_F(ViewTest, SettingsItemsAreGreyedWithTheReasonWhenNoServiceAnswers) {
  ASSERT_TRUE(Until([&] { return window->App().Idle(); }));
  const std::string note = window->App().Shown().settingsNote;
  EXPECT_EQ(note.rfind("The service's settings cannot be read: cannot connect to the service", 0),
            0u)
      << note;
  for (HMENU menu : {window->TrayMenu(), window->WindowMenu()}) {
    EXPECT_EQ(SettingsItems(menu), (std::vector<MenuItem>{{kLockdown, false, true},
                                                          {kLocalNetwork, false, true},
                                                          {Widen(note), false, true}}));
  }
  // The tray menu keeps its own items around them.
  const HMENU tray = window->TrayMenu();
  EXPECT_EQ(ItemAt(tray, 0).first, kMenuOpen);
  EXPECT_EQ(ItemAt(tray, 1).first, kMenuConnect);
  EXPECT_EQ(ItemAt(tray, GetMenuItemCount(tray) - 1).first, kMenuExit);

  // Sent straight to the window, as a greyed item takes no click.
  SendMessageW(window->Handle(), WM_COMMAND, MAKEWPARAM(kMenuLockdown, 0), 0);
  ASSERT_TRUE(Until([&] { return window->App().Idle(); }));
  const std::string after = window->App().Shown().settingsNote;
  EXPECT_EQ(after.rfind("The setting was not changed: cannot connect to the service", 0), 0u)
      << after;
  EXPECT_EQ(SettingsItems(window->WindowMenu()).back(), (MenuItem{Widen(after), false, true}));
}

// The items show what the logic says: checked, enabled, and the note only while there is one.
TEST_F(ViewTest, SettingsItemsShowTheirCheckAndStateAndTheNoteOnlyWhenThereIsOne) {
  ASSERT_TRUE(Until([&] { return window->App().Idle(); }));
  app::Display d = window->App().Shown();
  struct Case {
    bool lockdown, lockdownEnabled, local, localEnabled;
    std::string note;
  };
  const Case cases[] = {
      {true, true, false, true, ""},
      {false, true, true, true, ""},
      {false, false, false, false, "Why & how"},
      {true, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    d.lockdown.checked = c.lockdown;
    d.lockdown.enabled = c.lockdownEnabled;
    d.localNetwork.checked = c.local;
    d.localNetwork.enabled = c.localEnabled;
    d.settingsNote = c.note;
    window->Show(d);
    std::vector<MenuItem> expected{{kLockdown, c.lockdown, !c.lockdownEnabled},
                                   {kLocalNetwork, c.local, !c.localEnabled}};
    // A menu shows "&&" as one '&'.
    if (!c.note.empty()) expected.push_back({L"Why && how", false, true});
    for (HMENU menu : {window->TrayMenu(), window->WindowMenu()})
      EXPECT_EQ(SettingsItems(menu), expected);
  }
}

TEST_F(ViewTest, LogWindowKeepsEveryLineAndFollowsTheEnd) {
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) window->AddLog("line " + std::to_string(i));
  loop.processPending();
  ASSERT_EQ(log.LineCount(), static_cast<std::size_t>(kLines) + 1);
  EXPECT_EQ(log.Line(0), L"Memo1");
  EXPECT_EQ(log.Line(kLines), L"line 99999");
  EXPECT_EQ(SendMessageW(log.List(), LB_GETCOUNT, 0, 0), kLines + 1);
  log.Open();
  const auto top = SendMessageW(log.List(), LB_GETTOPINDEX, 0, 0);
  EXPECT_GT(top, kLines - 100) << "the last lines are in view";

  // A reader who scrolled up keeps their place while lines come in.
  SendMessageW(log.List(), LB_SETTOPINDEX, 10, 0);
  window->AddLog("one more");
  loop.processPending();
  EXPECT_EQ(SendMessageW(log.List(), LB_GETTOPINDEX, 0, 0), 10);

  // Closing only hides it; the lines stay, and lines that come meanwhile are there.
  SendMessageW(log.Handle(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(log.Handle()));
  window->AddLog("while hidden");
  loop.processPending();
  log.Open();
  EXPECT_TRUE(IsWindowVisible(log.Handle()));
  ASSERT_EQ(log.LineCount(), static_cast<std::size_t>(kLines) + 3);
  EXPECT_EQ(log.Line(kLines + 2), L"while hidden");
  EXPECT_EQ(SendMessageW(log.List(), LB_GETCOUNT, 0, 0), kLines + 3);
}

}  // namespace
}  // namespace tarnwick::win32ui
