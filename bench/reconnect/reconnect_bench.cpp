// Time from a resume from sleep to the run being Connected again, through the real service and
// OpenVPN, beside OpenVPN's own way back: its ping-restart time-out (the server pushes ping 2,
// ping-restart 10). Each round the server first forgets the run's session, as a server does
// whose client slept past its time-out; the clock starts once the server serves again. With the
// resume announced (the stand-in logind's PrepareForSleep(false)) the service has OpenVPN
// reconnect at once; without it OpenVPN only notices when its ping-restart runs out. Needs root
// and /dev/net/tun; run under flock /tmp/tarnwick-tunnel.lock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "tests/integration/service/resume_rig.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::test::ResumeRig;

struct Shared {
  std::unique_ptr<ResumeRig> rig;
  std::vector<double> resumeMs, pingRestartMs;
  // Set when a round failed: the run is gone, and the rounds after it are not waited for.
  bool broken = false;
};

Shared& Get() {
  static Shared shared;
  return shared;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One round: the server forgets the session, then the clock runs until CONNECTED follows a
// RECONNECTING on the run's management connection.
void Round(benchmark::State& state, bool announceResume, std::vector<double>& into) {
  Shared& s = Get();
  if (s.broken) {
    state.SkipWithError("an earlier round failed");
    return;
  }
  if (!s.rig) {
    s.rig = std::make_unique<ResumeRig>("10.77.89", "tnsrvrec89");
    if (const std::string failure = s.rig->Start(); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      s.broken = true;
      return;
    }
  }
  for (auto _ : state) {
    if (!s.rig->ServerForgetsSessions()) {
      state.SkipWithError("the server did not restart");
      s.broken = true;
      return;
    }
    const std::size_t from = s.rig->StateCount();
    const auto t0 = ResumeRig::Clock::now();
    if (announceResume) s.rig->Resume();
    const auto back = s.rig->WaitReconnected(from, 60s);
    if (!back) {
      state.SkipWithError(("the run did not come back\n" + s.rig->Logs()).c_str());
      s.broken = true;
      return;
    }
    const double ms = std::chrono::duration<double, std::milli>(*back - t0).count();
    state.SetIterationTime(ms / 1000);
    into.push_back(ms);
  }
}

void BM_ResumeAnnounced(benchmark::State& state) {
  Round(state, true, Get().resumeMs);
}

void BM_PingRestartOnly(benchmark::State& state) {
  Round(state, false, Get().pingRestartMs);
}

}  // namespace

int main(int argc, char** argv) {
  // The two take turns, so both see the same load on a shared machine.
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark("BM_ResumeAnnounced", BM_ResumeAnnounced)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PingRestartOnly", BM_PingRestartOnly)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Shared& s = Get();
  const double resume = Median(s.resumeMs), pingRestart = Median(s.pingRestartMs);
  std::printf(
      "back to Connected, median: resume announced %.0f ms, ping-restart only %.0f ms, "
      "ratio %.3f (%zu and %zu rounds)\n",
      resume, pingRestart, pingRestart > 0 ? resume / pingRestart : 0.0, s.resumeMs.size(),
      s.pingRestartMs.size());
  s.rig.reset();
  benchmark::Shutdown();
  return 0;
}
