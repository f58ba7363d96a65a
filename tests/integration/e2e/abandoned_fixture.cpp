// The end-to-end fixtures brought up and then abandoned the way a broken test run abandons
// them, for fixture_lifetime_test (never run on its own). Once everything is up it writes the
// file TARNWICK_FIXTURE_READY, waits for the file TARNWICK_FIXTURE_GO and then ends as
// TARNWICK_FIXTURE_END says: "fail" (a failed assertion), "abort" (a crash, as when
// ThreadSanitizer halts on a report) or "hang" (until it is killed, as on a CTest time-out).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "protocol/ovpn_protocol.h"
#include "tests/integration/e2e/local_vpn.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(AbandonedFixture, EndsAsTold) {
  const std::string end = Variable("TARNWICK_FIXTURE_END");
  const std::string ready = Variable("TARNWICK_FIXTURE_READY");
  const std::string go = Variable("TARNWICK_FIXTURE_GO");
  ASSERT_FALSE(end.empty() || ready.empty() || go.empty());

  TempDir dir;
  LocalVpnServer server(dir.path(), "10.77.93", "tnsrvgrd", "udp");
  DemoAccountService accounts(dir.path(), {server.countryLine("de", "Germany")});
  const std::string pipeDir = dir.file("pipe");
  std::filesystem::create_directories(pipeDir);
  ChildProcess service({TARNWICK_SVC_PATH},
                       {{protocol::kPipeDirVariable, pipeDir}, {"TARNWICK_LEAK_GUARD", "off"}},
                       dir.file("svc.log"));
  ASSERT_TRUE(server.waitReady()) << server.log();
  ASSERT_TRUE(accounts.waitReady()) << accounts.log();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pipeDir + "/TarnwickOvpnPipe"); }, 30s))
      << ReadFile(dir.file("svc.log"));

  WriteFile(ready, "up");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(go); }, 120s));
  if (end == "abort") std::abort();
  if (end == "hang") {
    for (;;) ::pause();
  }
  FAIL() << "failing on purpose";
}

}  // namespace
}  // namespace tarnwick::test
