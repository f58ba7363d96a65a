// tarnwickvpn.exe: one client per Windows logon, a splash while it starts, then the main
// window, the log window and the connection controller, in that order.
#include <windows.h>
// After windows.h, which they need.
#include <commctrl.h>
#include <objbase.h>

#include <chrono>
#include <memory>

#include "client/engine/controller.h"
#include "client/win32/log_window.h"
#include "client/win32/main_window.h"
#include "client/win32/splash_window.h"
#include "client/win32/win32_main_loop.h"
#include "platform/instance_mutex.h"
#include "platform/process.h"
#include "platform/win32/wide_text.h"

namespace {

using namespace tarnwick;

constexpr auto kSplashPause = std::chrono::milliseconds(1000);

// The time separator of the user's locale (':' in most).
char LocaleTimeSeparator() {
  wchar_t separator[8] = {};
  if (GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_STIME, separator, 8) > 0 &&
      separator[0] > 0 && separator[0] < 128 && separator[1] == 0)
    return static_cast<char>(separator[0]);
  return ':';
}

// A second start: the running client's window comes to the front (a minimised one is restored;
// one hidden in the tray stays hidden), and this process ends without a window of its own.
void FrontRunningClient() {
  platform::BringWindowToFront(platform::win32::Narrow(win32ui::kMainWindowClass),
                               platform::OwnExecutablePath());
}

int RunClient() {
  win32ui::Win32MainLoop loop;
  const std::string programDir = platform::OwnExecutableDirectory();
  auto splash = std::make_unique<win32ui::SplashWindow>(platform::win32::Widen(programDir));
  loop.processUntil([] { return false; }, kSplashPause);

  app::ClientOptions options;
  options.programDir = programDir;
  options.timeSeparator = LocaleTimeSeparator();
  win32ui::MainWindow mainWindow(loop, options);
  bool ended = false;
  int exitCode = 0;
  mainWindow.SetOnEnded([&](int code) {
    ended = true;
    exitCode = code;
    loop.Quit(code);
  });
  loop.SetMessageFilter([&](MSG& message) { return mainWindow.PreviewMessage(message); });
  win32ui::LogWindow logWindow;
  mainWindow.SetLogWindow(&logWindow);
  engine::ConnectionController controller(loop, programDir, &logWindow, {}, options.http);
  mainWindow.App().SetController(&controller);

  // The stored login and the country list are asked for while the splash stays on screen
  // (and keeps painting), so the window first shows in its right layout.
  mainWindow.App().Start();
  while (mainWindow.App().Starting() && !ended)
    loop.processUntil([&] { return !mainWindow.App().Starting() || ended; },
                      std::chrono::seconds(1));
  splash.reset();
  if (!ended) {
    mainWindow.OpenWindow();
    exitCode = loop.Run();
  }
  // The controller goes first: detach the logic from it, and run no more posted steps.
  mainWindow.App().SetController(nullptr);
  loop.close();
  return exitCode;
}

}  // namespace

int main() {
  platform::InstanceMutex instance("tarnwick@@");
  if (!instance.IsFirst()) {
    FrontRunningClient();
    return 0;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  const int code = RunClient();
  CoUninitialize();
  return code;
}
