// Stand-in for OpenVPN in the relay benchmark: prints TARNWICK_BENCH_LINES lines (LF ended,
// as OpenVPN on Linux), each written on its own and stamped with CLOCK_MONOTONIC in ns.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main() {
  const char* count = std::getenv("TARNWICK_BENCH_LINES");
  const long lines = count ? std::atol(count) : 200000;
  char buffer[128];
  for (long i = 0; i < lines; ++i) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = now.tv_sec * 1000000000LL + now.tv_nsec;
    const int n = std::snprintf(buffer, sizeof buffer,
                                "Wed Dec 16 07:00:00 2026 relay line %ld stamp %lld\n", i, ns);
    if (::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n)) != n) return 1;
  }
  return 0;
}
