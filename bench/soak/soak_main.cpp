// bench_soak [CYCLES]: CYCLES (300 unless given) connect/disconnect cycles through the real
// service and OpenVPN as the client's runner speaks, then as many through the client's engine.
// Prints each soak's cycle times (the last tenth against the first tenth of the same run) and
// the descriptors, memory and threads of the service and of this process after the first and
// after the last cycle; exits 1 when a cycle failed or a figure moved. Needs root and
// /dev/net/tun; run under `flock /tmp/tarnwick-tunnel.lock`.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/integration/service/soak.h"

namespace {

// Allocator noise; a leak of a run's records or buffers (some kB per cycle) exceeds it.
constexpr long kRssToleranceKb = 256;

bool Report(const std::string& title, const tarnwick::test::SoakReport& report) {
  std::printf("%s", report.Summary(title).c_str());
  const std::string problems = report.Problems(kRssToleranceKb);
  std::printf("  verdict: %s\n", problems.empty() ? "steady" : problems.c_str());
  std::fflush(stdout);
  return problems.empty();
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 300;
  if (cycles <= 0) {
    std::fprintf(stderr, "usage: bench_soak [CYCLES]\n");
    return 2;
  }
  try {
    tarnwick::test::SoakBed bed;
    const bool pipe = Report("pipe soak", bed.PipeCycles(cycles));
    const bool engine = Report("engine soak", bed.EngineCycles(cycles));
    return pipe && engine ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_soak: %s\n", e.what());
    return 1;
  }
}
