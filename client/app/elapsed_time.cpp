/*
 * Supplies the steady clock and turns a duration into the connection timer's hh:nn:ss text.
 */
#include "client/app/elapsed_time.h"

#include <cstdio>

namespace tarnwick::app {

MonotonicClock SteadyClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

std::string ElapsedText(std::chrono::nanoseconds elapsed, char separator) {
  using namespace std::chrono;
  constexpr long long kMsPerDay = 86'400'000;
  long long ms = round<milliseconds>(elapsed).count();
  // Negative durations count by their size and whole days drop off: 25 h 1 min 1 s is 90,061,000
  // ms, which leaves 3,661,000 and shows as 01:01:01.
  ms = (ms < 0 ? -ms : ms) % kMsPerDay;
  char text[16];
  std::snprintf(text, sizeof text, "%02lld%c%02lld%c%02lld", ms / 3'600'000, separator,
                ms / 60'000 % 60, separator, ms / 1000 % 60);
  return text;
}

}  // namespace tarnwick::app
