// Nothing an end-to-end fixture started outlives its test program, however that program ends:
// an OpenVPN server (script, OpenVPN and network namespace), the demo account service and
// tarnwicksvc, brought up by abandoned_fixture, which runs under the test guard exactly as CTest
// runs every test program. Needs root and /dev/net/tun.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

std::string Describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += std::to_string(pid) + " " + CommandLine(pid) + "\n";
  return text;
}

// One process: its pid and its start time (field 22 of /proc/PID/stat), which together never
// name a later process that was given the same number.
struct Started {
  pid_t pid = 0;
  std::string since;
};

// The state letter and start time of a pid now; empty when there is no such process.
std::pair<char, std::string> StatOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string field, since;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) since = field;
  }
  return {stat[close + 2], since};
}

// Running, as opposed to ended (a zombie waits only for whoever adopted it to reap it) or
// replaced by a later process with the same number.
bool Running(const Started& process) {
  const auto [state, since] = StatOf(process.pid);
  return since == process.since && state != 'Z' && state != 'X';
}

TEST(FixtureLifetime, NothingOutlivesAnAbandonedFixture) {
  struct Case {
    std::string end;
    bool killGuard;    // SIGKILL to the guard, as CTest does on a time-out
    bool guardCleans;  // the fixture's own destructors cannot run
  };
  const Case cases[] = {
      {"fail", false, false},
      {"abort", false, true},
      {"hang", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    TempDir dir;
    // A mark of this case alone, inherited by every process the fixture program starts.
    const std::string probe = "TARNWICK_FIXTURE_PROBE_" + std::to_string(::getpid()) + "_" +
                              std::to_string(std::random_device{}()) + "=1";
    const std::string log = dir.file("run.log");
    ChildProcess run({TARNWICK_TEST_GUARD, TARNWICK_ABANDONED_FIXTURE},
                     {{probe.substr(0, probe.find('=')), "1"},
                      {"TARNWICK_FIXTURE_END", c.end},
                      {"TARNWICK_FIXTURE_READY", dir.file("ready")},
                      {"TARNWICK_FIXTURE_GO", dir.file("go")}},
                     log);
    ASSERT_TRUE(WaitFor(
        [&] { return std::filesystem::exists(dir.file("ready")) || !run.running(); }, 120s));
    ASSERT_TRUE(run.running()) << ReadFile(log);
    // Really up: the fixture program, the server script and its OpenVPN, the account service
    // and tarnwicksvc.
    const auto pids = ProcessesWithEnvironment(probe);
    EXPECT_GE(pids.size(), 5u) << Describe(pids);
    std::vector<Started> started;
    for (const pid_t pid : pids) started.push_back({pid, StatOf(pid).second});
    EXPECT_TRUE(NetDeviceExists("tnsrvgrd") ||
                std::filesystem::exists("/run/netns/tarnwick-tnsrvgrd"));

    WriteFile(dir.file("go"), "");
    if (c.killGuard) run.signal(SIGKILL);
    ASSERT_NE(-1, run.wait(60s)) << ReadFile(log);

    EXPECT_TRUE(WaitFor([&] { return ProcessesWithEnvironment(probe).empty(); }, 60s))
        << Describe(ProcessesWithEnvironment(probe)) << ReadFile(log);
    // A process in the middle of its exit has lost its environment (and so left the list
    // above) before it is a zombie: it gets a moment.
    for (const auto& process : started) {
      EXPECT_TRUE(WaitFor([&] { return !Running(process); }, 10s))
          << process.pid << " " << CommandLine(process.pid);
    }
    EXPECT_TRUE(
        WaitFor([] { return !std::filesystem::exists("/run/netns/tarnwick-tnsrvgrd"); }, 10s));
    // Whether the fixture ended its processes itself or the guard had to.
    EXPECT_EQ(c.guardCleans, ReadFile(log).find("left running") != std::string::npos)
        << ReadFile(log);
  }
}

}  // namespace
}  // namespace tarnwick::test
