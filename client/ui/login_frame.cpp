/*
 * Builds the login frame from its form and exposes its widgets to the main window, handling two
 * things itself: Enter in either box clicks Log In, and a left-button release on the register
 * label opens the registration page.
 */
#include "client/ui/login_frame.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

#include "client/app/account_api.h"
#include "ui_login_frame.h"

namespace tarnwick::ui {

LoginFrame::LoginFrame(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::LoginFrame>()) {
  ui_->setupUi(this);
  setAttribute(Qt::WA_StyledBackground);
  userNameBox = ui_->userNameBox;
  passwordBox = ui_->passwordBox;
  logInButton = ui_->logInButton;
  registerLink = ui_->registerLink;
  // The frame is not a dialog, so the default button is pressed by hand.
  connect(userNameBox, &QLineEdit::returnPressed, logInButton, &QPushButton::click);
  connect(passwordBox, &QLineEdit::returnPressed, logInButton, &QPushButton::click);
  // A label has no click signal, so the frame filters its mouse events.
  registerLink->installEventFilter(this);
}

LoginFrame::~LoginFrame() = default;

bool LoginFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == registerLink && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(app::RegistrationPageUrl())));
    // Returning true consumes the release.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tarnwick::ui
