// The real tarnwickvpn.exe under Wine, seen from outside as another program (or the user)
// sees it: its main window by class, its controls, a login through them, a second start, and
// the close requests. The account service is the scriptable one on 127.0.0.1
// (with_account_service.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kMainClass[] = L"TfrmMain";
constexpr WPARAM kExitClose = 5473;
// Control ids of the main window and its login frame.
constexpr int kLogOutButton = 101;
constexpr int kLoggedInAs = 102;
constexpr int kStatusPicture = 107;
constexpr int kLoginFrame = 109;
constexpr int kCountryList = 110;
constexpr int kUserNameBox = 111;
constexpr int kPasswordBox = 112;
constexpr int kLogInButton = IDOK;
constexpr int kRegisterLink = 120;

std::wstring ProgramPath() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"tarnwickvpn.exe";
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

std::wstring TextOf(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

// The main windows (class TfrmMain) of one process, or of every process.
std::vector<HWND> MainWindows(DWORD pid = 0) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (ClassOf(window) == kMainClass && (s->pid == 0 || owner == s->pid))
          s->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// One start of the client. Ends it on the way out if a test has not.
class Client {
 public:
  Client() {
    std::wstring command = L"\"" + ProgramPath() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process_)) {
      ADD_FAILURE() << "cannot start tarnwickvpn.exe: " << GetLastError();
    }
  }
  ~Client() {
    if (!process_.hProcess) return;
    if (Running()) {
      for (HWND window : MainWindows(process_.dwProcessId))
        PostMessageW(window, WM_CLOSE, kExitClose, 0);
      if (!Ended(10s)) TerminateProcess(process_.hProcess, 99);
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  bool Ended(std::chrono::milliseconds timeout) const {
    return WaitForSingleObject(process_.hProcess, static_cast<DWORD>(timeout.count())) ==
           WAIT_OBJECT_0;
  }
  DWORD ExitCode() const {
    DWORD code = 99;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }
  // Its main window once it is on screen (after the splash and the country list).
  HWND Window() const {
    HWND found = nullptr;
    WaitFor([&] {
      for (HWND window : MainWindows(process_.dwProcessId))
        if (IsWindowVisible(window)) found = window;
      return found != nullptr || !Running();
    });
    return found;
  }

 private:
  PROCESS_INFORMATION process_{};
};

HWND Child(HWND window, int id) {
  if (HWND direct = GetDlgItem(window, id)) return direct;
  return GetDlgItem(GetDlgItem(window, kLoginFrame), id);
}

std::string AccountRequests() {
  const char* dir = std::getenv("TARNWICK_TEST_ACCOUNT_DIR");
  if (!dir) return {};
  std::ifstream log(std::string(dir) + "/requests.jsonl");
  std::stringstream text;
  text << log.rdbuf();
  return text.str();
}

class ClientWindowTest : public ::testing::Test {
 protected:
  // No stored login: the client opens with the login frame.
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick"); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"SOFTWARE\\Tarnwick"); }
};

TEST_F(ClientWindowTest, MainWindowHasItsClassControlsAndLayout) {
  Client client;
  HWND window = client.Window();
  ASSERT_NE(window, nullptr) << "no main window; exit code " << client.ExitCode();
  EXPECT_EQ(TextOf(window), L"Tarnwick");
  RECT area;
  GetClientRect(window, &area);
  const int dpi = static_cast<int>(GetDpiForWindow(window));
  EXPECT_EQ(area.right, MulDiv(341, dpi, 96));
  EXPECT_EQ(area.bottom, MulDiv(414, dpi, 96));
  const LONG style = GetWindowLongW(window, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX) << "the window has a fixed size";
  EXPECT_FALSE(style & WS_THICKFRAME) << "the window has a fixed size";

  // The login layout: what it shows, and the status controls waiting hidden.
  struct Expected {
    int id;
    const wchar_t* windowClass;
    const wchar_t* text;  // null: not compared
    bool visible;
  };
  const Expected controls[] = {
      {kLoginFrame, L"TFrame1", nullptr, true},
      {kUserNameBox, L"Edit", L"", true},
      {kPasswordBox, L"Edit", L"", true},
      {kLogInButton, L"Button", L"Log In", true},
      {kRegisterLink, L"Static", L"Register new account", true},
      {kLogOutButton, L"Button", L"Log Out", false},
      {kLoggedInAs, L"Static", nullptr, false},
      {kStatusPicture, L"Static", nullptr, false},
      {kCountryList, L"ComboBox", nullptr, false},
  };
  for (const Expected& c : controls) {
    SCOPED_TRACE(c.id);
    HWND control = Child(window, c.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassOf(control), c.windowClass);
    if (c.text) {
      EXPECT_EQ(TextOf(control), c.text);
    }
    EXPECT_EQ(IsWindowVisible(control) != FALSE, c.visible);
  }
  EXPECT_TRUE(GetWindowLongW(Child(window, kPasswordBox), GWL_STYLE) & ES_PASSWORD);
  // The countries the account service lists, in its order.
  HWND countries = Child(window, kCountryList);
  ASSERT_EQ(SendMessageW(countries, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(countries, CB_GETCURSEL, 0, 0), 0);
  EXPECT_NE(AccountRequests().find("GetVPNServers"), std::string::npos);
}

TEST_F(ClientWindowTest, SplashStaysAtLeastASecondAndGoesBeforeTheWindowShows) {
  using Clock = std::chrono::steady_clock;
  auto splashShown = [] {
    HWND splash = FindWindowW(L"TfrmSplash", nullptr);
    return splash && IsWindowVisible(splash);
  };
  Clock::time_point notYet = Clock::now();
  Client client;
  // The last look before the splash was up, and the first look after it had gone: the time
  // between them cannot be shorter than the splash really stayed.
  ASSERT_TRUE(WaitFor([&] {
    if (splashShown()) return true;
    notYet = Clock::now();
    return false;
  }));
  bool mainShownWithSplash = false;
  ASSERT_TRUE(WaitFor([&] {
    for (HWND window : MainWindows())
      if (IsWindowVisible(window) && splashShown()) mainShownWithSplash = true;
    return !splashShown();
  }));
  const auto stayed = Clock::now() - notYet;
  EXPECT_GE(stayed, 1000ms);
  EXPECT_FALSE(mainShownWithSplash) << "the main window showed while the splash was up";
  EXPECT_NE(client.Window(), nullptr);
}

TEST_F(ClientWindowTest, LoginThroughTheWindowShowsTheStatusLayout) {
  Client client;
  HWND window = client.Window();
  ASSERT_NE(window, nullptr) << "no main window; exit code " << client.ExitCode();
  SendMessageW(Child(window, kUserNameBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"demo"));
  SendMessageW(Child(window, kPasswordBox), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"secret"));
  SendMessageW(Child(window, kLogInButton), BM_CLICK, 0, 0);

  HWND loggedInAs = Child(window, kLoggedInAs);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(loggedInAs) != FALSE; }));
  EXPECT_EQ(TextOf(loggedInAs), L"You are logged in as demo");
  EXPECT_FALSE(IsWindowVisible(Child(window, kLoginFrame)));
  for (int id : {kStatusPicture, kCountryList, kLogOutButton})
    EXPECT_TRUE(IsWindowVisible(Child(window, id))) << id;
  const std::string requests = AccountRequests();
  EXPECT_NE(requests.find("GetOVPN"), std::string::npos) << requests;
  // The login is checked by asking for a profile of the country "US".
  EXPECT_NE(requests.find(R"("userName": "demo", "userPassword": "secret", "countryCode": "US")"),
            std::string::npos)
      << requests;

  // Log Out brings the login frame back, with empty boxes.
  SendMessageW(Child(window, kLogOutButton), BM_CLICK, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(Child(window, kLoginFrame)) != FALSE; }));
  EXPECT_FALSE(IsWindowVisible(loggedInAs));
  EXPECT_EQ(TextOf(Child(window, kUserNameBox)), L"");
  EXPECT_EQ(TextOf(Child(window, kPasswordBox)), L"");
}

TEST_F(ClientWindowTest, SecondStartFrontsTheFirstAndEndsWithoutAWindow) {
  Client first;
  HWND window = first.Window();
  ASSERT_NE(window, nullptr) << "no main window; exit code " << first.ExitCode();

  // Something else in front first.
  HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                               100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(other);
  {
    Client second;
    ASSERT_TRUE(second.Ended(20s));
    EXPECT_EQ(second.ExitCode(), 0u);
  }
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(MainWindows().size(), 1u) << "the second start made a window";
  EXPECT_EQ(GetForegroundWindow(), window);
  DestroyWindow(other);

  // A close hides the window in the tray (or, where the desktop has none, minimises it). A
  // second start leaves a window in the tray hidden, and restores a minimised one.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(window) || IsIconic(window); }));
  const bool minimised = IsIconic(window) != FALSE;
  {
    Client third;
    ASSERT_TRUE(third.Ended(20s));
    EXPECT_EQ(third.ExitCode(), 0u);
  }
  EXPECT_TRUE(first.Running());
  if (minimised) {
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(window); }));
    EXPECT_TRUE(IsWindowVisible(window));
  } else {
    EXPECT_FALSE(IsWindowVisible(window));
  }
}

TEST_F(ClientWindowTest, CloseHidesAndCloseWithTheExitArgumentEnds) {
  Client client;
  HWND window = client.Window();
  ASSERT_NE(window, nullptr) << "no main window; exit code " << client.ExitCode();

  // Any other argument: the window goes (to the tray, or minimised where there is no tray)
  // and the program keeps running.
  for (WPARAM argument : {WPARAM{0}, WPARAM{1}, kExitClose - 1}) {
    SCOPED_TRACE(argument);
    SendMessageW(window, WM_CLOSE, argument, 0);
    EXPECT_TRUE(!IsWindowVisible(window) || IsIconic(window));
    EXPECT_FALSE(client.Ended(500ms));
    ShowWindow(window, SW_RESTORE);
    ShowWindow(window, SW_SHOW);
  }

  PostMessageW(window, WM_CLOSE, kExitClose, 0);
  ASSERT_TRUE(client.Ended(20s));
  EXPECT_EQ(client.ExitCode(), 0u);
  EXPECT_TRUE(MainWindows().empty());
}

}  // namespace
