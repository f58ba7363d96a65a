// Puts the real main window into each of its main states, without a network or a tunnel,
// and saves a picture of each: the windows are the product's, the account service is the
// scriptable one on loopback, and a stand-in controller reports progress.
//   ui_screenshots OUTPUT_DIR
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "client/ui/splash_window.h"
#include "tests/integration/service/service_harness.h"
#include "tests/integration/ui/account_service.h"
#include "tests/unit/ui/ui_test_support.h"

namespace {

using namespace tarnwick;

// Set once by Run and used by every Save.
QString outDir;

// The predicate never holds, so this just serves events for 150 ms, letting layout and painting
// catch up before a grab.
void Settle() {
  test::ProcessUntil([] { return false; }, 150);
}

// Grabs the widget's rendering into a PNG under outDir and prints its path. A write that fails
// ends the whole program with status 1.
void Save(QWidget& widget, const char* name) {
  Settle();
  const QString path = QDir(outDir).filePath(name);
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "ui_screenshots: cannot write %s\n", qPrintable(path));
    std::exit(1);
  }
  std::printf("%s\n", qPrintable(path));
}

// sendEvent delivers the press and then the release at once. Run relies on this click to make the
// window ask the controller to connect.
void ClickPicture(ui::MainWindow& window) {
  const QPointF at(89, 91);
  QMouseEvent press(QEvent::MouseButtonPress, at, at, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, at, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(window.statusPicture, &press);
  QApplication::sendEvent(window.statusPicture, &release);
}

// A clock that stands where the test puts it.
std::chrono::steady_clock::time_point now{};

}  // namespace

// The tray menu as it opens, once the service has answered.
void SaveMenu(ui::MainWindow& window, const char* name) {
  window.trayMenu->popup(window.mapToGlobal(QPoint(40, 40)));
  // Waits up to 30 s for the application to go idle, that is, for the service's answer to the
  // menu's opening.
  test::ProcessUntil([&] { return window.App().Idle(); }, 30000);
  Save(*window.trayMenu, name);
  window.trayMenu->hide();
}

// The protection settings' items: as a copy of the real service answers them (the lockdown
// switched on with a click), and greyed with the reason once no service answers.
void SaveSettingsMenus(ui::MainWindow& window) {
  // The service is held by pointer so it can be destroyed before the no-service picture.
  std::unique_ptr<test::ServiceHarness> service;
  try {
    service = std::make_unique<test::ServiceHarness>("");
    // The pipe directory is set before the service starts and before the settings are read, so the
    // client finds this service.
    setenv("TARNWICK_PIPE_DIR", service->pipeDir().c_str(), 1);
    service->start();
    window.App().ReadServiceSettings();
    test::ProcessUntil([&] { return window.App().Idle(); }, 30000);
    window.lockdownAction->trigger();
    test::ProcessUntil([&] { return window.App().Idle(); }, 30000);
    SaveMenu(window, "11-settings-menu.png");
  } catch (const std::exception& e) {
    // If the service cannot start, only the settings-menu picture is skipped. The no-service one
    // below is still made.
    std::fprintf(stderr, "ui_screenshots: no service to answer the settings: %s\n", e.what());
  }
  service.reset();
  test::TempDir nowhere;
  // An empty temporary directory, so no service answers there.
  setenv("TARNWICK_PIPE_DIR", nowhere.path().c_str(), 1);
  SaveMenu(window, "12-settings-menu-no-service.png");
  unsetenv("TARNWICK_PIPE_DIR");
}

// The application object is made before the argument check. A wrong argument count returns 2.
int Run(int argc, char** argv) {
  QApplication& app = test::App();
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_screenshots OUTPUT_DIR\n");
    return 2;
  }
  outDir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(outDir);
  QApplication::setApplicationDisplayName("Tarnwick");
  QFile style(":/styles/Untitled.qss");
  // The stylesheet is applied only if the resource opens; otherwise the default style is pictured.
  if (style.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(style.readAll()));

  test::AccountService service;
  service.SetPlan(
      {{"GetOVPN", {test::Answer(200, "http://127.0.0.1:9/profile.ovpn")}},
       {"GetVPNServers",
        {test::Answer(200, R"([{"code":"de","name":"Germany"},{"code":"us","name":"United States"},
                              {"code":"se","name":"Sweden"},{"code":"jp","name":"Japan"}])")}}});
  // Set before the window is built, so the client asks the scripted loopback service for the
  // profile and the four countries.
  setenv("TARNWICK_ACCOUNT_URL", service.BaseUrl().c_str(), 1);

  ui::SplashWindow splash(QCoreApplication::applicationDirPath());
  splash.show();
  Save(splash, "0-splash.png");
  splash.hide();

  test::TempDir settings;
  ui::QtMainLoop loop;
  ui::LogWindow log;
  app::ClientOptions options;
  options.settingsFile = settings.file("Tarnwick.conf");
  // Returns the file-level now, which only this program moves, so elapsed times in the pictures
  // are fixed.
  options.clock = [] { return now; };
  test::FakeController controller;  // outlives the window, which holds it
  ui::MainWindow window(loop, options);
  window.App().SetController(&controller);
  window.SetLogWindow(&log);
  window.SetMessageHandler([](const QString& text) {
    std::fprintf(stderr, "ui_screenshots: message: %s\n", qPrintable(text));
  });
  window.App().Start();
  test::ProcessUntil([&] { return !window.App().Starting(); });
  window.show();
  Save(window, "1-login.png");

  window.loginFrame->userNameBox->setText("demo");
  window.loginFrame->passwordBox->setText("secret");
  Save(window, "2-login-filled.png");
  // Emitting returnPressed submits the form as pressing Enter in the password box would.
  window.loginFrame->passwordBox->returnPressed();
  test::ProcessUntil([&] { return window.App().LoggedIn(); });
  Save(window, "3-disconnected.png");

  ClickPicture(window);
  test::ProcessUntil([&] { return !controller.connects.empty(); });
  Save(window, "4-connecting.png");

  controller.ReportConnected();
  // Moves the clock on by 1·3600 + 23·60 + 45 = 5025 seconds, then ticks the timer so the window
  // reads the new time.
  now += std::chrono::seconds(1 * 3600 + 23 * 60 + 45);
  window.App().TimerTick();
  Save(window, "5-connected.png");

  window.countryList->showPopup();
  Settle();
  // The popup list lives in its own top-level window, which is grabbed instead of the combo box.
  // It is skipped if there is none.
  if (QWidget* popup = window.countryList->view()->window()) {
    Save(*popup, "6-country-list.png");
  }
  window.countryList->hidePopup();

  log.AddLog("Thread started.");
  log.AddLog("2026-12-16 06:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu");
  log.AddLog("2026-12-16 06:00:01 Initialization Sequence Completed");
  log.show();
  Save(log, "7-log-window.png");
  log.hide();

  // Failed connects, each fed the lines the real runner, service and OpenVPN gave.
  struct Failed {
    const char* file;
    std::vector<std::string> lines;
  };
  const Failed failures[] = {
      {"8-failed-service-not-running.png",
       {"Thread started.",
        "cannot connect to the service at /run/tarnwick/TarnwickOvpnPipe: No such file or "
        "directory",
        " OpenVPN Thread exit"}},
      {"9-failed-profile-refused.png",
       {"tarnwicksvc: profile refused: line 31: \"management\" is not allowed: the service "
        "manages OpenVPN itself",
        "#END#"}},
      {"10-failed-certificate.png",
       {"2026-12-16 13:35:07 TLS: Initial packet from [AF_INET]127.0.0.1:11987, sid=4dac56e9 "
        "60e62b29",
        "2026-12-16 13:36:07 TLS Error: TLS key negotiation failed to occur within 60 seconds "
        "(check your network connectivity)",
        "2026-12-16 13:36:07 TLS Error: TLS handshake failed"}},
  };
  // Each round first reports a disconnect so the click starts a fresh connect. The round waits
  // until Connecting before feeding the failure lines.
  for (const Failed& f : failures) {
    controller.ReportDisconnected();
    ClickPicture(window);
    test::ProcessUntil(
        [&] { return window.App().ConnectStatus() == engine::TConnectStatus::Connecting; });
    controller.ReportFailed(f.lines);
    Save(window, f.file);
  }
  // Leaves the window disconnected before the settings menus are pictured.
  controller.ReportDisconnected();
  SaveSettingsMenus(window);
  return 0;
}

int main(int argc, char** argv) {
  // The application object is destroyed before main returns; a Save that fails exits without this.
  const int status = Run(argc, argv);
  test::DestroyApp();
  return status;
}
