#pragma once

// The text of the connection timer (the main window's elapsed-time counter, timTimeCounter).

#include <chrono>
#include <functional>
#include <string>

namespace tarnwick::app {

// A monotonic clock: clock changes (daylight saving, adjustments) do not move it.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
MonotonicClock SteadyClock();

// elapsed as "hh:nn:ss" with the given separator, modulo one day, rounded to the millisecond
// and then cut to whole seconds.
std::string ElapsedText(std::chrono::nanoseconds elapsed, char separator);

}  // namespace tarnwick::app
