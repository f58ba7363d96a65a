// Click to Connected through the whole client (account request, profile download, service,
// OpenVPN with its management hold) beside OpenVPN alone started on the same profile, in the
// same run and against the same local server. Prints both medians and their ratio, and the
// median time from the click to each phase of the client's road.
// Needs root and /dev/net/tun.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "tests/integration/e2e/client_driver.h"
#include "tests/integration/e2e/local_vpn.h"
#include "tests/unit/ui/ui_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tarnwick;
using namespace tarnwick::test;

constexpr int kRuns = 5;

struct World {
  TempDir dir;
  std::unique_ptr<LocalVpnServer> server;
  std::unique_ptr<DemoAccountService> accounts;
  std::unique_ptr<Service> service;
  std::string openvpn;
  std::vector<double> alone, client;
};
World* world = nullptr;

// The phases of one connect, in the order they are reached.
const std::vector<std::string> kPhases = {
    "profile address answered", "profile downloaded and saved", "run started (pipe opened)",
    "first OpenVPN line",       "hold release asked for",       "Connected"};

// Times from the click to each phase, seconds, over all runs.
std::map<std::string, std::vector<double>> phaseTimes;

// Between the client's logic and its controller, and between the engine and the log window:
// notes when each phase is reached.
struct PhaseClock : engine::IConnectionController, engine::ILogSink {
  void Connect(const std::string& url, const std::string& user,
               const std::string& password) override {
    Mark("profile address answered");
    real->Connect(url, user, password);
  }
  void Disconnect() override { real->Disconnect(); }
  void DisconnectToSwitch() override { real->DisconnectToSwitch(); }
  bool Connected() const override { return real->Connected(); }
  void SetOnStatus(engine::TOnConnectionStatus handler) override {
    real->SetOnStatus([this, handler](const engine::ConnectionReport& report) {
      if (report.status == engine::TConnectStatus::Connected) Mark("Connected");
      if (handler) handler(report);
    });
  }
  void AddLog(const std::string& line) override {
    if (line == "Thread started.") {
      Mark("run started (pipe opened)");
    } else if (line.find("Need hold release") != std::string::npos) {
      Mark("hold release asked for");
    } else if (!line.empty() && line[0] != ' ') {
      Mark("first OpenVPN line");
    }
    if (log) log->AddLog(line);
  }
  // The saved profile's name is known once this attempt has saved it (Connect clears it).
  void Poll() {
    if (marks.count("profile address answered") && !real->CurrentFilePath().empty())
      Mark("profile downloaded and saved");
  }
  void Mark(const std::string& phase) {
    if (!marks.count(phase)) marks[phase] = Clock::now();
  }
  void Start() {
    marks.clear();
    start = Clock::now();
  }
  void Record() {
    for (const auto& [phase, at] : marks)
      phaseTimes[phase].push_back(std::chrono::duration<double>(at - start).count());
  }

  engine::ILogSink* log = nullptr;
  engine::ConnectionController* real = nullptr;
  Clock::time_point start;
  std::map<std::string, Clock::time_point> marks;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Baseline: a renamed OpenVPN on the profile, from start to "Initialization Sequence
// Completed" in its log (polled every millisecond).
void BM_OpenVpnAlone(benchmark::State& state) {
  const std::string profile = world->dir.file("alone.ovpn");
  WriteFile(profile, MakeProfile(*world->server), 0600);
  for (auto _ : state) {
    const std::string log = world->dir.file("alone.log");
    std::remove(log.c_str());
    const auto start = Clock::now();
    ChildProcess openvpn({world->openvpn, "--config", profile}, {}, log);
    const bool up = WaitFor(
        [&] {
          return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos;
        },
        60s);
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!up) {
      state.SkipWithError("OpenVPN alone did not connect");
      break;
    }
    state.SetIterationTime(took.count());
    world->alone.push_back(took.count());
    openvpn.stop();
    WaitFor([&] { return DeviceWithAddressIn(world->server->net()).empty(); }, 30s);
  }
}

// The system: a logged-in client, one click (ToggleConnection) to the Connected status.
void BM_ClientClickToConnected(benchmark::State& state) {
  PhaseClock phases;  // outlives the client, which holds it as its controller
  Client c;
  phases.log = &c.log;
  c.window.App().SetController(nullptr);
  c.controller = std::make_unique<engine::ConnectionController>(
      c.loop, QCoreApplication::applicationDirPath().toStdString(), &phases, std::string(), c.http);
  phases.real = c.controller.get();
  c.window.App().SetController(&phases);
  const auto loginStart = Clock::now();
  c.window.App().LogIn("demo", "demo");
  c.waitFor([&] { return c.window.App().LoggedIn(); }, 60s);
  phaseTimes["login answered (once)"].push_back(
      std::chrono::duration<double>(Clock::now() - loginStart).count());
  for (auto _ : state) {
    const auto start = Clock::now();
    phases.Start();
    c.window.App().ToggleConnection();
    const bool up = c.waitFor(
        [&] {
          phases.Poll();
          return c.status() == engine::TConnectStatus::Connected;
        },
        60s);
    phases.Record();
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!up) {
      state.SkipWithError(("the client did not connect:\n" + c.logText()).c_str());
      break;
    }
    state.SetIterationTime(took.count());
    world->client.push_back(took.count());
    c.window.App().ToggleConnection();
    c.waitStatus(engine::TConnectStatus::Disconnected, kDownWait);
    WaitFor([&] { return DeviceWithAddressIn(world->server->net()).empty(); }, 30s);
  }
}

BENCHMARK(BM_OpenVpnAlone)->UseManualTime()->Iterations(kRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientClickToConnected)
    ->UseManualTime()
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_e2e needs root (it makes tunnels)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // No keyring: the client keeps the login in memory only.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-no-bus", 1);
  App();
  World w;
  world = &w;
  ::setenv("XDG_CONFIG_HOME", w.dir.file("config").c_str(), 1);
  w.server = std::make_unique<LocalVpnServer>(w.dir.path(), "10.77.97", "tnsrvbe2e", "udp");
  w.accounts = std::make_unique<DemoAccountService>(
      w.dir.path(), std::vector<std::string>{w.server->countryLine("de", "Germany")});
  w.service = std::make_unique<Service>(w.dir.file("svc"), TARNWICK_SVC_PATH);
  w.openvpn = RenamedOpenVpn(w.dir.path(), "tarnwick-vpnc");
  if (!w.server->waitReady() || !w.accounts->waitReady() || !w.service->waitReady()) {
    std::fprintf(stderr, "bench_e2e: the local server, account service or service did not start\n");
    return 1;
  }
  ::setenv("TARNWICK_PIPE_DIR", w.service->pipeDir().c_str(), 1);
  ::setenv("TARNWICK_ACCOUNT_URL", (w.accounts->httpsUrl() + "/api").c_str(), 1);
  ::setenv("TARNWICK_CA_BUNDLE", (PkiDir() + "/ca.crt").c_str(), 1);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double alone = Median(w.alone), client = Median(w.client);
  std::printf("\nclick to Connected, median of %zu: %.1f ms\n", w.client.size(), client * 1000);
  std::printf("OpenVPN alone, median of %zu:      %.1f ms\n", w.alone.size(), alone * 1000);
  if (alone > 0) std::printf("ratio (client / OpenVPN alone):   %.2f\n", client / alone);
  std::printf("\nphases, median ms from the click, and the step from the phase before:\n");
  std::printf("  %-34s %8.1f\n", "login answered (once, from Log In)",
              Median(phaseTimes["login answered (once)"]) * 1000);
  double before = 0;
  for (const auto& phase : kPhases) {
    const double at = Median(phaseTimes[phase]) * 1000;
    std::printf("  %-34s %8.1f %+8.1f\n", phase.c_str(), at, at - before);
    before = at;
  }
  world = nullptr;
  // Qt must be gone before static destruction begins.
  DestroyApp();
  return 0;
}
