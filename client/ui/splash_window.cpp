#include "client/ui/splash_window.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include "ui_splash_window.h"

namespace tarnwick::ui {

TfrmSplash::TfrmSplash(const QString& programDir)
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint),
      ui_(std::make_unique<Ui::TfrmSplash>()) {
  ui_->setupUi(this);
  setFixedSize(443, 281);
  ui_->Image1->setPixmap(QPixmap(programDir + "/splash.png"));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

TfrmSplash::~TfrmSplash() = default;

}  // namespace tarnwick::ui
