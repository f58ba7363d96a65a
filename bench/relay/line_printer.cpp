// Stand-in for OpenVPN in the relay benchmark: prints TARNWICK_BENCH_LINES lines (LF ended,
// as OpenVPN on Linux), each written on its own and stamped with CLOCK_MONOTONIC in ns. With
// TARNWICK_BENCH_RATE (lines per second) the lines are paced, as OpenVPN's own output is;
// without, they come as fast as the pipe takes them.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long long ToNs(const timespec& t) {
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main() {
  const char* count = std::getenv("TARNWICK_BENCH_LINES");
  const char* rate = std::getenv("TARNWICK_BENCH_RATE");
  const long lines = count ? std::atol(count) : 200000;
  const long perSecond = rate ? std::atol(rate) : 0;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  char buffer[128];
  for (long i = 0; i < lines; ++i) {
    if (perSecond > 0) {
      const long long due = ToNs(start) + i * 1000000000LL / perSecond;
      const timespec at{static_cast<time_t>(due / 1000000000LL),
                        static_cast<long>(due % 1000000000LL)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int n =
        std::snprintf(buffer, sizeof buffer, "Wed Dec 16 07:00:00 2026 relay line %ld stamp %lld\n",
                      i, ToNs(now));
    if (::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)) != n) return 1;
  }
  return 0;
}
