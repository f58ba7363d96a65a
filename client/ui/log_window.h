#pragma once

#include <QStringList>
#include <QWidget>
#include <memory>

#include "client/engine/log_sink.h"

class QPlainTextEdit;
namespace Ui {
class LogWindow;
}

namespace tarnwick::ui {

// The log window (Form1): one editable text box (Memo1) that collects OpenVPN's output and the
// start and end of each run for diagnosis. Created hidden; closing it only hides it, so its
// lines are kept for the life of the program. Main thread only.
class LogWindow : public QWidget, public engine::ILogSink {
  Q_OBJECT

 public:
  explicit LogWindow(QWidget* parent = nullptr);
  ~LogWindow() override;

  // Appends one line. Cheap: lines are gathered and written to the text box together once per turn
  // of the event loop, so the view is current whenever the loop runs, even with many
  // thousands of lines arriving at once.
  void AddLog(const std::string& line) override;
  void AddLog(const QString& line);
  void AddLog(const char* line) { AddLog(QString::fromUtf8(line)); }

  // Writes the gathered lines now.
  void Flush();

  QPlainTextEdit* logText;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<Ui::LogWindow> ui_;
  QStringList pending_;
  bool flushQueued_ = false;
};

}  // namespace tarnwick::ui
