#pragma once

#include <QWidget>
#include <memory>

namespace Ui {
class TfrmSplash;
}

namespace tarnwick::ui {

// The splash window shown while the client starts: borderless, white, a one-pixel grey frame
// and the splash picture ("splash.png" in programDir). No behaviour of its own.
class TfrmSplash : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmSplash(const QString& programDir);
  ~TfrmSplash() override;

 private:
  std::unique_ptr<Ui::TfrmSplash> ui_;
};

}  // namespace tarnwick::ui
