// The service's line relay against reading the same output straight from a pipe, in one run.
// A stand-in prints 200 000 stamped lines; the figures are lines per second and the median
// time from a line's printing to its arrival, for both roads, and their ratio.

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
  double medianUs() {
    if (latencyNs.empty()) return 0;
    auto mid = latencyNs.begin() + static_cast<long>(latencyNs.size() / 2);
    std::nth_element(latencyNs.begin(), mid, latencyNs.end());
    return static_cast<double>(*mid) / 1000.0;
  }
};

// Baseline: the stand-in's output read straight from a pipe and cut at line ends.
Tally readDirect() {
  Tally tally;
  tally.latencyNs.reserve(kLines);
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
  Relay() : harness_("#!/bin/sh\nexec \"" LINE_PRINTER_PATH "\"\n") {
    ::setenv("TARNWICK_BENCH_LINES", std::to_string(kLines).c_str(), 1);
    harness_.start();
    test::WriteFile(harness_.file("p.ovpn"), "client\ndev tun\nremote 127.0.0.1 1194\n");
  }

  Tally run() {
    Tally tally;
    tally.latencyNs.reserve(kLines);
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
  test::ServiceHarness harness_;
};

void BM_RelayAgainstDirectPipe(benchmark::State& state) {
  Relay relay;
  double serviceRate = 0, directRate = 0, serviceUs = 0, directUs = 0;
  long lost = 0;
  for (auto _ : state) {
    Tally direct = readDirect();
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

}  // namespace

BENCHMARK_MAIN();
