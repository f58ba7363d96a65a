#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class SplashWindow;
}

namespace tarnwick::ui {

// The splash window (frmSplash) shown while the client starts: borderless, white, a one-pixel grey
// frame and the splash picture ("splash.png" in programDir). No behaviour of its own.
class SplashWindow : public QWidget {
  Q_OBJECT

 public:
  explicit SplashWindow(const QString& programDir);
  ~SplashWindow() override;

 private:
  std::unique_ptr<Ui::SplashWindow> ui_;
};

}  // namespace tarnwick::ui
