/*
 * Runs repeated connect/disconnect cycles against the service and gathers them into a SoakReport.
 * PipeCycles drives each run through PipeRun, which speaks the pipe protocol directly.
 * EngineCycles drives the client's facade and serves its event loop between steps. Each cycle adds
 * its time and its connected and ended counts, and the first failing cycle stops the loop with its
 * transcript and the tail of the service log. After the baseline cycle and after the last one,
 * Settle waits for OpenVPN to exit and for the process figures to hold still. FiguresOf then reads
 * /proc for the service and for this process, and Problems compares the two snapshots.
 */
#include "tests/integration/service/soak.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "platform/process_list.h"
#include "platform/unique_fd.h"
#include "protocol/ovpn_protocol.h"
#include "tests/support/recording_log.h"

namespace tarnwick::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using P = engine::TOVPNProgressStatus;

namespace {

// "Name: value" from /proc/PID/status, or -1.
long StatusValue(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // std::stol skips the blanks after the colon and stops at " kB", so "VmRSS:   1234 kB" gives
    // 1234; a missing file or field falls through to -1.
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// One run as the client's runner speaks it; "" when it connected and ended, else what failed.
std::string PipeRun(ServiceHarness& service, const std::string& profile, bool& connected) {
  // The explicit length 12 keeps the trailing NUL: "disconnect\r" is 11 characters, and
  // constructing from the literal alone would stop at the embedded "\0".
  const std::string disconnect("disconnect\r\0", 12);
  PipeClient client(service.pipePath());
  if (!client.send(service.connectRequest(profile))) return "the connect request failed";
  // Declared outside the loop so the management connection stays open until the run returns.
  platform::UniqueFd management;
  std::string transcript;
  for (;;) {
    const auto record = client.next(std::chrono::seconds(60));
    if (!record) return "no record within 60 s:\n" + transcript;
    if (record->size() != protocol::kRecordSize) {
      return "a record of " + std::to_string(record->size()) + " bytes:\n" + transcript;
    }
    const std::string text = RecordText(*record);
    transcript += text + "\n";
    // connected is the caller's flag, so it reports whether Connected was reached even when this
    // returns a failure; an end record before Connected fails the run.
    if (text == protocol::kEndMarker) {
      return connected ? "" : "ended before Connected:\n" + transcript;
    }
    if (text.find("Need hold release from management interface") != std::string::npos) {
      // The hold is released through the most recent endpoint record the client has received.
      if (client.endpoints().empty()) return "no endpoint record before the hold:\n" + transcript;
      management = ReleaseHold(client.endpoints().back());
      if (!management) return "the management port took no connection:\n" + transcript;
    }
    if (!connected && text.find("Initialization Sequence Completed") != std::string::npos) {
      connected = true;
    }
    // Stopping: one disconnect request per record until the end record, as the runner does.
    if (connected && !client.send(disconnect)) return "the disconnect request failed";
  }
}

std::string Tail(const std::string& text, std::size_t size) {
  // std::min keeps the start in range: with size 4000, a 100-character text comes back whole and a
  // 10000-character text yields its last 4000 characters.
  return text.substr(text.size() - std::min(text.size(), size));
}

void Sleep(std::chrono::milliseconds t) {
  std::this_thread::sleep_for(t);
}

// The cycle after which the figures are the baseline: the first tenth warms up the allocator's
// arenas and caches (their growth then stops), while a leak of each run's records or buffers
// goes on growing over the other nine tenths.
int BaselineCycle(int cycles) {
  // For 300 cycles this is index 29, the 30th cycle. For fewer than 20 cycles it is index 0, the
  // first cycle. Summary prints the index plus one.
  return std::max(1, cycles / 10) - 1;
}

}  // namespace

ProcessFigures FiguresOf(pid_t pid) {
  ProcessFigures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The error_code overload means a process that has gone leaves descriptors at 0 instead of
  // throwing.
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++f.descriptors;
  }
  f.rssKb = StatusValue(pid, "VmRSS");
  // Stays -1 when the status file or its Threads line cannot be read.
  f.threads = static_cast<int>(StatusValue(pid, "Threads"));
  return f;
}

std::string ToString(const ProcessFigures& f) {
  return std::to_string(f.descriptors) + " descriptors, VmRSS " + std::to_string(f.rssKb) +
         " kB, " + std::to_string(f.threads) + " threads";
}

double SoakReport::MeanCycleMs(std::size_t from, std::size_t to) const {
  // The range is clamped to the recorded cycles, and an empty range yields 0 rather than a
  // division by zero.
  to = std::min(to, cycleMs.size());
  if (from >= to) return 0;
  return std::accumulate(cycleMs.begin() + from, cycleMs.begin() + to, 0.0) / (to - from);
}

std::string SoakReport::Summary(const std::string& title) const {
  std::ostringstream out;
  const std::size_t n = cycleMs.size();
  const std::size_t tenth = std::max<std::size_t>(1, n / 10);
  // With no cycles, tenth is still 1 and n - tenth wraps around, but MeanCycleMs then sees from >=
  // to and returns 0. With 300 cycles, the two means cover cycles 0..29 and 270..299.
  const double first = MeanCycleMs(0, tenth), last = MeanCycleMs(n - tenth, n);
  out << title << ": " << cycles << " cycles, " << connected << " connected, " << ended
      << " ended\n"
      << "  cycle time: mean " << MeanCycleMs(0, n) << " ms; first " << tenth << " cycles " << first
      << " ms, last " << tenth << " cycles " << last << " ms, ratio last/first "
      << (first > 0 ? last / first : 0.0) << "; slowest "
      << (n ? *std::max_element(cycleMs.begin(), cycleMs.end()) : 0.0) << " ms\n"
      << "  service after cycle " << BaselineCycle(cycles) + 1 << ": " << ToString(serviceFirst)
      << "\n"
      << "  service after the last cycle: " << ToString(serviceLast) << "\n"
      << "  this process after cycle " << BaselineCycle(cycles) + 1 << ": " << ToString(selfFirst)
      << "\n"
      << "  this process after the last cycle: " << ToString(selfLast) << "\n"
      << "  OpenVPN left running: " << (openVpnLeft ? "yes" : "no") << "\n";
  // The failure block is printed only when some cycle failed.
  if (!failure.empty()) out << "  first failure: " << failure << "\n";
  return out.str();
}

std::string SoakReport::Problems(long rssToleranceKb) const {
  std::string problems;
  // Each failed check appends its message as one line, so an empty result means every check held.
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  expect(failure.empty(), failure);
  expect(connected == cycles && ended == cycles, "not every cycle connected and ended");
  expect(serviceLast.descriptors == serviceFirst.descriptors, "the service's descriptors changed");
  expect(serviceLast.threads == serviceFirst.threads, "the service's threads changed");
  // Memory is checked only for the service; this process's resident size is reported but not
  // compared.
  expect(serviceLast.rssKb <= serviceFirst.rssKb + rssToleranceKb,
         "the service's memory grew by more than " + std::to_string(rssToleranceKb) + " kB");
  expect(selfLast.descriptors == selfFirst.descriptors, "this process's descriptors changed");
  expect(selfLast.threads == selfFirst.threads, "this process's threads changed");
  expect(!openVpnLeft, "an OpenVPN was left running");
  return problems;
}

SoakBed::SoakBed() {
  // The service is started before the server and the profile are made.
  service_.start();
  // TCP: the server drops a client's instance as soon as its connection closes. Over UDP each
  // stopped client's instance would stay until its keepalive ran out, hundreds at once in a
  // soak, until the address pool ran dry and the server answered no more clients.
  server_ = std::make_unique<LocalVpnServer>(work_.path(), "10.77.91", "tnsrvsoak", "tcp");
  // The constructor throws, with the server's log, when the server never becomes ready, so no
  // SoakBed exists without a working server.
  if (!server_->waitReady()) throw std::runtime_error("the OpenVPN server: " + server_->log());
  profile_ = work_.file("soak.ovpn");
  WriteFile(profile_, MakeProfile(*server_), 0600);
}

SoakBed::~SoakBed() = default;

ProcessFigures SoakBed::Settle(bool& openVpnLeft, const Pause& pause) {
  // The flag is true when an OpenVPN still runs after 20 s. Each call overwrites it, so the report
  // keeps the value from the last settle.
  openVpnLeft = !WaitFor([] { return !OpenVpnRunning(); }, std::chrono::seconds(20));
  const pid_t svc = service_.process().pid();
  const auto same = [](const ProcessFigures& a, const ProcessFigures& b) {
    return a.descriptors == b.descriptors && a.threads == b.threads;
  };
  ProcessFigures last = FiguresOf(svc), lastSelf = FiguresOf(::getpid());
  int steady = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Stops after five consecutive 100 ms samples in which both processes' descriptors and threads
  // equal the previous sample, or at the 10 s deadline. Past the deadline, the last figures are
  // returned unsettled. Resident size plays no part in deciding steadiness.
  while (steady < 5 && Clock::now() < deadline) {
    pause(std::chrono::milliseconds(100));
    const auto now = FiguresOf(svc), nowSelf = FiguresOf(::getpid());
    steady = same(now, last) && same(nowSelf, lastSelf) ? steady + 1 : 0;
    last = now;
    lastSelf = nowSelf;
  }
  // Only the service's figures are returned; callers read this process's figures themselves right
  // after.
  return last;
}

SoakReport SoakBed::PipeCycles(int cycles) {
  SoakReport report;
  // The loop stops after the first failure, so report.cycles can be less than asked; the tests
  // check it against the requested count.
  for (int i = 0; i < cycles && report.failure.empty(); ++i) {
    const auto t0 = Clock::now();
    bool connected = false;
    const std::string failure = PipeRun(service_, profile_, connected);
    report.cycleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++report.cycles;
    if (connected) ++report.connected;
    if (failure.empty()) {
      ++report.ended;
    } else {
      report.failure = "cycle " + std::to_string(i + 1) + ": " + failure + "service log (tail):\n" +
                       Tail(service_.log(), 4000);
    }
    // The baseline is taken after the baseline cycle ends. Its settle time is not counted in
    // cycleMs, because t0 is taken afresh on the next iteration.
    if (i == BaselineCycle(cycles)) {
      report.serviceFirst = Settle(report.openVpnLeft, Sleep);
      report.selfFirst = FiguresOf(::getpid());
    }
  }
  report.serviceLast = Settle(report.openVpnLeft, Sleep);
  report.selfLast = FiguresOf(::getpid());
  return report;
}

SoakReport SoakBed::EngineCycles(int cycles) {
  SoakReport report;
  ::setenv(protocol::kPipeDirVariable, service_.pipeDir().c_str(), 1);
  platform::EventLoop loop;
  RecordingLog log;
  engine::OpenVpnFacade facade(loop, &log);
  facade.SetOpenVPNBin(service_.appDir());
  std::vector<P> reports;
  // Collects the progress statuses the facade reports; it is cleared at the start of every cycle.
  facade.SetOnProgressStatus([&](P p) { reports.push_back(p); });
  engine::OvpnProfile conf(profile_);
  const auto reported = [&](P p) {
    return std::find(reports.begin(), reports.end(), p) != reports.end();
  };
  const auto serve = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    // Runs the event loop in slices of at most 5 ms inside WaitFor's time limit. The result is not
    // checked here: whether the cycle went as wanted is judged afterwards from reports.
    return WaitFor([&] { return loop.processUntil(done, std::chrono::milliseconds(5)); }, limit);
  };
  // The engine's threads hand their ends to the main thread, so settling serves the loop.
  const Pause serveLoop = [&](std::chrono::milliseconds t) {
    // The predicate never holds, so the loop is served for the whole pause.
    loop.processUntil([] { return false; }, t);
  };
  for (int i = 0; i < cycles && report.failure.empty(); ++i) {
    // Both are cleared so that a failure message shows only the failing cycle's reports and engine
    // log.
    reports.clear();
    log.lines.clear();
    const auto t0 = Clock::now();
    // As the connection controller asks (the credentials are not used).
    facade.Connect(&conf, "soak", "soak");
    // Waiting for Disconnected as well lets a failed connect move on without waiting out the 90 s.
    serve([&] { return reported(P::opvpConnected) || reported(P::opvpDisconnected); },
          std::chrono::seconds(90));
    if (facade.Connected()) ++report.connected;
    // Disconnect is called whether or not the connect succeeded.
    facade.Disconnect();
    serve([&] { return reported(P::opvpDisconnected); }, std::chrono::seconds(60));
    report.cycleMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++report.cycles;
    // The sequence must match exactly, so a missing, repeated or extra status fails the cycle. For
    // example, Connecting followed by Disconnected fails even when the state is stopped.
    const bool asWanted =
        reports == std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected} &&
        facade.OpenVPN().State() == engine::TOpenVPNState::opsStopped &&
        facade.DisconnectedReason() == engine::TDisconnectedReason::drsNormal;
    if (asWanted) {
      ++report.ended;
    } else {
      std::string seen;
      // Statuses, state and reason are printed as their integer values.
      for (P p : reports) seen += std::to_string(static_cast<int>(p)) + " ";
      report.failure = "cycle " + std::to_string(i + 1) + ": reports " + seen + "state " +
                       std::to_string(static_cast<int>(facade.OpenVPN().State())) + " reason " +
                       std::to_string(static_cast<int>(facade.DisconnectedReason())) +
                       "\nengine log:\n" + log.text() + "service log (tail):\n" +
                       Tail(service_.log(), 4000);
    }
    if (i == BaselineCycle(cycles)) {
      // Settling here serves the loop, so the ends handed over by the engine's threads are
      // processed while the figures settle.
      report.serviceFirst = Settle(report.openVpnLeft, serveLoop);
      report.selfFirst = FiguresOf(::getpid());
    }
  }
  report.serviceLast = Settle(report.openVpnLeft, serveLoop);
  report.selfLast = FiguresOf(::getpid());
  ::unsetenv(protocol::kPipeDirVariable);
  return report;
}

}  // namespace tarnwick::test
