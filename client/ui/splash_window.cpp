/*
 * Builds the frameless splash window from its designer form, fixed at 443 by 281 pixels, showing
 * splash.png from the program directory.
 */
#include "client/ui/splash_window.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include "ui_splash_window.h"

namespace tarnwick::ui {

SplashWindow::SplashWindow(const QString& programDir)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint),
      ui_(std::make_unique<Ui::SplashWindow>()) {
  ui_->setupUi(this);
  setFixedSize(443, 281);
  ui_->picture->setPixmap(QPixmap(programDir + "/splash.png"));
  // Centred on the primary screen's available area; with no primary screen it stays where it was
  // created.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

SplashWindow::~SplashWindow() = default;

}  // namespace tarnwick::ui
