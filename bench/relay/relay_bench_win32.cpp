// The service's line relay on Windows (under Wine) against reading the same output straight
// from a pipe, in one run: the figures and names of relay_bench.cpp, and their ratios.
//
// Google Benchmark has no build for mingw-w64 in Debian (libbenchmark-dev ships only the
// Linux library and no sources to build it from), so this small harness times the same two
// cases itself and prints the same counter names. The stand-in openvpn.exe prints the stamped
// lines; the control module runs in this process (see win32_service_harness.h), the pipe,
// launcher and processes are real.
//
// Flood: kLines lines as fast as they go (fewer than on Linux: Wine's named pipes carry a
// 1025-byte record far more slowly than a Unix socket, and the run should stay short).
// Paced: 300 lines a second, about what OpenVPN itself prints at its busiest.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/process.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/service_win32/win32_service_harness.h"
#include "tests/support/win32/monotonic_ns.h"

namespace {

using namespace tarnwick;
using tarnwick::standin::MonotonicNs;
constexpr long kLines = 20000;
constexpr long kPacedRate = 300;
constexpr long kPacedLines = 900;
constexpr int kIterations = 3;

// What one road delivered.
struct Tally {
  long lines = 0;
  std::vector<long long> latencyNs;
  double seconds = 0;

  void line(std::string_view text) {
    const auto stamp = text.rfind("stamp ");
    if (stamp == std::string_view::npos) return;
    ++lines;
    latencyNs.push_back(MonotonicNs() - std::atoll(std::string(text.substr(stamp + 6)).c_str()));
  }
  double percentileUs(int p) {
    if (latencyNs.empty()) return 0;
    auto at = latencyNs.begin() + static_cast<long>((latencyNs.size() - 1) * p / 100);
    std::nth_element(latencyNs.begin(), at, latencyNs.end());
    return static_cast<double>(*at) / 1000.0;
  }
  double medianUs() { return percentileUs(50); }
};

std::string Mode(long lines, long rate) {
  return "stamped " + std::to_string(lines) + " " + std::to_string(rate);
}

class Bench {
 public:
  Bench() {
    harness_.start();
    profile_ = harness_.file("bench.ovpn");
  }

  // Baseline: the stand-in's output read straight from a pipe and cut at line ends.
  Tally direct(long lines, long rate) {
    test::WriteWholeFile(profile_, "# standin: " + Mode(lines, rate) + "\nclient\n");
    Tally tally;
    tally.latencyNs.reserve(lines);
    platform::Pipe output = platform::MakePipe();
    platform::Process::Options options;
    options.path = harness_.appDir() + "\\openvpn.exe";
    options.argv = {"openvpn.exe", "--config", profile_};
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
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', begin)) {
        tally.line(std::string_view(pending).substr(begin, end - begin));
        begin = end + 1;
      }
      pending.erase(0, begin);
    }
    tally.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printer.waitExit(std::chrono::seconds(10));
    // Wine's listener table fails (ERROR_FILE_NOT_FOUND) while a process it scans is still
    // going away, and the service's next run looks at that table; let this one go first.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return tally;
  }

  // The same stand-in as the service's openvpn.exe, its lines arriving as records.
  Tally relayed(long lines, long rate) {
    test::WriteWholeFile(profile_, "# standin: " + Mode(lines, rate) + "\nclient\n");
    Tally tally;
    tally.latencyNs.reserve(lines);
    const auto start = std::chrono::steady_clock::now();
    test::WinPipeClient client;
    if (!client.send(harness_.connectRequest(profile_))) return tally;
    for (int ends = 0; ends < 2;) {
      const auto record = client.next(std::chrono::seconds(30));
      if (!record) break;
      const std::string text = test::RecordText(*record);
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
  test::Win32ServiceHarness harness_;
  std::string profile_;
};

void Print(const char* name, double msPerIteration,
           const std::vector<std::pair<const char*, double>>& counters) {
  std::printf("%s/iterations:%d/manual_time %12.1f ms", name, kIterations, msPerIteration);
  for (const auto& [counter, value] : counters) std::printf(" %s=%.6g", counter, value);
  std::printf("\n");
}

void RelayAgainstDirectPipe(Bench& bench) {
  double serviceRate = 0, directRate = 0, serviceUs = 0, directUs = 0, ms = 0;
  long lost = 0;
  for (int i = 0; i < kIterations; ++i) {
    Tally direct = bench.direct(kLines, 0);
    Tally relayed = bench.relayed(kLines, 0);
    ms += relayed.seconds * 1000;
    lost += kLines - relayed.lines;
    directRate += direct.lines / direct.seconds;
    serviceRate += relayed.lines / relayed.seconds;
    directUs += direct.medianUs();
    serviceUs += relayed.medianUs();
  }
  Print("BM_RelayAgainstDirectPipe", ms / kIterations,
        {{"service_lines_per_s", serviceRate / kIterations},
         {"direct_lines_per_s", directRate / kIterations},
         {"rate_ratio", serviceRate / directRate},
         {"service_median_us", serviceUs / kIterations},
         {"direct_median_us", directUs / kIterations},
         {"latency_ratio", directUs > 0 ? serviceUs / directUs : 0},
         {"lines_lost", static_cast<double>(lost)}});
}

void RelayAtOpenVpnsRate(Bench& bench) {
  Tally direct, relayed;
  double ms = 0;
  for (int i = 0; i < kIterations; ++i) {
    Tally d = bench.direct(kPacedLines, kPacedRate);
    Tally r = bench.relayed(kPacedLines, kPacedRate);
    ms += r.seconds * 1000;
    direct.latencyNs.insert(direct.latencyNs.end(), d.latencyNs.begin(), d.latencyNs.end());
    relayed.latencyNs.insert(relayed.latencyNs.end(), r.latencyNs.begin(), r.latencyNs.end());
    relayed.lines += r.lines;
  }
  const double serviceMedian = relayed.medianUs(), directMedian = direct.medianUs();
  Print("BM_RelayAtOpenVpnsRate", ms / kIterations,
        {{"service_median_us", serviceMedian},
         {"service_p99_us", relayed.percentileUs(99)},
         {"direct_median_us", directMedian},
         {"direct_p99_us", direct.percentileUs(99)},
         {"latency_ratio", directMedian > 0 ? serviceMedian / directMedian : 0},
         {"lines_lost", static_cast<double>(kPacedLines * kIterations - relayed.lines)}});
}

}  // namespace

int main() {
  Bench bench;
  RelayAgainstDirectPipe(bench);
  RelayAtOpenVpnsRate(bench);
  return 0;
}
