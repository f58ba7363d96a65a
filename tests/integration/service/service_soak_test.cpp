// Quick connect/disconnect cycles through the real service, a real OpenVPN and a real OpenVPN
// server on loopback, once as the client's runner speaks to the service and once through the
// client's engine: every cycle connects and ends, and neither the service nor the client keeps
// anything of a cycle. Needs root and /dev/net/tun. A cycle takes about 0.1 s on loopback, so
// both soaks of 300 cycles take about a minute; bench/soak runs the same soaks by hand.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/integration/service/soak.h"

// gcc names the sanitizers with macros of its own, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWICK_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define TARNWICK_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNWICK_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TARNWICK_THREAD_SANITIZER 1
#endif

namespace tarnwick::test {
namespace {

// Another count with TARNWICK_SOAK_CYCLES.
constexpr int kDefaultCycles = 300;
#if defined(TARNWICK_ADDRESS_SANITIZER)
// AddressSanitizer keeps freed memory in quarantine (256 MB by default), so resident size grows
// without any leak; in that build LeakSanitizer checks leaks instead, and descriptors and
// threads are still compared.
constexpr long kRssToleranceKb = 300 * 1024;
#elif defined(TARNWICK_THREAD_SANITIZER)
// ThreadSanitizer keeps shadow memory and a history per thread and address it has seen, so
// resident size grows with every run's threads; the plain and ASan builds watch for leaks.
constexpr long kRssToleranceKb = 64 * 1024;
#else
// Allocator noise; a leak of a run's records or buffers (some kB per cycle) exceeds it.
constexpr long kRssToleranceKb = 256;
#endif

int Cycles() {
  const char* text = std::getenv("TARNWICK_SOAK_CYCLES");
  return text && std::atoi(text) > 0 ? std::atoi(text) : kDefaultCycles;
}

class ServiceSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "tunnel tests need root";
    ASSERT_EQ(::access("/dev/net/tun", R_OK | W_OK), 0);
    bed = std::make_unique<SoakBed>();
  }
  std::unique_ptr<SoakBed> bed;
};

TEST_F(ServiceSoak, CyclesThroughThePipeAllConnectAndEndAndLeaveTheServiceAsItWas) {
  const int cycles = Cycles();
  const SoakReport report = bed->PipeCycles(cycles);
  std::cout << report.Summary("pipe soak");
  EXPECT_EQ(report.cycles, cycles);
  EXPECT_EQ(report.Problems(kRssToleranceKb), "");
}

TEST_F(ServiceSoak, CyclesThroughTheEngineAllConnectAndEndAndLeaveBothSidesAsTheyWere) {
  const int cycles = Cycles();
  const SoakReport report = bed->EngineCycles(cycles);
  std::cout << report.Summary("engine soak");
  EXPECT_EQ(report.cycles, cycles);
  EXPECT_EQ(report.Problems(kRssToleranceKb), "");
}

}  // namespace
}  // namespace tarnwick::test
