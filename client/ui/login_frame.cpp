#include "client/ui/login_frame.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

#include "client/ui/account_api.h"
#include "ui_login_frame.h"

namespace tarnwick::ui {

TFrame1::TFrame1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TFrame1>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_StyledBackground);
  edUsername = ui_->edUsername;
  edPassword = ui_->edPassword;
  Button1 = ui_->Button1;
  Label3 = ui_->Label3;
  // The frame is not a dialog, so the default button is pressed by hand.
  connect(edUsername, &QLineEdit::returnPressed, Button1, &QPushButton::click);
  connect(edPassword, &QLineEdit::returnPressed, Button1, &QPushButton::click);
  Label3->installEventFilter(this);
}

TFrame1::~TFrame1() = default;

bool TFrame1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label3 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(RegistrationPageUrl())));
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tarnwick::ui
