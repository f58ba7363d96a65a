// The longest stall of the main loop while the management client connects to a port where
// OpenVPN does not listen yet (three attempts 500 ms apart: the wait a slow OpenVPN causes),
// beside the same loop left idle, and beside the connect made on the main thread as it was
// before. A ticker re-armed every millisecond measures the longest gap between its turns.
// Needs no root: everything is on loopback.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/management_client.h"
#include "platform/event_loop.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> longestStallMs;

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Serves the loop until done, ticking every millisecond; the longest gap between ticks.
double LongestStall(platform::EventLoop& loop, const std::function<bool()>& done) {
  auto last = Clock::now();
  double longest = 0;
  std::function<void()> tick = [&] {
    const auto now = Clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
    loop.runAfter(1ms, tick);
  };
  loop.runAfter(1ms, tick);
  loop.processUntil(done, 30s);
  // One more turn, so a stall that ends the wait is counted too.
  loop.processUntil([] { return false; }, 3ms);
  loop.close();
  return longest;
}

void Record(benchmark::State& state, const std::string& name, double ms) {
  state.SetIterationTime(ms / 1000);
  longestStallMs[name].push_back(ms);
}

void BM_IdleLoop(benchmark::State& state) {
  for (auto _ : state) {
    platform::EventLoop loop;
    const auto end = Clock::now() + 1500ms;
    Record(state, "idle", LongestStall(loop, [&] { return Clock::now() >= end; }));
  }
}

void BM_BackgroundConnect(benchmark::State& state) {
  const int port = test::FreeTcpPort();
  for (auto _ : state) {
    platform::EventLoop loop;
    engine::ManagementClient m;
    std::optional<std::string> result;
    m.ConnectInBackground(loop, "127.0.0.1", port, [&](const std::string& e) { result = e; });
    Record(state, "background", LongestStall(loop, [&] { return result.has_value(); }));
  }
}

void BM_MainThreadConnect(benchmark::State& state) {
  const int port = test::FreeTcpPort();
  for (auto _ : state) {
    platform::EventLoop loop;
    engine::ManagementClient m;
    bool done = false;
    loop.post([&] {
      try {
        m.Connect("127.0.0.1", port);
      } catch (const std::exception&) {
      }
      done = true;
    });
    Record(state, "main thread", LongestStall(loop, [&] { return done; }));
  }
}

BENCHMARK(BM_IdleLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackgroundConnect)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainThreadConnect)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The management client writes each failed attempt to standard error.
  std::freopen("/dev/null", "w", stderr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double idle = Median(longestStallMs["idle"]);
  const double background = Median(longestStallMs["background"]);
  const double mainThread = Median(longestStallMs["main thread"]);
  std::printf(
      "longest main-loop stall (median of runs): idle %.2f ms, management connect in the "
      "background %.2f ms "
      "(ratio %.2f), on the main thread %.1f ms (ratio %.1f)\n",
      idle, background, idle > 0 ? background / idle : 0.0, mainThread,
      idle > 0 ? mainThread / idle : 0.0);
  benchmark::Shutdown();
  return 0;
}
