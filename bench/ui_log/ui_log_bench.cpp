// Two measures of the client's windows, offscreen, each beside its baseline in the same run:
// - Lines per second into the log window (LogWindow::AddLog, shown, the view made current once
//   per turn of the event loop) beside the plain way of appending each line to a shown
//   QPlainTextEdit at once. Each timed iteration appends a batch of OpenVPN-like lines and
//   runs one turn of the loop.
// - The longest stall of the main loop (the longest gap between two turns of a 1 ms timer)
//   during a login whose account service answers after 5 s, beside the same window idle for
//   as long. A login that blocked the main thread would stall it for the whole 5 s.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/ui/log_window.h"
#include "client/ui/login_frame.h"
#include "client/ui/main_window.h"
#include "client/ui/qt_main_loop.h"
#include "tests/integration/ui/account_service.h"
#include "tests/support/test_support.h"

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
  ui::LogWindow form;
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

using Clock = std::chrono::steady_clock;
constexpr auto kLoginDelay = std::chrono::seconds(5);
test::AccountService* accounts = nullptr;

// Serves the main loop for the given time, or until done(); returns the longest gap between
// two turns of a 1 ms timer, in seconds.
double LongestStall(ui::QtMainLoop& loop, Clock::duration span, const std::function<bool()>& done) {
  QElapsedTimer sinceTurn;
  qint64 longest = 0;
  QTimer turns;
  QObject::connect(&turns, &QTimer::timeout, [&] {
    longest = std::max(longest, sinceTurn.nsecsElapsed());
    sinceTurn.restart();
  });
  turns.start(1);
  sinceTurn.start();
  const auto end = Clock::now() + span;
  loop.processUntil(
      [&] { return Clock::now() >= end || done(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(span) + std::chrono::seconds(30));
  longest = std::max(longest, sinceTurn.nsecsElapsed());
  return static_cast<double>(longest) / 1e9;
}

// A started main window on the login frame, with the account service answering after 5 s.
struct LoginWindow {
  LoginWindow() : window(loop, Options()) {
    window.SetMessageHandler([](const QString&) {});
    window.App().Start();
    loop.processUntil([&] { return !window.App().Starting(); }, std::chrono::seconds(30));
    window.show();
  }
  app::ClientOptions Options() {
    app::ClientOptions options;
    options.accountUrl = accounts->BaseUrl();
    options.settingsFile = settings.file("Tarnwick.conf");
    return options;
  }
  test::TempDir settings;
  ui::QtMainLoop loop;
  ui::MainWindow window;
};

void IdleLoopStall(benchmark::State& state) {
  LoginWindow w;
  for (auto _ : state)
    state.SetIterationTime(LongestStall(w.loop, kLoginDelay, [] { return false; }));
}

void LoginLoopStall(benchmark::State& state) {
  for (auto _ : state) {
    LoginWindow w;
    w.window.loginFrame->userNameBox->setText("demo");
    w.window.loginFrame->passwordBox->setText("secret");
    w.window.logInAction->trigger();
    state.SetIterationTime(
        LongestStall(w.loop, kLoginDelay * 3, [&] { return w.window.App().LoggedIn(); }));
    if (!w.window.App().LoggedIn()) state.SkipWithError("the login was not answered");
  }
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
    const double login = seconds_["LoginLoopStall"], idle = seconds_["IdleLoopStall"];
    if (login > 0 && idle > 0)
      std::printf(
          "longest main-loop stall, login waiting %lld s / idle: %.1f ms / %.1f ms = %.2f\n",
          static_cast<long long>(kLoginDelay.count()), login * 1000, idle * 1000, login / idle);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(LogWindow)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(PlainAppend)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(IdleLoopStall)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(LoginLoopStall)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  auto app = std::make_unique<QApplication>(argc, argv);
  benchmark::Initialize(&argc, argv);
  // No keyring: the stored login stays in memory only.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-no-bus");
  test::AccountService service;
  nlohmann::json slow = test::Answer(200, "http://127.0.0.1:9/profile.ovpn");
  slow["delay"] = static_cast<double>(kLoginDelay.count());
  service.SetPlan(
      {{"GetOVPN", {slow}},
       {"GetVPNServers", {test::Answer(200, R"([{"code":"us","name":"United States"}])")}}});
  accounts = &service;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  accounts = nullptr;
  app.reset();
  return 0;
}
