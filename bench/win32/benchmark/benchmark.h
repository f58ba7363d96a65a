/*
 * A registered case runs as follows: BENCHMARK stores it in Registry() during static
 * initialisation, RunSpecifiedBenchmarks lists each of its repetitions, shuffled when Initialize
 * turned interleaving on, and each repetition calls RunOnce. RunOnce hands the case's function a
 * fresh State, whose range-for loop starts the clock in begin() and stops it in Finish() once the
 * loop ends. Each repetition's State becomes a Run; when all have run, each case gets its Runs
 * plus a median aggregate, and the reporter receives them in registration order.
 */
#pragma once

// Google Benchmark's interface as far as this project's benchmarks use it, for the Windows
// build only: Debian ships the library built for Linux alone, so the Windows benchmarks compile
// against this small runner instead. It keeps the library's meaning: timed iterations grown
// until a case has run for its minimum time, repetitions, random interleaving of the
// repetitions of all cases, items per second, and a median aggregate per case handed to the
// reporter. Figures under Wine are Wine's; they are reported, never held to a bar.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

struct Counter {
  // Implicit from double, so `state.counters["name"] = 1.5;` works as it does with the library.
  Counter(double v = 0) : value(v) {}
  double value;
};

class State {
 public:
  using Clock = std::chrono::steady_clock;
  explicit State(std::int64_t iterations) : max_(iterations) {}

  // Variables of this type draw no unused-variable warning, as the library's own do.
  struct __attribute__((unused)) Value {};
  // The range-for compares against end() before every pass. The first false comparison, when left
  // reaches 0 or the case has called SkipWithError, is what calls Finish.
  struct Iterator {
    State* state;
    std::int64_t left;
    bool operator!=(const Iterator& other) const {
      if (left != other.left && !state->skipped_) return true;
      state->Finish();
      return false;
    }
    void operator++() { --left; }
    Value operator*() const { return {}; }
  };
  // The clock starts here, so setup before the loop is untimed; Finish stops it when the loop
  // exits, so code after the loop is untimed as well.
  Iterator begin() {
    started_ = Clock::now();
    return {this, max_};
  }
  Iterator end() { return {this, 0}; }

  void SkipWithError(const char* message) {
    skipped_ = true;
    error_ = message;
  }
  void SetItemsProcessed(std::int64_t items) { items_ = items; }
  // Adds up across iterations; a manual-time case reports the sum, not the last value.
  void SetIterationTime(double seconds) { manualSeconds_ += seconds; }
  std::int64_t iterations() const { return done_; }

  std::map<std::string, Counter> counters;

  // The runner's side.
  bool skipped() const { return skipped_; }
  const std::string& error() const { return error_; }
  double realSeconds() const { return realSeconds_; }
  double manualSeconds() const { return manualSeconds_; }
  std::int64_t items() const { return items_; }

 private:
  // Runs once per State. A skipped case records 0 iterations, so it reports 0 time per iteration.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    realSeconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
    done_ = skipped_ ? 0 : max_;
  }

  std::int64_t max_;
  std::int64_t done_ = 0;
  std::int64_t items_ = 0;
  bool skipped_ = false;
  bool finished_ = false;
  std::string error_;
  Clock::time_point started_;
  double realSeconds_ = 0;
  double manualSeconds_ = 0;
};

namespace internal {

class Benchmark {
 public:
  Benchmark(std::string name, std::function<void(State&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  // Does nothing: real time is already used unless UseManualTime was called.
  Benchmark* UseRealTime() { return this; }
  Benchmark* UseManualTime() {
    manualTime_ = true;
    return this;
  }
  Benchmark* MinTime(double seconds) {
    minTime_ = seconds;
    return this;
  }
  Benchmark* Repetitions(int n) {
    repetitions_ = n;
    return this;
  }
  Benchmark* Iterations(std::int64_t n) {
    iterations_ = n;
    return this;
  }
  Benchmark* Unit(TimeUnit unit) {
    unit_ = unit;
    return this;
  }

  const std::string& name() const { return name_; }
  int repetitions() const { return repetitions_; }
  TimeUnit unit() const { return unit_; }
  // One repetition: a fixed count when one is given, else grown until minTime is reached.
  State RunOnce() const {
    std::int64_t n = iterations_ > 0 ? iterations_ : 1;
    for (;;) {
      State state(n);
      fn_(state);
      const double seconds = Seconds(state);
      // A fixed iteration count, a skip, reaching minTime or the one-billion cap ends the search;
      // otherwise the whole attempt is discarded and rerun with more iterations.
      if (iterations_ > 0 || state.skipped() || seconds >= minTime_ || n >= 1000000000) {
        return state;
      }
      // With minTime 0.5: n=1 taking 0.01 s gives grow min(10, 70) = 10, so n=10; 0.1 s gives grow
      // 7, so n=70; 0.7 s ≥ 0.5, so that State is returned. A zero reading grows tenfold, and n
      // always rises by at least one.
      const double grow = seconds <= 0 ? 10.0 : std::min(10.0, 1.4 * minTime_ / seconds);
      n = std::max<std::int64_t>(n + 1, static_cast<std::int64_t>(n * grow));
    }
  }
  double Seconds(const State& state) const {
    return manualTime_ ? state.manualSeconds() : state.realSeconds();
  }

 private:
  std::string name_;
  std::function<void(State&)> fn_;
  bool manualTime_ = false;
  double minTime_ = 0.5;
  int repetitions_ = 1;
  std::int64_t iterations_ = 0;
  TimeUnit unit_ = kNanosecond;
};

// A function-local static, so BENCHMARK initialisers in any translation unit can register before
// main whatever the initialisation order.
inline std::vector<std::unique_ptr<Benchmark>>& Registry() {
  static std::vector<std::unique_ptr<Benchmark>> benchmarks;
  return benchmarks;
}

inline Benchmark* Register(const char* name, void (*fn)(State&)) {
  Registry().push_back(std::make_unique<Benchmark>(name, fn));
  return Registry().back().get();
}

inline bool& Interleave() {
  static bool interleave = false;
  return interleave;
}

}  // namespace internal

class ConsoleReporter {
 public:
  struct Run {
    enum RunType { RT_Iteration, RT_Aggregate };
    struct Name {
      std::string function_name;
    };
    Name run_name;
    RunType run_type = RT_Iteration;
    std::string aggregate_name;
    std::int64_t iterations = 0;
    double seconds = 0;
    TimeUnit unit = kNanosecond;
    std::map<std::string, Counter> counters;
    std::string error;
  };
  virtual ~ConsoleReporter() = default;
  // Virtual so a subclass can read the runs, for example to compute ratios, before printing them.
  virtual void ReportRuns(const std::vector<Run>& runs) {
    for (const auto& run : runs) Print(run);
  }

 private:
  static void Print(const Run& run) {
    std::string name = run.run_name.function_name;
    if (run.run_type == Run::RT_Aggregate) name += "_" + run.aggregate_name;
    if (!run.error.empty()) {
      std::printf("%-44s ERROR: %s\n", name.c_str(), run.error.c_str());
      return;
    }
    // Indexed by TimeUnit, whose enumerators run nanosecond to second in this order.
    static constexpr double kScale[] = {1e9, 1e6, 1e3, 1};
    static constexpr const char* kUnit[] = {"ns", "us", "ms", "s"};
    const double perIteration =
        run.iterations > 0 ? run.seconds / static_cast<double>(run.iterations) : 0;
    std::printf("%-44s %12.3f %s %10lld", name.c_str(), perIteration * kScale[run.unit],
                kUnit[run.unit], static_cast<long long>(run.iterations));
    for (const auto& [key, counter] : run.counters) {
      std::printf("  %s=%.4g", key.c_str(), counter.value);
    }
    std::printf("\n");
  }
};

namespace internal {

inline double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // With an even count the two middle values are averaged: {1,2,3,4} gives 2.5, while {3,1,2}
  // gives 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median aggregate of a case's repetitions: time per iteration and every counter.
inline ConsoleReporter::Run Median(const std::vector<ConsoleReporter::Run>& runs) {
  // The counter keys come from the first repetition; for each key, only the runs that have it feed
  // its median.
  ConsoleReporter::Run median = runs.front();
  median.run_type = ConsoleReporter::Run::RT_Aggregate;
  median.aggregate_name = "median";
  // seconds already holds the median time per iteration, so one iteration keeps Print's division
  // from changing it.
  median.iterations = 1;
  std::vector<double> times;
  for (const auto& run : runs) {
    times.push_back(run.iterations > 0 ? run.seconds / static_cast<double>(run.iterations) : 0);
  }
  median.seconds = MedianOf(times);
  for (auto& [key, counter] : median.counters) {
    std::vector<double> values;
    for (const auto& run : runs) {
      const auto it = run.counters.find(key);
      if (it != run.counters.end()) values.push_back(it->second.value);
    }
    counter.value = MedianOf(values);
  }
  return median;
}

}  // namespace internal

// Only the interleaving flag is read; every other argument is ignored and argc is left as it is.
inline void Initialize(int* argc, char** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--benchmark_enable_random_interleaving=true") internal::Interleave() = true;
    if (arg == "--benchmark_enable_random_interleaving=false") internal::Interleave() = false;
  }
}

inline void RunSpecifiedBenchmarks(ConsoleReporter* reporter = nullptr) {
  ConsoleReporter console;
  if (!reporter) reporter = &console;
  using Run = ConsoleReporter::Run;
  // Every repetition of every case, in registration order or shuffled.
  std::vector<internal::Benchmark*> order;
  // Each case appears repetitions() times, so shuffling mixes repetitions of different cases.
  for (const auto& b : internal::Registry()) order.insert(order.end(), b->repetitions(), b.get());
  if (internal::Interleave())
    std::shuffle(order.begin(), order.end(), std::mt19937(std::random_device{}()));
  std::map<internal::Benchmark*, std::vector<Run>> runs;
  for (auto* b : order) {
    State state = b->RunOnce();
    Run run;
    run.run_name.function_name = b->name();
    run.iterations = state.iterations();
    run.seconds = b->Seconds(state);
    run.unit = b->unit();
    run.error = state.error();
    run.counters = state.counters;
    // Uses the manual time for a manual-time case, so the rate follows the time the case itself
    // reported.
    if (state.items() > 0 && run.seconds > 0) {
      run.counters["items_per_second"] = static_cast<double>(state.items()) / run.seconds;
    }
    runs[b].push_back(run);
  }
  for (const auto& b : internal::Registry()) {
    auto& list = runs[b.get()];
    // A median is added only when there are at least two repetitions and the first one has no
    // error.
    if (list.size() > 1 && list.front().error.empty()) list.push_back(internal::Median(list));
    reporter->ReportRuns(list);
  }
}

inline void Shutdown() {}

}  // namespace benchmark

#define BENCHMARK_NAME_JOIN2(a, b) a##b
#define BENCHMARK_NAME_JOIN(a, b) BENCHMARK_NAME_JOIN2(a, b)
// __LINE__ gives each registration its own variable name, and #fn reports the function's spelled
// name as the case name.
#define BENCHMARK(fn)                                                            \
  [[maybe_unused]] static ::benchmark::internal::Benchmark* BENCHMARK_NAME_JOIN( \
      benchmark_registered_, __LINE__) = ::benchmark::internal::Register(#fn, fn)
#define BENCHMARK_MAIN()                   \
  int main(int argc, char** argv) {        \
    ::benchmark::Initialize(&argc, argv);  \
    ::benchmark::RunSpecifiedBenchmarks(); \
    ::benchmark::Shutdown();               \
    return 0;                              \
  }
