// The log window: first line, many lines arriving fast, hidden and closed.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>

#include "client/ui/log_window.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

class LogWindowTest : public ::testing::Test {
 protected:
  // Declared before form_, and members are built in declaration order, so the application exists
  // before the widget.
  QApplication& app_ = App();
  ui::LogWindow form_;
};

// A fresh window holds the single line "Memo1" under the title "Form1"; AddLog appends one line
// per call, shown after a turn of the event loop.
TEST_F(LogWindowTest, StartsWithMemo1AndKeepsLinesWhileHiddenAndAfterClose) {
  EXPECT_EQ(form_.windowTitle(), "Form1");
  EXPECT_EQ(form_.logText->toPlainText(), "Memo1");
  form_.AddLog("Thread started.");
  form_.AddLog(std::string(" OpenVPN Thread exit"));
  QCoreApplication::processEvents();
  EXPECT_EQ(form_.logText->toPlainText(), "Memo1\nThread started.\n OpenVPN Thread exit");

  form_.show();
  // close() returns false because the close is refused; the window hides and keeps its text.
  EXPECT_FALSE(form_.close()) << "closing only hides";
  EXPECT_TRUE(form_.isHidden());
  form_.AddLog("#END#");
  form_.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(form_.logText->document()->lastBlock().text(), "#END#");
  // "Memo1", two earlier lines and "#END#" added while hidden make four blocks.
  EXPECT_EQ(form_.logText->document()->blockCount(), 4);
}

TEST_F(LogWindowTest, HundredThousandLinesAreAllThereAfterOneTurnAndTheViewFollows) {
  form_.show();
  constexpr int kLines = 100'000;
  for (int i = 0; i < kLines; ++i) form_.AddLog(QString("line %1").arg(i));
  // One turn of the event loop makes the view current.
  QCoreApplication::processEvents();
  const QTextDocument* doc = form_.logText->document();
  // One block per added line plus the initial "Memo1".
  ASSERT_EQ(doc->blockCount(), kLines + 1);
  EXPECT_EQ(doc->firstBlock().text(), "Memo1");
  EXPECT_EQ(doc->findBlockByNumber(1).text(), "line 0");
  EXPECT_EQ(doc->lastBlock().text(), QString("line %1").arg(kLines - 1));
  const QScrollBar* bar = form_.logText->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_GT(bar->maximum(), 0);
}

TEST_F(LogWindowTest, AReaderWhoScrolledUpKeepsTheirPlace) {
  form_.show();
  for (int i = 0; i < 500; ++i) form_.AddLog(QString("line %1").arg(i));
  QCoreApplication::processEvents();
  QScrollBar* bar = form_.logText->verticalScrollBar();
  // Moving the scroll bar off the bottom stops the view from following new lines.
  bar->setValue(10);
  form_.AddLog("later");
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 10);
  EXPECT_EQ(form_.logText->document()->lastBlock().text(), "later");
}

}  // namespace
}  // namespace tarnwick::test
