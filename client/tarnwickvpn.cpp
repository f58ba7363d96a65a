// tarnwickvpn: one client per user, a splash while it starts, then the main window, the log
// window and the connection controller, in that order.
#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <memory>

#include "client/engine/controller.h"
#include "client/ui/log_window.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "client/ui/single_instance.h"
#include "client/ui/splash_window.h"
#include "platform/http_client.h"

namespace {

using namespace tarnwick;

constexpr int kSplashPauseMs = 1000;

// Keeps the splash on screen, painted, for the pause.
void SplashPause() {
  QEventLoop pause;
  QTimer::singleShot(kSplashPauseMs, &pause, &QEventLoop::quit);
  pause.exec();
}

// The style sheet "Untitled", carried in the program.
void ApplyStyle(QApplication& app) {
  QFile style(":/styles/Untitled.qss");
  if (!style.open(QIODevice::ReadOnly | QIODevice::Text)) {
    QMessageBox::warning(nullptr, "Tarnwick", "Cannot load the style \"Untitled\".");
    return;
  }
  app.setStyleSheet(QString::fromUtf8(style.readAll()));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);

  ui::SingleInstance instance;
  if (!instance.Acquire()) {
    // Another client runs: ask it to the front and end, without any window of our own.
    instance.Send("front");
    return 0;
  }
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(QIcon(QCoreApplication::applicationDirPath() + "/tarnwick.png"));

  auto splash = std::make_unique<ui::SplashWindow>(QCoreApplication::applicationDirPath());
  splash->show();
  splash->repaint();
  QCoreApplication::processEvents();
  SplashPause();

  QApplication::setApplicationDisplayName("Tarnwick");
  ApplyStyle(app);

  ui::QtMainLoop loop;
  app::ClientOptions options;
  options.timeSeparator = ui::LocaleTimeSeparator();
  // The account request and the profile download usually go to one host: one connection.
  options.http = std::make_shared<platform::HttpSession>();
  ui::MainWindow mainWindow(loop, options);
  int exitCode = 0;
  bool ended = false;
  QObject::connect(&instance, &ui::SingleInstance::FrontRequested, &mainWindow,
                   &ui::MainWindow::BringToFront);
  QObject::connect(&instance, &ui::SingleInstance::CloseRequested, &mainWindow,
                   &ui::MainWindow::HandleCloseMessage);
  QObject::connect(
      &mainWindow, &ui::MainWindow::ProgramEnded, &app,
      [&](int code) {
        exitCode = code;
        ended = true;
        QCoreApplication::exit(code);
      },
      Qt::QueuedConnection);
  ui::LogWindow logWindow;
  mainWindow.SetLogWindow(&logWindow);
  engine::ConnectionController controller(
      loop, QCoreApplication::applicationDirPath().toStdString(), &logWindow, {}, options.http);
  mainWindow.App().SetController(&controller);

  // The stored login and the country list are asked for while the splash stays on screen
  // (and keeps painting), so the window first shows in its right layout.
  mainWindow.App().Start();
  while (mainWindow.App().Starting() && !ended)
    loop.processUntil([&] { return !mainWindow.App().Starting() || ended; },
                      std::chrono::seconds(1));
  splash.reset();
  // The country list could not be loaded: the program ends here.
  if (ended) return exitCode;
  mainWindow.show();
  // Requests that came while the client was starting are acted on now.
  instance.Serve();
  const int code = app.exec();
  // The controller goes first: detach the logic from it.
  mainWindow.App().SetController(nullptr);
  return code;
}
