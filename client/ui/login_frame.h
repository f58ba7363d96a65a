#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
namespace Ui {
class LoginFrame;
}

namespace tarnwick::ui {

// The login frame on the main window (frmeLogin, class TFrame1): user name, masked password, the
// Log In button (Enter in either box presses it) and the "Register new account" link, which opens
// the registration page in the user's browser. The main window binds logInButton to its Log In
// command.
class LoginFrame : public QWidget {
  Q_OBJECT

 public:
  explicit LoginFrame(QWidget* parent = nullptr);
  ~LoginFrame() override;

  QLineEdit* userNameBox;
  QLineEdit* passwordBox;
  QPushButton* logInButton;
  QLabel* registerLink;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<Ui::LoginFrame> ui_;
};

}  // namespace tarnwick::ui
