// The local OpenVPN servers and profiles that the end-to-end tests and the demo stand on,
// checked with a plain OpenVPN client: a ping reaches the server's tunnel address only
// through the tunnel, a client with an untrusted certificate is refused, and stopping a
// server leaves nothing behind.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/integration/e2e/local_vpn.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LocalVpnTest : public ::testing::Test {
 protected:
  // A plain OpenVPN client on the profile, from a renamed copy of the program.
  std::unique_ptr<ChildProcess> StartClient(const std::string& profile, const std::string& log) {
    WriteFile(dir_.file("client.ovpn"), profile, 0600);
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{client_, "--config", dir_.file("client.ovpn")},
        std::map<std::string, std::string>{}, log);
  }

  TempDir dir_;
  std::string client_ = RenamedOpenVpn(dir_.path(), "tarnwick-vpnc");
};

TEST_F(LocalVpnTest, PingReachesTheServerOnlyThroughTheTunnel) {
  struct Case {
    std::string proto, net, dev;
  };
  const Case cases[] = {{"udp", "10.77.61", "tnsrvlt1"}, {"tcp", "10.77.62", "tnsrvlt2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto);
    LocalVpnServer server(dir_.path(), c.net, c.dev, c.proto);
    ASSERT_TRUE(server.waitReady()) << server.log();
    // The server's address is not one of this host's: only a tunnel can answer a ping to it.
    EXPECT_TRUE(NetnsExists("tarnwick-" + c.dev));
    EXPECT_EQ("", DeviceWithAddressIn(c.net));

    const std::string log = dir_.file("client-" + c.proto + ".log");
    auto client = StartClient(MakeProfile(server), log);
    ASSERT_TRUE(
        WaitFor([&] { return Contains(ReadFile(log), "Initialization Sequence Completed"); }, 30s))
        << ReadFile(log);
    const std::string device = DeviceWithAddressIn(c.net);
    ASSERT_NE("", device);
    EXPECT_NE(c.dev, device);
    EXPECT_TRUE(PingThrough(device, server.address()));

    client->stop();
    EXPECT_TRUE(WaitFor([&] { return DeviceWithAddressIn(c.net).empty(); }, 10s));
  }
}

TEST_F(LocalVpnTest, ServerRefusesAClientCertificateFromAnotherCa) {
  // Over TCP the client sees the refusal at once: the server closes the connection.
  LocalVpnServer server(dir_.path(), "10.77.63", "tnsrvlt3", "tcp");
  ASSERT_TRUE(server.waitReady()) << server.log();
  const std::string log = dir_.file("rogue.log");
  auto client = StartClient(MakeProfile(server, /*rogue=*/true), log);

  ASSERT_TRUE(WaitFor([&] { return Contains(server.log(), "VERIFY ERROR"); }, 30s)) << server.log();
  EXPECT_TRUE(WaitFor([&] { return Contains(ReadFile(log), "Connection reset"); }, 30s))
      << ReadFile(log);
  EXPECT_FALSE(Contains(ReadFile(log), "Initialization Sequence Completed"));
  EXPECT_EQ("", DeviceWithAddressIn("10.77.63"));
}

TEST_F(LocalVpnTest, StoppedServerLeavesNoDeviceNoNamespaceNoProcess) {
  LocalVpnServer server(dir_.path(), "10.77.64", "tnsrvlt4", "tcp");
  ASSERT_TRUE(server.waitReady()) << server.log();
  ASSERT_TRUE(NetnsExists("tarnwick-tnsrvlt4"));

  const int status = server.stop();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status)) << server.log();
  EXPECT_FALSE(NetnsExists("tarnwick-tnsrvlt4"));
  EXPECT_FALSE(NetDeviceExists("tnsrvlt4"));
  EXPECT_TRUE(Contains(server.log(), "SIGTERM"));
  // The port is free again: nothing of the server is left listening.
  EXPECT_EQ(0, RunToEnd({"sh", "-c",
                         "! ss -Hltn 'sport = :" + std::to_string(server.port()) + "' | grep -q ."})
                   .first);
}

TEST(LocalVpnArguments, BadArgumentsAreRefusedBeforeAnythingStarts) {
  const std::string script = ToolsDir() + "/vpn-server.sh";
  struct Case {
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {{"--port", "0", "--net", "10.77.65", "--dev", "tnsrvlt5"}},
      {{"--port", "70000", "--net", "10.77.65", "--dev", "tnsrvlt5"}},
      {{"--port", "21999", "--net", "10.77.256", "--dev", "tnsrvlt5"}},
      {{"--port", "21999", "--net", "10.77", "--dev", "tnsrvlt5"}},
      {{"--port", "21999", "--net", "10.77.65", "--dev", "tun%d"}},
      {{"--port", "21999", "--net", "10.77.65", "--dev", "a-name-far-too-long"}},
      {{"--port", "21999", "--net", "10.77.65", "--dev", "tnsrvlt5", "--proto", "tcp"}},
      // An account without its password in the environment.
      {{"--port", "21999", "--net", "10.77.65", "--dev", "tnsrvlt5", "--account", "someone"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{script, "--pki", PkiDir()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto [status, text] = RunToEnd(argv);
    SCOPED_TRACE(text);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(2, WEXITSTATUS(status));
    EXPECT_FALSE(NetnsExists("tarnwick-tnsrvlt5"));
  }
}

}  // namespace
}  // namespace tarnwick::test
