#include "client/ui/log_window.h"

#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "ui_log_window.h"

namespace tarnwick::ui {

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::TForm1>()) {
  ui_->setupUi(this);
  Memo1 = ui_->Memo1;
}

TForm1::~TForm1() = default;

void TForm1::AddLog(const std::string& line) {
  AddLog(QString::fromStdString(line));
}

void TForm1::AddLog(const QString& line) {
  pending_.append(line);
  if (flushQueued_) return;
  flushQueued_ = true;
  QTimer::singleShot(0, this, &TForm1::Flush);
}

void TForm1::Flush() {
  flushQueued_ = false;
  if (pending_.isEmpty()) return;
  QScrollBar* bar = Memo1->verticalScrollBar();
  const bool follow = bar->value() == bar->maximum();
  QTextCursor cursor(Memo1->document());
  cursor.movePosition(QTextCursor::End);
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

void TForm1::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
}

}  // namespace tarnwick::ui
