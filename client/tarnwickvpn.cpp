// tarnwickvpn: one client per user, a splash while it starts, then the main window, the log
// window, the connection controller and the management client, in that order.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>
#include <memory>

#include "client/engine/controller.h"
#include "client/engine/management_logic.h"
#include "client/ui/log_window.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "client/ui/single_instance.h"
#include "client/ui/splash_window.h"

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

  ui::TSingleInstance instance;
  if (!instance.Acquire()) {
    // Another client runs: ask it to the front and end, without any window of our own.
    instance.Send("front");
    return 0;
  }
  app.setQuitOnLastWindowClosed(false);
  app.setWindowIcon(QIcon(QCoreApplication::applicationDirPath() + "/tarnwick.png"));

  auto splash = std::make_unique<ui::TfrmSplash>(QCoreApplication::applicationDirPath());
  splash->show();
  splash->repaint();
  QCoreApplication::processEvents();
  SplashPause();

  QApplication::setApplicationDisplayName("Tarnwick");
  ApplyStyle(app);

  ui::QtMainLoop loop;
  ui::TfrmMain frmMain;
  QObject::connect(&instance, &ui::TSingleInstance::FrontRequested, &frmMain,
                   &ui::TfrmMain::BringToFront);
  QObject::connect(&instance, &ui::TSingleInstance::CloseRequested, &frmMain,
                   &ui::TfrmMain::HandleCloseMessage);
  QObject::connect(&frmMain, &ui::TfrmMain::ProgramEnded, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  frmMain.FormCreate();
  ui::TForm1 Form1;
  frmMain.SetLogWindow(&Form1);
  engine::TdmOpenVPN dmOpenVPN(loop, frmMain.Fields(), &Form1);
  frmMain.SetController(&dmOpenVPN);
  engine::TdmManagementLogic dmManagementLogic;
  splash.reset();

  // The country list could not be loaded: the program ends here.
  if (frmMain.TerminateRequested()) return 1;
  frmMain.show();
  // Requests that came while the client was starting are acted on now.
  instance.Serve();
  return app.exec();
}
