#pragma once

#include <QWidget>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;
namespace Ui {
class TFrame1;
}

namespace tarnwick::ui {

// The login frame on the main window: user name, masked password, the Log In button (Enter in
// either box presses it) and the "Register new account" link, which opens the registration
// page in the user's browser. The main window binds Button1 to its Log In action.
class TFrame1 : public QWidget {
  Q_OBJECT

 public:
  explicit TFrame1(QWidget* parent = nullptr);
  ~TFrame1() override;

  QLineEdit* edUsername;
  QLineEdit* edPassword;
  QPushButton* Button1;
  QLabel* Label3;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<Ui::TFrame1> ui_;
};

}  // namespace tarnwick::ui
