// Puts the real Windows main window into each of its main states, without a tunnel, and saves
// a picture of each: the windows are the product's, the account service is the scriptable one
// on loopback (TARNWICK_ACCOUNT_URL, set by tools/screenshots-windows.sh), and a stand-in
// controller reports progress, as tools/screenshots.sh does on Linux. The settings menu's
// picture shows what the service in the prefix answers (tools/screenshots-windows.sh starts
// the real one).
//   win32_view_screenshots OUTPUT_DIR
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/win32/log_window.h"
#include "client/win32/main_window.h"
#include "client/win32/splash_window.h"
#include "client/win32/win32_main_loop.h"
#include "platform/process.h"
#include "platform/win32/wide_text.h"
#include "tests/integration/win32_view/window_capture.h"
#include "tests/unit/app/fake_controller.h"

namespace {

using namespace tarnwick;

std::wstring outDir;
win32ui::Win32MainLoop* theLoop = nullptr;
// A clock that stands where the program puts it.
std::chrono::steady_clock::time_point now{};

void Settle() {
  theLoop->processUntil([] { return false; }, std::chrono::milliseconds(400));
}

void Save(HWND window, const wchar_t* name) {
  Settle();
  const std::wstring path = outDir + L"\\" + name;
  if (!test::SaveWindowPng(window, path)) {
    std::fprintf(stderr, "win32_view_screenshots: cannot write %ls\n", path.c_str());
    std::exit(1);
  }
  std::printf("%ls\n", path.c_str());
  std::fflush(stdout);
}

void Wait(const std::function<bool()>& done) {
  if (!theLoop->processUntil(done, std::chrono::seconds(20))) {
    std::fprintf(stderr, "win32_view_screenshots: a state did not come\n");
    std::exit(1);
  }
}

void Click(win32ui::MainWindow& window, int id, int code) {
  SendMessageW(window.Handle(), WM_COMMAND, MAKEWPARAM(id, code),
               reinterpret_cast<LPARAM>(window.Control(id)));
}

// The window's context menu is open while its own modal loop runs: a timer of that loop takes
// its picture and closes it.
std::wstring menuPicture;
bool menuSaved = false;

void CALLBACK SaveOpenMenu(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  // The window class of every open popup menu.
  HWND menu = FindWindowW(L"#32768", nullptr);
  menuSaved = menu && test::SaveWindowPng(menu, menuPicture);
  if (menuSaved) std::printf("%ls\n", menuPicture.c_str());
  EndMenu();
}

// The protection settings' items in the window's menu (a right click on the window), as the
// service in the prefix answers them, or greyed with the reason when none runs.
void SaveSettingsMenu(win32ui::MainWindow& window) {
  window.App().ReadServiceSettings();
  Wait([&] { return window.App().Idle(); });
  menuPicture = outDir + L"\\11-settings-menu.png";
  SetTimer(nullptr, 0, 800, SaveOpenMenu);
  POINT at{60, 60};
  ClientToScreen(window.Handle(), &at);
  SendMessageW(window.Handle(), WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window.Handle()),
               MAKELPARAM(at.x, at.y));
  if (!menuSaved) {
    std::fprintf(stderr, "win32_view_screenshots: cannot write %ls\n", menuPicture.c_str());
    std::exit(1);
  }
  std::fflush(stdout);
}

int Run(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: win32_view_screenshots OUTPUT_DIR\n");
    return 2;
  }
  outDir = argv[1];
  CreateDirectoryW(outDir.c_str(), nullptr);
  win32ui::Win32MainLoop loop;
  theLoop = &loop;
  const std::string programDir = platform::OwnExecutableDirectory();
  {
    win32ui::SplashWindow splash(platform::win32::Widen(programDir));
    Save(splash.Handle(), L"0-splash.png");
  }

  app::ClientOptions options;
  options.programDir = programDir;
  options.clock = [] { return now; };
  test::FakeController controller;  // outlives the window, which holds it
  win32ui::MainWindow window(loop, options);
  win32ui::LogWindow log;
  window.SetLogWindow(&log);
  window.App().SetController(&controller);
  window.SetMessageHandler([](const std::string& text) {
    std::fprintf(stderr, "win32_view_screenshots: message: %s\n", text.c_str());
  });
  loop.SetMessageFilter([&](MSG& message) { return window.PreviewMessage(message); });
  window.App().Start();
  Wait([&] { return !window.App().Starting(); });
  window.OpenWindow();
  Save(window.Handle(), L"1-login.png");

  SetWindowTextW(window.Control(win32ui::kUserNameBox), L"demo");
  SetWindowTextW(window.Control(win32ui::kPasswordBox), L"secret");
  Save(window.Handle(), L"2-login-filled.png");
  Click(window, win32ui::kLogInButton, BN_CLICKED);
  Wait([&] { return window.App().LoggedIn(); });
  Save(window.Handle(), L"3-disconnected.png");

  Click(window, win32ui::kStatusPicture, STN_CLICKED);
  Wait([&] { return !controller.connects.empty(); });
  Save(window.Handle(), L"4-connecting.png");

  controller.ReportConnected();
  now += std::chrono::seconds(1 * 3600 + 23 * 60 + 45);
  window.App().TimerTick();
  Save(window.Handle(), L"5-connected.png");

  HWND countries = window.Control(win32ui::kCountryList);
  SendMessageW(countries, CB_SHOWDROPDOWN, TRUE, 0);
  COMBOBOXINFO info{};
  info.cbSize = sizeof(info);
  if (GetComboBoxInfo(countries, &info) && info.hwndList)
    Save(info.hwndList, L"6-country-list.png");
  SendMessageW(countries, CB_SHOWDROPDOWN, FALSE, 0);

  log.AddLog("Thread started.");
  log.AddLog("2026-12-16 06:00:00 OpenVPN 2.6.3 x86_64-w64-mingw32");
  log.AddLog("2026-12-16 06:00:01 Initialization Sequence Completed");
  log.Open();
  Save(log.Handle(), L"7-log-window.png");
  ShowWindow(log.Handle(), SW_HIDE);
  window.OpenWindow();

  // Failed connects, each fed the lines the real runner, service and OpenVPN gave.
  struct Failed {
    const wchar_t* file;
    std::vector<std::string> lines;
  };
  const Failed failures[] = {
      {L"8-failed-service-not-running.png",
       {"Thread started.",
        "cannot connect to the service at \\\\.\\pipe\\TarnwickOvpnPipe: The system cannot find "
        "the file specified.",
        " OpenVPN Thread exit"}},
      {L"9-failed-profile-refused.png",
       {"tarnwicksvc: profile refused: line 31: \"management\" is not allowed: the service "
        "manages OpenVPN itself",
        "#END#"}},
      {L"10-failed-certificate.png",
       {"2026-12-16 13:35:07 TLS: Initial packet from [AF_INET]127.0.0.1:11987, sid=4dac56e9 "
        "60e62b29",
        "2026-12-16 13:36:07 TLS Error: TLS key negotiation failed to occur within 60 seconds "
        "(check your network connectivity)",
        "2026-12-16 13:36:07 TLS Error: TLS handshake failed"}},
  };
  for (const Failed& f : failures) {
    controller.ReportDisconnected();
    Click(window, win32ui::kStatusPicture, STN_CLICKED);
    Wait([&] { return window.App().ConnectStatus() == engine::TConnectStatus::Connecting; });
    controller.ReportFailed(f.lines);
    Save(window.Handle(), f.file);
  }
  controller.ReportDisconnected();
  SaveSettingsMenu(window);
  window.App().SetController(nullptr);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  const int status = Run(argc, argv);
  CoUninitialize();
  return status;
}
