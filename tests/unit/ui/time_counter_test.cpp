// The elapsed-time counter: text, wrap after a day, shown on the first tick, hidden when the
// tunnel ends within the first second.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTimer>

#include "client/ui/main_window.h"
#include "tests/unit/ui/ui_test_support.h"

namespace tarnwick::test {
namespace {

// Times are in days, so one second is 1/86400 of a day.
constexpr double kSecond = 1.0 / 86400.0;

TEST(ElapsedTextTest, HoursMinutesSecondsModuloOneDay) {
  struct Case {
    double elapsedSeconds;
    QChar separator;
    const char* text;
  };
  const Case cases[] = {
      {1, ':', "00:00:01"},
      {0.4, ':', "00:00:00"},
      {59.9996, ':', "00:01:00"},  // rounded to the millisecond first
      {3723, ':', "01:02:03"},
      {86399, ':', "23:59:59"},
      {86400, ':', "00:00:00"},
      {86400 + 3723, ':', "01:02:03"},
      {3 * 86400 + 5, ':', "00:00:05"},
      {3723, '.', "01.02.03"},
  };
  // Each elapsed time is turned into days. For example, 3723 s becomes 3723/86400 of a day and
  // reads "01:02:03". 86400 + 3723 s wraps to the same text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsedSeconds);
    const double start = 45000.25;
    EXPECT_EQ(ui::ElapsedText(start, start + c.elapsedSeconds * kSecond, c.separator).toStdString(),
              c.text);
    // A clock set back shows the same distance.
    EXPECT_EQ(ui::ElapsedText(start, start - c.elapsedSeconds * kSecond, c.separator).toStdString(),
              c.text);
  }
}

TEST(ElapsedTextTest, NowIsLocalDateTimeInDays) {
  const double now = ui::NowAsDateTime();
  // 2020-01-01 is day 43831 of the date-time scale; 2100-01-01 is 73051.
  EXPECT_GT(now, 43831.0);
  EXPECT_LT(now, 73051.0);
}

class TimeCounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    // The fixture calls App() first, since the window's widgets need the QApplication.
    owned_ = std::make_unique<ui::TfrmMain>();
  }
  std::unique_ptr<ui::TfrmMain> owned_;
};

TEST_F(TimeCounterTest, FirstTickShowsOneSecondAndADayLaterItWraps) {
  // The expected texts are built with the locale's separator, which the counter uses.
  const QChar sep = ui::LocaleTimeSeparator();
  EXPECT_TRUE(owned_->lblTimeCounter->isHidden());
  owned_->StartTimeCounter();
  EXPECT_TRUE(owned_->timTimeCounter->isActive());
  EXPECT_EQ(owned_->timTimeCounter->interval(), 1000);
  EXPECT_TRUE(owned_->lblTimeCounter->isHidden()) << "hidden until the first tick";

  // Puts the start one second back, so the tick computes 00:00:01 as if a second had passed.
  owned_->FTimerStart = ui::NowAsDateTime() - kSecond;
  owned_->TimeCounterTick();
  EXPECT_FALSE(owned_->lblTimeCounter->isHidden());
  EXPECT_EQ(owned_->lblTimeCounter->text(), QString("00") + sep + "00" + sep + "01");

  // 86401 seconds back: the counter wraps modulo one day, so it again reads 00:00:01.
  owned_->FTimerStart = ui::NowAsDateTime() - 86400 * kSecond - kSecond;
  owned_->TimeCounterTick();
  EXPECT_EQ(owned_->lblTimeCounter->text(), QString("00") + sep + "00" + sep + "01");

  owned_->StopTimeCounter();
  EXPECT_FALSE(owned_->timTimeCounter->isActive());
  EXPECT_TRUE(owned_->lblTimeCounter->isHidden());
}

TEST_F(TimeCounterTest, TunnelEndingWithinTheFirstSecondLeavesTheLabelHidden) {
  // A connect starts the counter. The disconnect right after, before any tick, stops it, so the
  // label is never shown and keeps no text.
  owned_->ConnectProgress(engine::TConnectState::csConnected, {});
  EXPECT_TRUE(owned_->timTimeCounter->isActive());
  owned_->ConnectProgress(engine::TConnectState::csDisconnected, {});
  EXPECT_FALSE(owned_->timTimeCounter->isActive());
  EXPECT_TRUE(owned_->lblTimeCounter->isHidden());
  EXPECT_TRUE(owned_->lblTimeCounter->text().isEmpty());
}

}  // namespace
}  // namespace tarnwick::test
