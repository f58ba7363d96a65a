#pragma once

// Connect/disconnect soaks through the real service, a real OpenVPN and a real OpenVPN server
// on loopback: each cycle connects, waits for Connected, disconnects, waits for the end, and
// the next cycle connects at once. Shared by service_soak_test and bench/soak. Needs root and
// /dev/net/tun; run under `flock /tmp/tarnwick-tunnel.lock`.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/e2e/local_vpn.h"
#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {

// What a process holds, from /proc.
struct ProcessFigures {
  int descriptors = 0;
  long rssKb = 0;
  int threads = 0;
};
ProcessFigures FiguresOf(pid_t pid);
std::string ToString(const ProcessFigures& f);

struct SoakReport {
  int cycles = 0;     // cycles run
  int connected = 0;  // cycles that reached Connected
  int ended = 0;      // cycles that ended as asked
  // The first failure, with what led to it; empty when every cycle connected and ended.
  std::string failure;
  std::vector<double> cycleMs;
  // Settled figures after the first tenth of the cycles (the baseline) and after the last.
  ProcessFigures serviceFirst, serviceLast;
  ProcessFigures selfFirst, selfLast;
  // An OpenVPN process still running after the last cycle had settled.
  bool openVpnLeft = false;

  double MeanCycleMs(std::size_t from, std::size_t to) const;
  // What is wrong, one line each: a cycle that did not connect or end, descriptors or threads
  // (of the service or of this process) not the same after the last cycle as at the baseline,
  // the service's memory grown by more than rssToleranceKb, an OpenVPN left. Empty when none.
  std::string Problems(long rssToleranceKb) const;
  // Cycle times and figures, one block for printing.
  std::string Summary(const std::string& title) const;
};

// The service, a server and one profile, shared by both soaks.
class SoakBed {
 public:
  SoakBed();
  ~SoakBed();
  SoakBed(const SoakBed&) = delete;
  SoakBed& operator=(const SoakBed&) = delete;

  // Speaks to the service as the client's runner does: a new connection per run, the connect
  // request, OpenVPN's hold released over its management port, Connected at "Initialization
  // Sequence Completed", then a disconnect request at once and again after every record, and
  // the connection closed at the first end record.
  SoakReport PipeCycles(int cycles);
  // The same through the client's engine (facade OpenVpnFacade and runner OpenVpnRunner).
  SoakReport EngineCycles(int cycles);

  ServiceHarness& service() { return service_; }

 private:
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // Waits until no OpenVPN runs and the descriptors and threads of the service and of this
  // process stay put (pausing with pause); the service's figures.
  ProcessFigures Settle(bool& openVpnLeft, const Pause& pause);

  TempDir work_;
  ServiceHarness service_{""};
  std::unique_ptr<LocalVpnServer> server_;
  std::string profile_;
};

}  // namespace tarnwick::test
