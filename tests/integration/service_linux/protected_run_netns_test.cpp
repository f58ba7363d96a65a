// The real service and the real OpenVPN in a client network namespace (with a private mount
// namespace for /etc), connected to a "local network" namespace (its router, its resolver
// served by dnsmasq, and 198.18.0.1 standing for the internet), behind which a VPN server
// namespace runs a real OpenVPN server pushing `redirect-gateway def1` and a DNS server inside
// the tunnel (dnsmasq). nftables counters on the local network's side are the oracle: while
// the user wants the tunnel, TCP, UDP, ICMP and DNS probes from the client (routed, and bound
// to its physical device as a program may do) arrive there not at all, only the tunnel's own
// packets do; lookups are answered by the tunnel's resolver. That holds while connected, after
// OpenVPN is killed, after the service is killed and while it starts again; after the user's
// disconnect everything arrives again and resolv.conf is as before. Every namespace is held by
// a process of the test and vanishes with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerAddress = "198.18.1.2";
constexpr const char* kServerName = "vpn.tarnwick.test";
constexpr const char* kTunnelNet = "10.77.70";
constexpr const char* kLanResolver = "192.168.77.1";
constexpr const char* kOriginalResolvConf = "nameserver 192.168.77.1\n";

// Holds a network and a mount namespace of their own until destroyed.
class Namespaces {
 public:
  explicit Namespaces(const std::string& log)
      : holder_({"unshare", "--net", "--mount", "--propagation", "private", "sleep", "3600"}, {},
                log) {}
  pid_t pid() const { return holder_.pid(); }
  // A shell command inside; its exit code, its output in output.
  int Sh(const std::string& command, std::string* output = nullptr) const {
    const std::string line =
        "nsenter -t " + std::to_string(pid()) + " -n -m sh -c '" + command + "' 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    const int status = ::pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> Enter() const {
    return {"nsenter", "-t", std::to_string(pid()), "-n", "-m"};
  }

 private:
  ChildProcess holder_;
};

// The probes, run inside the client namespace: each kind once by the routing table and once
// bound to the physical device; nothing waits for an answer longer than a second.
const char* const kProbes = R"(
import socket, sys
def each(bind):
    for kind, family, address in (("udp", socket.SOCK_DGRAM, ("198.18.0.1", 9)),
                                  ("tcp", socket.SOCK_STREAM, ("198.18.0.1", 80)),
                                  ("dns", socket.SOCK_DGRAM, ("192.168.77.1", 53))):
        s = socket.socket(socket.AF_INET, family)
        s.settimeout(1)
        if bind:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
        try:
            if family == socket.SOCK_STREAM:
                s.connect(address)
            else:
                query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x04test\x00\x00\x01\x00\x01"
                s.sendto(query if kind == "dns" else b"probe", address)
        except OSError:
            pass
        s.close()
each(False)
each(True)
)";

class ProtectedRunNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_EQ(::access("/dev/net/tun", R_OK | W_OK), 0);
    ASSERT_EQ(::access("/usr/sbin/dnsmasq", X_OK), 0) << "needs dnsmasq (scripts/install-deps.sh)";
    client_ = std::make_unique<Namespaces>(h.file("client-holder.log"));
    lan_ = std::make_unique<Namespaces>(h.file("lan-holder.log"));
    vpn_ = std::make_unique<Namespaces>(h.file("vpn-holder.log"));
    ASSERT_TRUE(WaitFor(
        [&] { return client_->Sh("true") == 0 && lan_->Sh("true") == 0 && vpn_->Sh("true") == 0; },
        10s));
    Wire();
    PrivateEtc();
    StartResolversAndServer();
    MakeProfile();
    StartService();
  }

  void Wire() {
    const std::string c = std::to_string(client_->pid()), v = std::to_string(vpn_->pid());
    std::string out;
    ASSERT_EQ(lan_->Sh("set -e; ip link set lo up;"
                       "ip link add lan0 type veth peer name eth0 netns " +
                           c +
                           ";"
                           "ip link add lan1 type veth peer name eth0 netns " +
                           v +
                           ";"
                           "ip addr add 192.168.77.1/24 dev lan0; ip link set lan0 up;"
                           "ip addr add 198.18.1.1/24 dev lan1; ip link set lan1 up;"
                           "ip addr add 198.18.0.1/32 dev lo;"
                           "echo 1 > /proc/sys/net/ipv4/ip_forward",
                       &out),
              0)
        << out;
    ASSERT_EQ(client_->Sh("set -e; ip link set lo up; ip addr add 192.168.77.2/24 dev eth0;"
                          "ip link set eth0 up; ip route add default via 192.168.77.1",
                          &out),
              0)
        << out;
    ASSERT_EQ(vpn_->Sh("set -e; ip link set lo up; ip addr add 198.18.1.2/24 dev eth0;"
                       "ip link set eth0 up; ip route add 192.168.77.0/24 via 198.18.1.1",
                       &out),
              0)
        << out;
    // What arrives on the local network from the client, but for the tunnel's own packets
    // and IPv6 neighbour discovery.
    ASSERT_EQ(lan_->Sh("nft -f - <<EOF\n"
                       "table inet probe {\n"
                       " counter leaked {}\n"
                       " chain pre { type filter hook prerouting priority -300;\n"
                       "  iifname \"lan0\" ip daddr 198.18.1.2 udp dport 1194 return\n"
                       "  iifname \"lan0\" icmpv6 type { nd-router-solicit, nd-neighbor-solicit,"
                       " nd-neighbor-advert } return\n"
                       "  iifname \"lan0\" counter name leaked\n"
                       " }\n"
                       "}\n"
                       "EOF",
                       &out),
              0)
        << out;
  }

  // The client's own /etc (resolv.conf naming the local resolver, the server's name in
  // hosts) and /var/lib, so nothing of the machine's is touched.
  void PrivateEtc() {
    std::string out;
    ASSERT_EQ(
        client_->Sh("set -e; cp -a /etc " + h.file("etc") +
                        ";"
                        "rm -f " +
                        h.file("etc/resolv.conf") +
                        ";"
                        "printf \"" +
                        std::string(kOriginalResolvConf) + "\" > " + h.file("etc/resolv.conf") +
                        ";"
                        "echo \"" +
                        kServerAddress + " " + kServerName + "\" >> " + h.file("etc/hosts") +
                        ";"
                        "mount --bind " +
                        h.file("etc") +
                        " /etc;"
                        "mount -t tmpfs tmpfs /var/lib",
                    &out),
        0)
        << out;
  }

  void StartResolversAndServer() {
    const std::string dnsmasq =
        "dnsmasq -k -C /dev/null -u root --no-resolv --no-hosts --bind-interfaces --pid-file=";
    lanDns_ = Start(
        *lan_, dnsmasq + " --listen-address=" + kLanResolver + " --address=/probe.test/198.18.0.50",
        "lan-dns.log");
    ASSERT_EQ(::system(("cp /usr/sbin/openvpn " + h.file("tarnwick-vpnd")).c_str()), 0);
    const std::string pki = TARNWICK_PKI_DIR;
    server_ = Start(
        *vpn_,
        h.file("tarnwick-vpnd") + " --dev tnwksrv --dev-type tun --proto udp --local " +
            kServerAddress + " --port 1194 --topology subnet --server " + kTunnelNet +
            ".0 255.255.255.0 --ca " + pki + "/ca.crt --cert " + pki + "/vpn-server.crt --key " +
            pki + "/vpn-server.key --tls-crypt " + pki + "/tls-crypt.key --dh none" +
            " --keepalive 2 10 --push \"redirect-gateway def1\" --push \"dhcp-option DNS " +
            kTunnelNet + ".1\" --verb 3",
        "server.log");
    ASSERT_TRUE(WaitFor(
        [&] {
          return Log("server.log").find("Initialization Sequence Completed") != std::string::npos;
        },
        30s))
        << Log("server.log");
    tunnelDns_ = Start(*vpn_,
                       dnsmasq + " --listen-address=" + kTunnelNet + ".1 --address=/probe.test/" +
                           kTunnelNet + ".53",
                       "tunnel-dns.log");
  }

  void MakeProfile() {
    ChildProcess maker(
        {"bash", TARNWICK_MAKE_PROFILE_SCRIPT, "--pki", TARNWICK_PKI_DIR, "--port", "1194"}, {},
        h.file("made.ovpn"));
    ASSERT_EQ(maker.wait(30s), 0);
    std::string profile = ReadFile(h.file("made.ovpn"));
    const auto at = profile.find("remote 127.0.0.1 1194");
    ASSERT_NE(at, std::string::npos) << profile;
    // By name: the service resolves it before the guard goes in and pins the address.
    profile.replace(at, 21, std::string("remote ") + kServerName + " 1194");
    WriteFile(h.file("profile.ovpn"), profile, 0600);
  }

  void StartService() {
    auto argv = client_->Enter();
    argv.push_back(h.appDir() + "/tarnwicksvc");
    service_ = std::make_unique<ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"TARNWICK_PIPE_DIR", h.pipeDir()},
                                           {"TARNWICK_LOG_STDERR", "1"},
                                           {"TARNWICK_LEAK_GUARD", "on"}},
        h.file("service-" + std::to_string(++serviceStarts_) + ".log"));
    ASSERT_TRUE(WaitFor([&] { return ServiceLog().find("serving") != std::string::npos; }, 20s))
        << ServiceLog();
  }

  std::unique_ptr<ChildProcess> Start(const Namespaces& ns, const std::string& command,
                                      const std::string& log) {
    auto argv = ns.Enter();
    argv.insert(argv.end(), {"sh", "-c", "exec " + command});
    return std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, h.file(log));
  }

  std::string Log(const std::string& name) const { return ReadFile(h.file(name)); }
  std::string ServiceLog() const {
    return Log("service-" + std::to_string(serviceStarts_) + ".log");
  }

  // Sends every probe from the client and returns how many packets of them reached the
  // local network.
  long Leaked() {
    std::string out;
    EXPECT_EQ(lan_->Sh("nft reset counter inet probe leaked >/dev/null"), 0);
    WriteFile(h.file("probes.py"), kProbes);
    EXPECT_EQ(client_->Sh("python3 " + h.file("probes.py") +
                              "; ping -c 1 -W 1 198.18.0.1 >/dev/null;"
                              " ping -c 1 -W 1 -I eth0 198.18.0.1 >/dev/null; true",
                          &out),
              0)
        << out;
    EXPECT_EQ(lan_->Sh("nft list counter inet probe leaked", &out), 0) << out;
    const auto at = out.find("packets ");
    return at == std::string::npos ? -1 : std::stol(out.substr(at + 8));
  }

  std::string Lookup() {
    std::string out;
    client_->Sh("getent ahostsv4 probe.test | head -n 1 | cut -d\" \" -f1", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  std::string ResolvConf() {
    std::string out;
    client_->Sh("cat /etc/resolv.conf", &out);
    return out;
  }

  ServiceHarness h{""};
  std::unique_ptr<Namespaces> client_, lan_, vpn_;
  std::unique_ptr<ChildProcess> lanDns_, server_, tunnelDns_, service_;
  int serviceStarts_ = 0;
};

// Reads the run's records until OpenVPN reports the tunnel up (releasing its hold on the way).
std::string Connect(PipeClient& client) {
  std::string transcript;
  platform::UniqueFd management;
  for (;;) {
    const auto record = client.next(60s);
    if (!record) return transcript + "\n(no more records)";
    const std::string text = RecordText(*record);
    transcript += text + "\n";
    if (text == "#END#") return transcript;
    if (text.find("Need hold release from management interface") != std::string::npos &&
        !client.endpoints().empty()) {
      management = ReleaseHold(client.endpoints().back());
    }
    if (text.find("Initialization Sequence Completed") != std::string::npos) return transcript;
  }
}

TEST_F(ProtectedRunNetns, NothingLeavesOutsideTheTunnelUntilTheUserDisconnects) {
  // The oracle sees what it should: without a tunnel every probe arrives.
  EXPECT_GE(Leaked(), 6);
  EXPECT_EQ(Lookup(), "198.18.0.50");

  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  const std::string transcript = Connect(client);
  ASSERT_NE(transcript.find("Initialization Sequence Completed"), std::string::npos)
      << transcript << ServiceLog();
  EXPECT_NE(transcript.find("tarnwicksvc: leak protection on (tunnel "), std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find(std::string("DNS through the tunnel: ") + kTunnelNet + ".1"),
            std::string::npos)
      << transcript;

  // Connected: nothing but the tunnel reaches the local network; names come from the tunnel.
  EXPECT_EQ(Leaked(), 0);
  EXPECT_EQ(Lookup(), std::string(kTunnelNet) + ".53");
  std::string out;
  EXPECT_EQ(client_->Sh(std::string("ping -c 1 -W 5 ") + kTunnelNet + ".1", &out), 0) << out;

  // OpenVPN killed: the run ends, the kill switch stays; DNS goes back to what it was.
  const auto at = ServiceLog().find("started OpenVPN (pid ");
  ASSERT_NE(at, std::string::npos) << ServiceLog();
  const pid_t openvpn = std::stoi(ServiceLog().substr(at + 21));
  ASSERT_EQ(::kill(openvpn, SIGKILL), 0);
  const auto rest = client.readRun(30s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "#END#");
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);
  EXPECT_EQ(Leaked(), 0);
  EXPECT_NE(Lookup(), "198.18.0.50");

  // The service killed, then started again while the client that wanted the tunnel runs on.
  ASSERT_TRUE(service_->signal(SIGKILL));
  service_->wait(10s);
  EXPECT_EQ(Leaked(), 0);
  StartService();
  EXPECT_NE(ServiceLog().find("keeping the leak protection"), std::string::npos) << ServiceLog();
  EXPECT_EQ(Leaked(), 0);

  // The user's disconnect lifts it: everything flows again, resolv.conf is as before.
  PipeClient user(h.pipePath());
  ASSERT_TRUE(user.send(std::string("disconnect\r\0", 12)));
  EXPECT_TRUE(
      WaitFor([&] { return client_->Sh("nft list table inet tarnwick >/dev/null") != 0; }, 10s))
      << ServiceLog();
  EXPECT_GE(Leaked(), 6);
  EXPECT_EQ(Lookup(), "198.18.0.50");
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);

  // A client process that ends (exits, crashes) lifts the kill switch its tunnel left.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(ready[0]);
    PipeClient own(h.pipePath());
    own.send(h.connectRequest(h.file("profile.ovpn")));
    const bool up = Connect(own).find("Initialization Sequence Completed") != std::string::npos;
    (void)!::write(ready[1], up ? "1" : "0", 1);
    own.readRun(60s);  // the run's end, then waits to be killed
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char up = '0';
  EXPECT_EQ(::read(ready[0], &up, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(up, '1') << ServiceLog();
  const auto second = ServiceLog().rfind("started OpenVPN (pid ");
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(::kill(std::stoi(ServiceLog().substr(second + 21)), SIGKILL), 0);
  EXPECT_TRUE(
      WaitFor([&] { return ServiceLog().find("OpenVPN ended unasked") != std::string::npos; }, 30s))
      << ServiceLog();
  EXPECT_EQ(Leaked(), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(
      WaitFor([&] { return client_->Sh("nft list table inet tarnwick >/dev/null") != 0; }, 10s))
      << ServiceLog();
  EXPECT_GE(Leaked(), 6);
}

}  // namespace
}  // namespace tarnwick::test
