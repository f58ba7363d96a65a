// The service's line relay against reading the same output straight from a pipe, in one run.
// A stand-in prints stamped lines. Flood: 200 000 lines as fast as they go; the figures are
// lines per second and the median time from a line's printing to its arrival, for both roads,
// and their ratio. Paced: 300 lines a second, about what OpenVPN itself prints at its busiest;
// the figures are the median and 99th percentile of that time for both roads.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/local_socket.h"
#include "platform/process.h"
#include "tests/integration/service/service_harness.h"
#include "protocol/ovpn_protocol.h"

namespace {

using namespace tarnwick;
constexpr long kLines = 200000;
constexpr long kPacedRate = 300;
constexpr long kPacedLines = 900;

// What the stand-in prints: how many lines, and how many a second (0: as fast as it can).
struct Output {
  long lines;
  long rate;
  void Apply() const {
    ::setenv("TARNWICK_BENCH_LINES", std::to_string(lines).c_str(), 1);
    ::setenv("TARNWICK_BENCH_RATE", std::to_string(rate).c_str(), 1);
  }
};

long long nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// What one road delivered.
struct Tally {
  long lines = 0;
  std::vector<long long> latencyNs;
  double seconds = 0;

  void line(std::string_view text) {
    const auto stamp = text.rfind("stamp ");
    if (stamp == std::string_view::npos) return;
    ++lines;
    latencyNs.push_back(nowNs() - std::atoll(std::string(text.substr(stamp + 6)).c_str()));
  }
  double medianUs() { return percentileUs(50); }
  double percentileUs(int p) {
    if (latencyNs.empty()) return 0;
    auto at = latencyNs.begin() + static_cast<long>((latencyNs.size() - 1) * p / 100);
    std::nth_element(latencyNs.begin(), at, latencyNs.end());
    return static_cast<double>(*at) / 1000.0;
  }
};

// Baseline: the stand-in's output read straight from a pipe and cut at line ends.
Tally readDirect(const Output& out) {
  Tally tally;
  tally.latencyNs.reserve(out.lines);
  out.Apply();
  platform::Pipe output = platform::MakePipe();
  platform::Process::Options options;
  options.path = LINE_PRINTER_PATH;
  options.argv = {LINE_PRINTER_PATH};
  options.output = output.write.get();
  const auto start = std::chrono::steady_clock::now();
  platform::Process printer(options);
  output.write.reset();
  platform::Event never;
  std::string pending;
  char buffer[4096];
  std::size_t n = 0;
  while (platform::ReadOrStop(output.read.get(), buffer, sizeof buffer, never, n) ==
         platform::ReadResult::Data) {
    pending.append(buffer, n);
    std::size_t begin = 0;
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', begin)) {
      tally.line(std::string_view(pending).substr(begin, end - begin));
      begin = end + 1;
    }
    pending.erase(0, begin);
  }
  tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printer.waitExit(std::chrono::seconds(10));
  return tally;
}

// The same stand-in as the service's `openvpn`, its lines arriving as records on the pipe.
class Relay {
 public:
  // The service passes its environment on to the stand-in, so the output is fixed here.
  explicit Relay(const Output& out)
      : out_(out), harness_("#!/bin/sh\nexec \"" LINE_PRINTER_PATH "\"\n") {
    out.Apply();
    harness_.start();
    test::WriteFile(harness_.file("p.ovpn"), "client\ndev tun\nremote 127.0.0.1 1194\n");
  }

  Tally run() {
    Tally tally;
    tally.latencyNs.reserve(out_.lines);
    const auto start = std::chrono::steady_clock::now();
    platform::UniqueFd fd = platform::ConnectMessageSocket(harness_.pipePath());
    const std::string request = harness_.connectRequest(harness_.file("p.ovpn"));
    if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return tally;
    char record[protocol::kRecordSize + 1];
    for (int ends = 0; ends < 2;) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const auto n = ::recv(fd.get(), record, sizeof record, 0);
      if (n <= 0) break;
      const std::string_view text(record, ::strnlen(record, static_cast<std::size_t>(n)));
      if (text == protocol::kEndMarker) {
        ++ends;
        continue;
      }
      tally.line(text);
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return tally;
  }

 private:
  const Output out_;
  test::ServiceHarness harness_;
};

void BM_RelayAgainstDirectPipe(benchmark::State& state) {
  const Output flood{kLines, 0};
  Relay relay(flood);
  double serviceRate = 0, directRate = 0, serviceUs = 0, directUs = 0;
  long lost = 0;
  for (auto _ : state) {
    Tally direct = readDirect(flood);
    Tally relayed = relay.run();
    state.SetIterationTime(relayed.seconds);
    lost += kLines - relayed.lines;
    directRate += direct.lines / direct.seconds;
    serviceRate += relayed.lines / relayed.seconds;
    directUs += direct.medianUs();
    serviceUs += relayed.medianUs();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["service_lines_per_s"] = serviceRate / runs;
  state.counters["direct_lines_per_s"] = directRate / runs;
  state.counters["rate_ratio"] = serviceRate / directRate;
  state.counters["service_median_us"] = serviceUs / runs;
  state.counters["direct_median_us"] = directUs / runs;
  state.counters["latency_ratio"] = directUs > 0 ? serviceUs / directUs : 0;
  state.counters["lines_lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_RelayAgainstDirectPipe)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RelayAtOpenVpnsRate(benchmark::State& state) {
  const Output paced{kPacedLines, kPacedRate};
  Relay relay(paced);
  Tally direct, relayed;
  for (auto _ : state) {
    Tally d = readDirect(paced);
    Tally r = relay.run();
    state.SetIterationTime(r.seconds);
    direct.latencyNs.insert(direct.latencyNs.end(), d.latencyNs.begin(), d.latencyNs.end());
    relayed.latencyNs.insert(relayed.latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
    relayed.lines += r.lines;
  }
  state.counters["service_median_us"] = relayed.medianUs();
  state.counters["service_p99_us"] = relayed.percentileUs(99);
  state.counters["direct_median_us"] = direct.medianUs();
  state.counters["direct_p99_us"] = direct.percentileUs(99);
  state.counters["lines_lost"] =
      static_cast<double>(kPacedLines * static_cast<long>(state.iterations()) - relayed.lines);
}
BENCHMARK(BM_RelayAtOpenVpnsRate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
