// Lines per second into the log window (TForm1::AddLog, shown, the view made current once per
// turn of the event loop) beside the plain way of appending each line to a shown
// QPlainTextEdit at once. Each timed iteration appends a batch of OpenVPN-like lines and runs
// one turn of the loop. The ratio of the two is printed at the end. Runs offscreen.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "client/ui/log_window.h"

namespace {

using namespace tarnwick;

constexpr int kBatch = 2000;
QString Line(long i) {
  return QString(
             "2026-12-16 06:00:00 us=%1 TCP/UDP: Preserving recently used remote address: "
             "[AF_INET]127.0.0.1:1194")
      .arg(i);
}

void LogWindow(benchmark::State& state) {
  ui::TForm1 form;
  form.show();
  long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) form.AddLog(Line(n++));
    QCoreApplication::processEvents();
  }
  state.SetItemsProcessed(n);
}

void PlainAppend(benchmark::State& state) {
  QPlainTextEdit memo;
  memo.setUndoRedoEnabled(false);
  memo.setPlainText("Memo1");
  memo.show();
  long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) memo.appendPlainText(Line(n++));
    QCoreApplication::processEvents();
  }
  state.SetItemsProcessed(n);
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      seconds_[run.run_name.function_name] = run.real_accumulated_time / run.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double ours = seconds_["LogWindow"], plain = seconds_["PlainAppend"];
    if (ours > 0 && plain > 0)
      std::printf("log window / plain append, lines per second: %.2f\n", plain / ours);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(LogWindow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainAppend)->Unit(benchmark::kMillisecond)->MinTime(1.0);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  auto app = std::make_unique<QApplication>(argc, argv);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  app.reset();
  return 0;
}
