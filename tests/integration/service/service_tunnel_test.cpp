// The real OpenVPN through the service against a loopback OpenVPN server. Needs root and
// /dev/net/tun; run by hand under `flock /tmp/tarnwick-tunnel.lock`.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

using namespace std::string_literals;

constexpr const char* kServerNet = "10.77.85";
constexpr const char* kServerDev = "tnsrvsvc85";

// The word that follows prefix in text, up to the next blank, or "" when prefix is absent.
std::string WordAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto start = at + prefix.size();
  return text.substr(start, text.find_first_of(" )\r\n", start) - start);
}

class ServiceTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<LoopbackVpnServer>(h.root(), kServerNet, kServerDev);
    ASSERT_EQ(server->error(), "");
    h.start();
  }

  ServiceHarness h{""};
  std::unique_ptr<LoopbackVpnServer> server;
};

TEST_F(ServiceTunnel, RealOpenVpnConnectsAndAStopEndsItBeforeTheServiceExits) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(server->profile())));

  platform::UniqueFd management;
  std::string device, transcript;
  bool completed = false;
  while (!completed) {
    const auto record = client.next(60s);
    ASSERT_TRUE(record) << transcript << h.log();
    ASSERT_EQ(record->size(), protocol::kRecordSize);
    const std::string text = RecordText(*record);
    transcript += text;
    ASSERT_NE(text, protocol::kEndMarker) << transcript << h.log();
    ASSERT_TRUE(text.ends_with("\r")) << text;
    if (text.find("Need hold release from management interface") != std::string::npos) {
      ASSERT_EQ(client.endpoints().size(), 1u) << transcript;
      management = ReleaseHold(client.endpoints().back());
      ASSERT_TRUE(management.valid()) << transcript;
    }
    if (text.find(" opened") != std::string::npos && device.empty()) {
      device = WordAfter(text, "TUN/TAP device ");
    }
    completed = text.find("Initialization Sequence Completed") != std::string::npos;
  }
  ASSERT_FALSE(device.empty()) << transcript;
  EXPECT_TRUE(NetDeviceExists(device));
  // OpenVPN called the service's up plugin, and the service heard the tunnel's device from it
  // before OpenVPN called the tunnel up.
  EXPECT_NE(transcript.find("tarnwicksvc: leak protection off (tunnel " + device + "); "),
            std::string::npos)
      << transcript;
  const std::string pidText = WordAfter(h.log(), "started OpenVPN (pid ");
  ASSERT_FALSE(pidText.empty()) << h.log();
  const pid_t openvpn = std::stoi(pidText);

  ASSERT_TRUE(h.process().signal(SIGTERM));
  // OpenVPN's own last words and both end records reach the client before the service goes.
  std::vector<std::string> rest = client.readRun(60s);
  ASSERT_GE(rest.size(), 3u);
  EXPECT_EQ(rest[rest.size() - 2], "#END#");
  EXPECT_EQ(rest.back(), "#END#");
  std::string tail;
  for (const auto& t : rest) tail += t;
  EXPECT_NE(tail.find("SIGTERM"), std::string::npos) << tail;
  EXPECT_NE(tail.find("process exiting"), std::string::npos) << tail;

  const int status = h.process().wait(60s);
  ASSERT_NE(status, -1) << h.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(::kill(openvpn, 0) != 0 && errno == ESRCH);
  EXPECT_FALSE(NetDeviceExists(device));
}

}  // namespace
}  // namespace tarnwick::test
