// Time from Connect to opvpConnected through the engine and the real service, beside OpenVPN
// started by hand on the same profile and released at once over its management port, with the
// engine's time split into phases by what reaches its main thread (the worker's start, OpenVPN's
// first line, its hold line, the management connection and the hold release as OpenVPN logs them,
// and the CONNECTED state), and the service's own phases from its log (medians over the runs).
// Needs root and /dev/net/tun; run under flock /tmp/tarnwick-tunnel.lock. With the leak guard
// (TARNWICK_LEAK_GUARD=on), in a network namespace of its own, as the guard holds back
// everything else:
//   flock /tmp/tarnwick-tunnel.lock unshare --net sh -c
//     'ip link set lo up; TARNWICK_LEAK_GUARD=on bench_connect --benchmark_repetitions=3'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/engine/log_sink.h"
#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "platform/process_list.h"
#include "platform/tcp_client.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tarnwick;
using Clock = std::chrono::steady_clock;

bool OpenVpnGone() {
  const auto list = platform::ListProcesses();
  return std::none_of(list.begin(), list.end(), [](const auto& p) {
    return p.exeName == protocol::kOpenVpnExe || p.exeName == "tarnwick-bench-vpn";
  });
}

// The phases of one engine connect, in order; each is timed from Connect.
const std::vector<std::string> kPhases = {"worker started", "OpenVPN's first line",
                                          "hold line",      "management connected",
                                          "hold released",  "CONNECTED reported"};

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Notes when each phase's line reaches the main thread.
class PhaseLog : public engine::ILogSink {
 public:
  void Begin(Clock::time_point t0) {
    t0_ = t0;
    at_.clear();
  }
  void Mark(const std::string& phase) {
    if (!at_.count(phase)) at_[phase] = MsSince(t0_);
  }
  void AddLog(const std::string& line) override {
    if (line == "Thread started.") return Mark("worker started");
    if (at_.count("worker started")) Mark("OpenVPN's first line");
    if (line.find("Need hold release") != std::string::npos) Mark("hold line");
    if (line.find("MANAGEMENT: Client connected") != std::string::npos)
      Mark("management connected");
    if (line.find("MANAGEMENT: CMD 'hold release'") != std::string::npos) Mark("hold released");
  }
  const std::map<std::string, double>& At() const { return at_; }

 private:
  Clock::time_point t0_;
  std::map<std::string, double> at_;
};

// What both sides share: the service, a server and one profile.
struct Setup {
  test::TempDir work;
  test::ServiceHarness service{""};
  std::unique_ptr<test::LocalVpnServer> server;
  std::string profilePath;
  std::string byHandBin;
  std::vector<double> engineMs, byHandMs;
  std::map<std::string, std::vector<double>> phaseMs, byHandPhaseMs;

  Setup() {
    // TARNWICK_LEAK_GUARD=on measures the connect with the guard; run it in a network namespace
    // of its own (unshare --net), as the guard holds back everything else on the machine.
    const char* guard = std::getenv("TARNWICK_LEAK_GUARD");
    service.start({{"TARNWICK_LEAK_GUARD", guard ? guard : "off"}});
    ::setenv(protocol::kPipeDirVariable, service.pipeDir().c_str(), 1);
    server = std::make_unique<test::LocalVpnServer>(work.path(), "10.77.79", "tnsrv79");
    if (!server->waitReady()) throw std::runtime_error("server: " + server->log());
    profilePath = work.file("4711.ovpn");
    test::WriteFile(profilePath, test::MakeProfile(*server), 0600);
    byHandBin = test::RenamedOpenVpn(work.path(), "tarnwick-bench-vpn");
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The "name X ms" items of the service's lines that account for a run's time: the start of the
// run (profile checked, prepared, OpenVPN started, protected), the lookups and the guard, and the
// handling of the up plugin's report (the guard widened to the tunnel, DNS).
std::map<std::string, std::vector<double>> ServicePhases(const std::string& log) {
  std::map<std::string, std::vector<double>> phases;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::string prefix;
    std::size_t from = 0;
    if (const auto at = line.find("start of the run of "); at != std::string::npos) {
      prefix = "start: ";
      from = line.find(": ", at) + 2;
    } else if (const auto at = line.find(" prepared: "); at != std::string::npos) {
      prefix = "prepare: ";
      from = at + 11;
    } else if (const auto at = line.find(" tunnel up handled in "); at != std::string::npos) {
      prefix = "up plugin: ";
      from = at + 1;
    } else {
      continue;
    }
    // Items are separated by ", " and end in " ms".
    std::istringstream items(line.substr(from));
    for (std::string item; std::getline(items, item, ',');) {
      const auto ms = item.find(" ms");
      if (ms == std::string::npos || ms == 0) continue;
      const auto number = item.rfind(' ', ms - 1);
      if (number == std::string::npos) continue;
      std::string name = item.substr(0, number);
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      phases[prefix + name].push_back(std::atof(item.c_str() + number + 1));
    }
  }
  return phases;
}

void BM_EngineConnect(benchmark::State& state) {
  Setup& s = Shared();
  platform::EventLoop loop;
  PhaseLog phases;
  engine::OpenVpnFacade facade(loop, &phases);
  facade.SetOpenVPNBin(s.service.appDir());
  engine::TOVPNProgressStatus last = engine::TOVPNProgressStatus::opvpDisconnected;
  facade.SetOnProgressStatus([&](engine::TOVPNProgressStatus p) {
    last = p;
    if (p == engine::TOVPNProgressStatus::opvpConnected) phases.Mark("CONNECTED reported");
  });
  engine::OvpnProfile conf(s.profilePath);
  // The reports come from posted steps, which wake the loop: no polling here.
  auto serve = [&](engine::TOVPNProgressStatus want) {
    return loop.processUntil([&] { return last == want; }, 60s);
  };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    phases.Begin(t0);
    facade.Connect(&conf);
    if (!serve(engine::TOVPNProgressStatus::opvpConnected)) {
      state.SkipWithError("no connection");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    s.engineMs.push_back(ms);
    for (const auto& [phase, at] : phases.At()) s.phaseMs[phase].push_back(at);
    facade.Disconnect();
    serve(engine::TOVPNProgressStatus::opvpDisconnected);
    test::WaitFor(OpenVpnGone, 20s);
  }
}

// The same OpenVPN command line, started directly; released as soon as its management port
// takes a connection; done at its CONNECTED,SUCCESS notification.
void BM_OpenVPNByHand(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    test::ChildProcess vpn({s.byHandBin, "--config", s.profilePath, "--management", "127.0.0.1",
                            std::to_string(protocol::kManagementPort), "--management-hold",
                            "--management-forget-disconnect"},
                           {}, s.work.file("byhand.log"));
    platform::TcpClient mgmt;
    std::string error;
    while (!mgmt.Connect("127.0.0.1", protocol::kManagementPort, 1s, error) && vpn.running())
      std::this_thread::sleep_for(1ms);
    s.byHandPhaseMs["management connected"].push_back(MsSince(t0));
    bool up = mgmt.Write("hold release\r\nstate on\r\n");
    std::string line;
    while (up && line.find("CONNECTED,SUCCESS") == std::string::npos) up = mgmt.ReadLine(line, 30s);
    if (!up) {
      state.SkipWithError("OpenVPN by hand did not connect");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(ms / 1000);
    s.byHandMs.push_back(ms);
    mgmt.Close();
    vpn.stop(20s);
    test::WaitFor(OpenVpnGone, 20s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The two sides take turns, so both see the same load on a shared machine.
  for (int i = 0; i < 16; ++i) {
    benchmark::RegisterBenchmark("BM_OpenVPNByHand", BM_OpenVPNByHand)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_EngineConnect", BM_EngineConnect)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  Setup& s = Shared();
  const double engine = Median(s.engineMs), byHand = Median(s.byHandMs);
  std::printf(
      "connect median: engine+service %.1f ms, OpenVPN by hand %.1f ms, ratio %.3f, "
      "added %.1f ms\n",
      engine, byHand, byHand > 0 ? engine / byHand : 0.0, engine - byHand);
  std::printf("engine phases (median ms since Connect, and since the phase before):\n");
  double before = 0;
  for (const auto& phase : kPhases) {
    const double at = Median(s.phaseMs[phase]);
    std::printf("  %-26s %7.1f  +%.1f\n", phase.c_str(), at, at - before);
    before = at;
  }
  std::printf("OpenVPN by hand: management connected %.1f ms after its start\n",
              Median(s.byHandPhaseMs["management connected"]));
  // The service's own account of each run, from its log: the medians of each phase it names.
  std::printf("service phases (median ms over the runs):\n");
  for (const auto& [phase, values] : ServicePhases(s.service.log())) {
    std::printf("  %-44s %7.1f  (%zu runs)\n", phase.c_str(), Median(values), values.size());
  }
  benchmark::Shutdown();
  return 0;
}
