// Messages per second through TPipeServer/TPipeClient (Write on the main thread to
// OnPipeMessage on the other component's main thread) beside the system's raw channel
// (raw_channel.h) carrying the same messages between two threads. The ratio
// of the two is printed at the end; absolute rates drift on a shared machine, the ratio less.
// Each case runs five times, the runs of all cases interleaved at random, and the ratio is
// taken of the medians, so that a burst of load elsewhere weighs on both sides alike.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipes/raw_channel.h"
#include "pipes/pipe_client.h"
#include "pipes/pipe_server.h"
#include "platform/event_loop.h"
#include "protocol/ovpn_protocol.h"

namespace {

using namespace tarnwick;

// Messages per timed iteration. For 64 KiB messages the batch is about what a socket buffer
// holds, so the run measures the transport rather than the heap growing by a thousand copies.
int Batch(std::size_t size) {
  return size > 4096 ? 32 : 1000;
}
constexpr std::size_t kSmall = protocol::kRecordSize;  // the service's reply record
constexpr std::size_t kLarge = 64 * 1024;

enum Direction { ServerToClient, ClientToServer };

// Raw baseline: one thread sends kBatch messages, another takes them with blocking reads.
void RawBaseline(benchmark::State& state, std::size_t size) {
  std::unique_ptr<bench::RawChannel> channel;
  try {
    channel = std::make_unique<bench::RawChannel>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const int kBatch = Batch(size);
  std::vector<char> out(size, 'x');
  std::atomic<long> batches{0};
  std::thread reader([&, kBatch] {
    std::vector<char> in(size);
    for (;;) {
      for (int i = 0; i < kBatch; ++i) {
        if (!channel->Receive(in.data(), in.size())) return;
      }
      batches.fetch_add(1);
      batches.notify_one();
    }
  });
  long expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) channel->Send(out.data(), out.size());
    ++expected;
    // Blocks like the library's loop does, instead of spinning against the reader for the CPU.
    for (long seen = batches.load(); seen < expected; seen = batches.load()) batches.wait(seen);
  }
  channel->CloseSend();
  reader.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The library: the writer's Write queues, its worker sends; the reader's worker receives and
// the main loop raises OnPipeMessage. One main loop serves both components.
void PipeComponents(benchmark::State& state, std::size_t size, Direction direction) {
  std::unique_ptr<bench::BenchPipePlace> place;
  try {
    place = std::make_unique<bench::BenchPipePlace>();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  long received = 0;
  {
    platform::EventLoop loop;
    pipes::TPipeServer server(loop);
    pipes::TPipeClient client(loop);
    pipes::PipeHandle pipe = pipes::kInvalidPipe;
    server.OnPipeConnect = [&](pipes::TPipeComponent&, pipes::PipeHandle p) { pipe = p; };
    auto count = [&](pipes::TPipeComponent&, pipes::PipeHandle, std::span<const std::uint8_t>) {
      ++received;
    };
    server.OnPipeMessage = count;
    client.OnPipeMessage = count;
    server.SetActive(true);
    if (!client.Connect(1000) ||
        !loop.processUntil([&] { return pipe != pipes::kInvalidPipe; }, std::chrono::seconds(5))) {
      state.SkipWithError("no connection");
      return;
    }
    const int kBatch = Batch(size);
    std::vector<std::uint8_t> out(size, 'x');
    long expected = 0;
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        if (direction == ServerToClient) {
          server.Write(pipe, out);
        } else {
          client.Write(out);
        }
      }
      expected += kBatch;
      loop.processUntil([&] { return received >= expected; }, std::chrono::seconds(30));
    }
    client.Disconnect(true);
    server.SetActive(false);
  }
  state.SetItemsProcessed(received);
}

void BM_Raw_1025(benchmark::State& s) {
  RawBaseline(s, kSmall);
}
void BM_Pipe_1025_ServerToClient(benchmark::State& s) {
  PipeComponents(s, kSmall, ServerToClient);
}
void BM_Raw_64KiB(benchmark::State& s) {
  RawBaseline(s, kLarge);
}
void BM_Pipe_64KiB_ClientToServer(benchmark::State& s) {
  PipeComponents(s, kLarge, ClientToServer);
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Raw_1025)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Pipe_1025_ServerToClient)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Raw_64KiB)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
BENCHMARK(BM_Pipe_64KiB_ClientToServer)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);

// Keeps every run's rate so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    Ratio("1025-byte messages, server to client", "BM_Pipe_1025_ServerToClient", "BM_Raw_1025");
    Ratio("64 KiB messages, client to server", "BM_Pipe_64KiB_ClientToServer", "BM_Raw_64KiB");
  }

 private:
  void Ratio(const char* what, const std::string& pipe, const std::string& raw) const {
    const double p = Rate(pipe), r = Rate(raw);
    if (p <= 0 || r <= 0) return;
    std::printf("%s: pipe %.0f msg/s, raw channel %.0f msg/s (medians), ratio %.2f\n", what, p, r,
                p / r);
  }
  double Rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved unless the command line says otherwise (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
