// A provider-shaped profile full of script hooks, connected for real to a loopback OpenVPN
// server: run as written, OpenVPN runs every hook; run from the allow-list's copy, it connects
// just the same and runs none. Needs root and /dev/net/tun; by hand only under
// `flock /tmp/tarnwick-tunnel.lock`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "realistic_profiles.h"
#include "service/profile_allow_list.h"
#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace tarnwick::service {
namespace {

using namespace std::chrono_literals;
using tarnwick::test::ChildProcess;
using tarnwick::test::ReadFile;
using tarnwick::test::TempDir;
using tarnwick::test::WaitFor;
using tarnwick::test::WriteFile;

constexpr const char* kServerNet = "10.77.86";
constexpr const char* kServerDev = "tnsrval86";
constexpr const char* kLinuxShape = "Linux download with update-resolv-conf scripts";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

class AllowListTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    server =
        std::make_unique<tarnwick::test::LoopbackVpnServer>(dir.path(), kServerNet, kServerDev);
    ASSERT_EQ(server->error(), "");
    port = server->port();
    // The client runs under a name of its own: the client and the service end processes
    // named openvpn.
    std::filesystem::copy_file(TARNWICK_OPENVPN, openvpn);
    WriteFile(hook, "#!/bin/sh\necho \"$script_type\" >> '" + marker + "'\n", 0755);
  }

  // The profile the provider publishes, its hooks pointed at a script that leaves a mark.
  std::string hookedProfile() const {
    const std::string pki = TARNWICK_PKI_DIR;
    const test::ProfileKeys keys{
        tarnwick::test::PemOf(pki + "/ca.crt"), tarnwick::test::PemOf(pki + "/vpn-client.crt"),
        ReadFile(pki + "/vpn-client.key"), ReadFile(pki + "/tls-crypt.key"), ""};
    for (auto& profile : test::RealisticProfiles(keys, port)) {
      if (std::string(profile.shape) != kLinuxShape) continue;
      std::string text = profile.text;
      replaceAll(text, "/etc/openvpn/update-resolv-conf", hook);
      replaceAll(text, "\"/bin/sh -c 'echo up'\"", hook);
      // A plugin that is not installed would stop the run as written; the copy has none.
      replaceAll(text, "plugin /usr/lib/openvpn/openvpn-plugin-down-root.so /etc/openvpn/down.sh\n",
                 "");
      return text + "ipchange " + hook + "\ntls-verify " + hook + "\nroute-pre-down " + hook + "\n";
    }
    ADD_FAILURE() << "no profile of shape " << kLinuxShape;
    return {};
  }

  // Connects with the profile, then ends OpenVPN with SIGTERM as the service does.
  void connectAndStop(const std::string& profile, const std::string& name) {
    const std::string path = dir.file(name + ".ovpn");
    const std::string log = path + ".log";
    WriteFile(path, profile, 0600);
    ChildProcess run({openvpn, "--config", path}, {}, log);
    const bool connected = WaitFor(
        [&] {
          return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos ||
                 !run.running();
        },
        60s);
    EXPECT_TRUE(connected && run.running()) << ReadFile(log);
    run.stop(10000ms);
    EXPECT_NE(ReadFile(log).find("process exiting"), std::string::npos) << ReadFile(log);
  }

  TempDir dir;
  const std::string openvpn = dir.file("tarnwick-hook-check");
  const std::string hook = dir.file("hook.sh");
  const std::string marker = dir.file("hooks-run");
  int port = 0;
  std::unique_ptr<tarnwick::test::LoopbackVpnServer> server;
};

TEST_F(AllowListTunnel, TheCopyConnectsAndRunsNoHookThatTheProfileAsWrittenRuns) {
  const std::string profile = hookedProfile();
  ASSERT_FALSE(profile.empty());

  // As written, OpenVPN runs the hooks: so they would have fired had the copy kept them.
  connectAndStop(profile, "as-written");
  const std::string ran = ReadFile(marker);
  for (const char* hookType :
       {"tls-verify", "ipchange", "up", "route-up", "route-pre-down", "down"}) {
    EXPECT_NE(ran.find(hookType), std::string::npos) << hookType << " did not run: " << ran;
  }
  std::filesystem::remove(marker);

  const auto verdict = CheckProfile(profile);
  ASSERT_TRUE(verdict.accepted) << "line " << verdict.line << ": " << verdict.reason;
  EXPECT_EQ(verdict.notices.size(), 8u);  // script-security, down-pre and six hooks
  connectAndStop(verdict.copy, "copy");
  EXPECT_FALSE(std::filesystem::exists(marker)) << ReadFile(marker);
}

}  // namespace
}  // namespace tarnwick::service
