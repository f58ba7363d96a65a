/*
 * Helpers for the connection timer: ElapsedText formats the gap between two day-count timestamps
 * as hours, minutes and seconds, NowAsDateTime gives local time as such a day count, and
 * LocaleTimeSeparator picks the character that joins the parts.
 */
#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>
#include <cstdlib>

#include "client/ui/main_window.h"

namespace tarnwick::ui {

namespace {
constexpr long long kMsPerDay = 86'400'000;
// Days from 1899-12-30, where date-time values count from, to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
}  // namespace

QString ElapsedText(double startDays, double nowDays, QChar separator) {
  // Rounded to whole milliseconds and made positive, so either order gives the same text, and the
  // modulo keeps only the part under one day. Example: start 0.5 and now 0.75 give 21,600,000 ms,
  // shown as 06:00:00 with ':'.
  long long ms = std::llabs(std::llround((startDays - nowDays) * kMsPerDay)) % kMsPerDay;
  const long long hours = ms / 3'600'000;
  const long long minutes = ms / 60'000 % 60;
  const long long seconds = ms / 1000 % 60;
  const auto two = [](long long n) { return QString::number(n).rightJustified(2, '0'); };
  return two(hours) + separator + two(minutes) + separator + two(seconds);
}

double NowAsDateTime() {
  const QDateTime now = QDateTime::currentDateTime();
  const double localMs = static_cast<double>(now.toMSecsSinceEpoch()) +
                         static_cast<double>(now.offsetFromUtc()) * 1000.0;
  return kUnixEpochDays + localMs / static_cast<double>(kMsPerDay);
}

QChar LocaleTimeSeparator() {
  // The first character between the hour and the minute in the locale's short time format.
  const QString format = QLocale().timeFormat(QLocale::ShortFormat);
  const auto hour = format.indexOf(QRegularExpression("[hH]"));
  for (auto i = hour < 0 ? 0 : hour; i < format.size(); ++i) {
    const QChar c = format[i];
    // For example, "H.mm" gives '.', and a letter found first gives ':'.
    if (c != 'h' && c != 'H' && !c.isSpace()) return c.isLetter() ? QChar(':') : c;
  }
  return ':';
}

}  // namespace tarnwick::ui
