/*
 * Buffers log lines and writes them to the text box in batches: AddLog only queues a line and
 * schedules one zero-delay Flush, and Flush appends every queued line in one edit. Closing the
 * window only hides it, so the text survives.
 */
#include "client/ui/log_window.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "ui_log_window.h"

namespace tarnwick::ui {

LogWindow::LogWindow(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::LogWindow>()) {
  ui_->setupUi(this);
  logText = ui_->logText;
}

LogWindow::~LogWindow() = default;

void LogWindow::AddLog(const std::string& line) {
  AddLog(QString::fromStdString(line));
}

void LogWindow::AddLog(const QString& line) {
  pending_.append(line);
  // flushQueued_ keeps a single timer pending however many lines arrive before it fires.
  if (flushQueued_) return;
  flushQueued_ = true;
  QTimer::singleShot(0, this, &LogWindow::Flush);
}

void LogWindow::Flush() {
  flushQueued_ = false;
  if (pending_.isEmpty()) return;
  QScrollBar* bar = logText->verticalScrollBar();
  // Read before inserting: whether the view sat at the bottom decides if it follows the new lines.
  const bool follow = bar->value() == bar->maximum();
  QTextCursor cursor(logText->document());
  cursor.movePosition(QTextCursor::End);
  // One edit block makes the whole batch a single undo step.
  cursor.beginEditBlock();
  for (const QString& line : pending_) {
    cursor.insertBlock();
    cursor.insertText(line);
  }
  cursor.endEditBlock();
  pending_.clear();
  // A reader who scrolled up to look at something keeps their place.
  if (follow) bar->setValue(bar->maximum());
}

void LogWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tarnwick::ui
