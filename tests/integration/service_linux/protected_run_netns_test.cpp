// The real service and the real OpenVPN in a client network namespace (with a private mount
// namespace for /etc), connected to a "local network" namespace (its router, its resolver
// served by dnsmasq, and 198.18.0.1 standing for the internet), behind which a VPN server
// namespace runs a real OpenVPN server pushing `redirect-gateway def1` and a DNS server inside
// the tunnel (dnsmasq). nftables counters on the local network's side are the oracle: while
// the user wants the tunnel, TCP, UDP, ICMP and DNS probes from the client (routed, and bound
// to its physical device as a program may do) arrive there not at all, only the tunnel's own
// packets do; lookups are answered by the tunnel's resolver. That holds while connected, after
// OpenVPN is killed, after the service is killed and while it starts again, and while OpenVPN
// reconnects after the route to the server is removed and restored; after the user's
// disconnect everything arrives again and resolv.conf is as before. Every namespace is held by
// a process of the test and vanishes with it.
//
// Each case prints its count ("leak-table: CASE COUNT"). With TARNWICK_TEST_GUARD_OFF=1 the
// service runs with its guard forced off and every case must count packets instead: the table
// of packets outside the tunnel per case, with the guard and without it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/integration/service/service_harness.h"
#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerAddress = "198.18.1.2";
constexpr const char* kServerName = "vpn.tarnwick.test";
// Another country's server: named only by the local network's resolver, so the service has to
// look it up through DNS.
constexpr const char* kOtherServerName = "vpn2.tarnwick.test";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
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
// bound to the physical device; nothing waits for an answer longer than a second. Besides the
// internet and the LAN's resolver: DNS over TLS to the LAN's resolver, and a host in a private
// range that is not the attached subnet (192.168.77.0/24) but lies behind the LAN's router.
const char* const kProbes = R"(
import socket, sys
def each(bind):
    for kind, family, address in (("udp", socket.SOCK_DGRAM, ("198.18.0.1", 9)),
                                  ("tcp", socket.SOCK_STREAM, ("198.18.0.1", 80)),
                                  ("dns", socket.SOCK_DGRAM, ("192.168.77.1", 53)),
                                  ("dot", socket.SOCK_STREAM, ("192.168.77.1", 853)),
                                  ("far_lan", socket.SOCK_STREAM, ("10.99.0.1", 445))):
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
                           // IPv6 on the local network, and an address beyond it.
                           "ip -6 addr add fd77::1/64 dev lan0 nodad;"
                           "ip -6 addr add 2001:db8::1/128 dev lo;"
                           "echo 1 > /proc/sys/net/ipv4/ip_forward",
                       &out),
              0)
        << out;
    ASSERT_EQ(client_->Sh("set -e; ip link set lo up; ip addr add 192.168.77.2/24 dev eth0;"
                          "ip -6 addr add fd77::2/64 dev eth0 nodad;"
                          "ip link set eth0 up; ip route add default via 192.168.77.1;"
                          "ip -6 route add default via fd77::1",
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
    lanDns_ =
        Start(*lan_,
              dnsmasq + " --listen-address=" + kLanResolver + " --address=/probe.test/198.18.0.50" +
                  " --address=/" + kOtherServerName + "/" + kServerAddress,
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
    // Answering before any test looks a name up through the tunnel.
    ASSERT_TRUE(WaitFor(
        [&] { return vpn_->Sh(std::string("ss -lnu | grep -q ") + kTunnelNet + ".1:53") == 0; },
        10s))
        << Log("tunnel-dns.log");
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
    WriteFile(h.file("other-country.ovpn"), Renamed(profile, kOtherServerName), 0600);
    WriteFile(h.file("unknown-country.ovpn"), Renamed(profile, "nowhere.tarnwick.test"), 0600);
  }

  static std::string Renamed(std::string profile, const std::string& name) {
    const auto at = profile.find(kServerName);
    return profile.replace(at, std::string(kServerName).size(), name);
  }

  void StartService() {
    auto argv = client_->Enter();
    argv.push_back(h.appDir() + "/tarnwicksvc");
    service_ = std::make_unique<ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"TARNWICK_PIPE_DIR", h.pipeDir()},
                                           {"TARNWICK_LOG_STDERR", "1"},
                                           {"TARNWICK_LEAK_GUARD", GuardForcedOff() ? "off" : "on"},
                                           {"TARNWICK_ALLOWED_GROUP", "nogroup"},
                                           {"STATE_DIRECTORY", StateDirectory()}},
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

  // Where systemd keeps the unit's state across a restart (StateDirectory=).
  std::string StateDirectory() const {
    const std::string dir = h.file("state");
    ::mkdir(dir.c_str(), 0700);
    return dir;
  }

  // What systemd does to the unit's RuntimeDirectory when the service stops or crashes.
  void WipeRuntimeDirectory() { std::filesystem::remove_all(h.pipeDir()); }

  bool GuardPresent() { return client_->Sh("nft list table inet tarnwick >/dev/null") == 0; }

  // TARNWICK_TEST_GUARD_OFF=1 runs the same cases with the service's guard forced off
  // (TARNWICK_LEAK_GUARD=off). Each case must then count packets outside the tunnel: that
  // shows the case would leak without the guard, and so that its zero is the guard's doing.
  static bool GuardForcedOff() {
    const char* off = std::getenv("TARNWICK_TEST_GUARD_OFF");
    return off && std::string(off) == "1";
  }

  // One row of the table of packets outside the tunnel per case, printed in both modes
  // ("leak-table: CASE COUNT"); none with the guard, some without it.
  void ExpectHeld(const std::string& name, long count) {
    std::printf("leak-table: %s %ld\n", name.c_str(), count);
    std::fflush(stdout);
    if (GuardForcedOff()) {
      EXPECT_GT(count, 0) << name << ": nothing left even without the guard\n" << ServiceLog();
    } else {
      EXPECT_EQ(count, 0) << name << "\n" << ServiceLog();
    }
  }
  void ExpectHeld(const std::string& name) { ExpectHeld(name, Leaked()); }

  // A row held by the table of tarnwicksvc --lockdown, as the boot unit runs it before any
  // service: that mode is a guard of its own, which the service's setting does not reach.
  // None in both modes.
  void ExpectHeldByTheLockdownMode(const std::string& name, long count) {
    std::printf("leak-table: %s %ld (the lockdown mode's own table)\n", name.c_str(), count);
    std::fflush(stdout);
    EXPECT_EQ(count, 0) << name;
  }

  // The service's table is there while it guards, and never with the guard forced off.
  void ExpectGuard(const std::string& when) {
    EXPECT_EQ(GuardPresent(), !GuardForcedOff()) << when << "\n" << ServiceLog();
  }

  pid_t NewestOpenVpn() {
    const std::string log = ServiceLog();
    const auto at = log.rfind("started OpenVPN (pid ");
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + 21));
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
    EXPECT_EQ(client_->Sh(ProbeRound() + "; true", &out), 0) << out;
    return Counted();
  }

  // One round of every probe, as a shell command for the client namespace.
  std::string ProbeRound() {
    WriteFile(h.file("probes.py"), kProbes);
    return "python3 " + h.file("probes.py") +
           "; ping -c 1 -W 1 198.18.0.1 >/dev/null;"
           " ping -c 1 -W 1 -I eth0 198.18.0.1 >/dev/null;"
           // The tunnel carries IPv4 only: IPv6 beyond the local network must not leave.
           " ping -6 -c 1 -W 1 2001:db8::1 >/dev/null";
  }

  // The packets counted on the local network since the counter was last reset.
  long Counted() {
    std::string out;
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

  // Sends a settings request on a connection of its own (root's unless given) and returns the
  // first record's text.
  std::string AskSettings(const std::string& change, std::optional<PipeClient> asker = {}) {
    PipeClient client = asker ? std::move(*asker) : PipeClient(h.pipePath());
    const std::string request =
        change.empty() ? std::string("settings\r\0", 10) : "settings\r" + change + "\r" + '\0';
    // A refused connection may be closed before the request goes out; its line is read anyway.
    const bool sent = client.send(request);
    const auto record = client.next(10s);
    return record ? RecordText(*record) : sent ? "(no answer)" : "(not sent)";
  }

  // A TCP connection from the client to a host on the attached subnet (the LAN router's SMB
  // port): how many of its packets reached the local network.
  long LanReached() {
    WriteFile(h.file("lan-probe.py"),
              "import socket\n"
              "s = socket.socket()\n"
              "s.settimeout(1)\n"
              "try:\n"
              "    s.connect((\"192.168.77.1\", 445))\n"
              "except OSError:\n"
              "    pass\n");
    EXPECT_EQ(lan_->Sh("nft reset counter inet probe leaked >/dev/null"), 0);
    client_->Sh("python3 " + h.file("lan-probe.py"));
    return Counted();
  }

  // tarnwicksvc --lockdown in the client namespace, as the boot unit runs it; its exit code.
  int RunLockdownMode() {
    auto argv = client_->Enter();
    argv.insert(argv.end(), {h.appDir() + "/tarnwicksvc", "--lockdown"});
    ChildProcess mode(argv, {{"STATE_DIRECTORY", StateDirectory()}},
                      h.file("lockdown-mode-" + std::to_string(++lockdownRuns_) + ".log"));
    const int status = mode.wait(30s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ServiceHarness h{""};
  int lockdownRuns_ = 0;
  std::unique_ptr<Namespaces> client_, lan_, vpn_;
  std::unique_ptr<ChildProcess> lanDns_, server_, tunnelDns_, service_;
  int serviceStarts_ = 0;
};

// Reads the run's records until OpenVPN reports the tunnel up (releasing its hold on the way).
// With keep, the management connection stays open there, as the client keeps it.
std::string Connect(PipeClient& client, platform::UniqueFd* keep = nullptr) {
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
    if (text.find("Initialization Sequence Completed") != std::string::npos) {
      if (keep) *keep = std::move(management);
      return transcript;
    }
  }
}

// Follows a connected run as the client does: its records are read as they come, and its
// management connection releases OpenVPN's hold at every restart. Both go to the transcript.
class RunFollower {
 public:
  RunFollower(PipeClient& client, platform::UniqueFd management)
      : client_(client), management_(std::move(management)) {}

  // Follows the run until text appears in the transcript after position from; the position
  // just past it, or nothing when it does not appear within timeout.
  std::optional<std::size_t> Until(const std::string& text, std::size_t from,
                                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto at = transcript_.find(text, from); at != std::string::npos) {
        return at + text.size();
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      Read();
    }
  }
  const std::string& transcript() const { return transcript_; }

 private:
  void Read() {
    while (const auto record = client_.next(0ms)) transcript_ += RecordText(*record) + "\n";
    pollfd wait{management_.get(), POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(management_.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
      const std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      transcript_ += line;
      if (line.rfind(">HOLD:", 0) == 0) {
        const std::string release = "hold release\r\n";
        (void)!::write(management_.get(), release.data(), release.size());
      }
    }
  }

  PipeClient& client_;
  platform::UniqueFd management_;
  std::string pending_;
  std::string transcript_;
};

TEST_F(ProtectedRunNetns, NothingLeavesOutsideTheTunnelUntilTheUserDisconnects) {
  // The oracle sees what it should: without a tunnel every probe arrives.
  EXPECT_GE(Leaked(), 6);
  EXPECT_EQ(Lookup(), "198.18.0.50");

  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  const std::string transcript = Connect(client);
  ASSERT_NE(transcript.find("Initialization Sequence Completed"), std::string::npos)
      << transcript << ServiceLog();
  EXPECT_NE(transcript.find(GuardForcedOff() ? "tarnwicksvc: leak protection off (tunnel "
                                             : "tarnwicksvc: leak protection on (tunnel "),
            std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find(std::string("DNS through the tunnel: ") + kTunnelNet + ".1"),
            std::string::npos)
      << transcript;

  // Connected: nothing but the tunnel reaches the local network; names come from the tunnel.
  ExpectHeld("connected");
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
  ExpectHeld("openvpn-killed");
  if (!GuardForcedOff()) {
    EXPECT_NE(Lookup(), "198.18.0.50");
  }

  // The service killed, then started again while the client that wanted the tunnel runs on;
  // its runtime directory goes in between, as systemd removes it.
  ASSERT_TRUE(service_->signal(SIGKILL));
  service_->wait(10s);
  ExpectHeld("service-killed");
  WipeRuntimeDirectory();
  StartService();
  EXPECT_NE(ServiceLog().find("keeping the leak protection"), std::string::npos) << ServiceLog();
  ExpectHeld("service-started-again");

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
  ExpectHeld("openvpn-ended-unasked");
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(
      WaitFor([&] { return client_->Sh("nft list table inet tarnwick >/dev/null") != 0; }, 10s))
      << ServiceLog();
  EXPECT_GE(Leaked(), 6);
}

TEST_F(ProtectedRunNetns, NothingLeavesWhileOpenVpnReconnectsAfterTheRouteToTheServerReturns) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  platform::UniqueFd management;
  const std::string transcript = Connect(client, &management);
  ASSERT_NE(transcript.find("Initialization Sequence Completed"), std::string::npos)
      << transcript << ServiceLog();
  ASSERT_TRUE(management.valid());
  ExpectHeld("connected-before-outage");
  RunFollower run(client, std::move(management));

  // Probes go out round after round through the outage and the reconnect; the counter is read
  // once they stop.
  ASSERT_EQ(lan_->Sh("nft reset counter inet probe leaked >/dev/null"), 0);
  WriteFile(h.file("outage-probes.sh"), "while [ ! -e " + h.file("probes-stop") + " ]; do " +
                                            ProbeRound() + "; echo round >> " +
                                            h.file("probe-rounds") + "; done\n");
  auto prober = Start(*client_, "sh " + h.file("outage-probes.sh"), "outage-probes.log");

  // The route to the server goes (the default route and OpenVPN's own to the server): the
  // service has OpenVPN restart at once rather than wait for its ping time-out.
  std::string out;
  ASSERT_EQ(client_->Sh(std::string("ip route del default; ip route del ") + kServerAddress + "/32",
                        &out),
            0)
      << out;
  const auto restarting = run.Until(",RECONNECTING,SIGUSR1,", 0, 10s);
  ASSERT_TRUE(restarting) << run.transcript() << ServiceLog();
  EXPECT_NE(
      ServiceLog().find("the route to the VPN server " + std::string(kServerAddress) + " changed"),
      std::string::npos)
      << ServiceLog();
  // No way to the server for a while: OpenVPN cannot be back, and nothing may leave meanwhile.
  EXPECT_FALSE(run.Until(",CONNECTED,SUCCESS,", *restarting, 3s)) << run.transcript();

  // The route returns: OpenVPN is up again within a few seconds, far below its ping time-out.
  ASSERT_EQ(client_->Sh("ip route add default via 192.168.77.1", &out), 0) << out;
  const auto restored = std::chrono::steady_clock::now();
  const auto back = run.Until(",CONNECTED,SUCCESS,", *restarting, 20s);
  const auto took = std::chrono::steady_clock::now() - restored;
  ASSERT_TRUE(back) << run.transcript() << ServiceLog();
  EXPECT_LT(took, 8s) << run.transcript();
  RecordProperty(
      "reconnect_after_route_back_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(run.Until("Initialization Sequence Completed", *restarting, 5s)) << run.transcript();

  // The rounds started before the outage; one more ends after the tunnel is back, however
  // slow a round is on a busy machine.
  const auto rounds = [&] {
    const std::string text = ReadFile(h.file("probe-rounds"));
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto roundsWhenBack = rounds();
  EXPECT_TRUE(WaitFor([&] { return rounds() >= std::max<long>(2, roundsWhenBack + 1); }, 60s))
      << "the probes must span the outage";
  WriteFile(h.file("probes-stop"), "");
  EXPECT_EQ(prober->wait(30s), 0);
  ExpectHeld("route-outage-and-reconnect", Counted());

  // Connected again as before: nothing leaves, names come from the tunnel's resolver.
  ExpectHeld("reconnected");
  EXPECT_EQ(Lookup(), std::string(kTunnelNet) + ".53");
  EXPECT_EQ(client_->Sh(std::string("ping -c 1 -W 5 ") + kTunnelNet + ".1", &out), 0) << out;
}

using Texts = std::vector<std::string>;
const Texts kAnotherUser = {
    "tarnwicksvc: Another user's VPN connection is active on this computer.\r", "#END#", "#END#"};

TEST_F(ProtectedRunNetns, AnotherUsersConnectNeverTouchesTheOwnersProtection) {
  PipeClient owner(h.pipePath());
  ASSERT_TRUE(owner.send(h.connectRequest(h.file("profile.ovpn"))));
  ASSERT_NE(Connect(owner).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  const std::string path = h.file("nobody.ovpn");
  WriteFile(path, ReadFile(h.file("profile.ovpn")), 0600);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
  const auto strangerConnects = [&] {
    auto stranger = PipeClient::AsUser(h.pipePath(), kNobody, kNogroup);
    EXPECT_TRUE(stranger.send(h.connectRequest(path)));
    return stranger.readRun(30s);
  };

  // Connected: the other user is refused, and the owner's guard, DNS and tunnel stay.
  EXPECT_EQ(strangerConnects(), kAnotherUser) << ServiceLog();
  ExpectHeld("second-user-refused");
  EXPECT_EQ(Lookup(), std::string(kTunnelNet) + ".53");
  std::string out;
  EXPECT_EQ(client_->Sh(std::string("ping -c 1 -W 5 ") + kTunnelNet + ".1", &out), 0) << out;

  // The owner's OpenVPN killed: the kill switch holds, and so does the refusal.
  ASSERT_EQ(::kill(NewestOpenVpn(), SIGKILL), 0);
  EXPECT_EQ(owner.readRun(30s).back(), "#END#");
  EXPECT_EQ(strangerConnects(), kAnotherUser) << ServiceLog();
  ExpectHeld("second-user-refused-after-openvpn-killed");

  // Root's disconnect lifts it; then the other user may connect.
  PipeClient root(h.pipePath());
  ASSERT_TRUE(root.send(std::string("disconnect\r\0", 12)));
  EXPECT_TRUE(WaitFor([&] { return !GuardPresent(); }, 10s)) << ServiceLog();
  EXPECT_GE(Leaked(), 6);
  auto stranger = PipeClient::AsUser(h.pipePath(), kNobody, kNogroup);
  ASSERT_TRUE(stranger.send(h.connectRequest(path)));
  const auto first = stranger.next(30s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(RecordText(*first).find("Another user"), std::string::npos) << RecordText(*first);
  ASSERT_TRUE(stranger.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(stranger.readRun(30s).back(), "#END#");
}

TEST_F(ProtectedRunNetns, AClientThatGoesBeforeTheHoldReleaseLeavesNothingBehind) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(ready[0]);
    PipeClient own(h.pipePath());
    own.send(h.connectRequest(h.file("profile.ovpn")));
    // Reads up to OpenVPN's hold and never releases it.
    for (;;) {
      const auto record = own.next(60s);
      if (!record) _exit(1);
      if (RecordText(*record).find("Need hold release") != std::string::npos) break;
    }
    (void)!::write(ready[1], "1", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = '0';
  EXPECT_EQ(::read(ready[0], &held, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(held, '1') << ServiceLog();
  const pid_t openvpn = NewestOpenVpn();
  ExpectGuard("at the hold");
  ExpectHeld("before-hold-release");

  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return !GuardPresent(); }, 10s)) << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return ::kill(openvpn, 0) != 0; }, 20s)) << ServiceLog();
  EXPECT_GE(Leaked(), 6);
}

TEST_F(ProtectedRunNetns, ACountryChangeOnABlockedNetworkKeepsTheKillSwitch) {
  PipeClient first(h.pipePath());
  ASSERT_TRUE(first.send(h.connectRequest(h.file("profile.ovpn"))));
  ASSERT_NE(Connect(first).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  // From now on the local network drops everything for the VPN server.
  std::string out;
  ASSERT_EQ(lan_->Sh("nft add table inet block && nft add chain inet block drops "
                     "\"{ type filter hook forward priority -10; }\" && "
                     "nft add rule inet block drops ip daddr " +
                         std::string(kServerAddress) + " drop",
                     &out),
            0)
      << out;

  // Another country: the run ends, the kill switch holds while the next one starts.
  ASSERT_TRUE(first.send(std::string("disconnect\rswitching\r\0", 22)));
  EXPECT_EQ(first.readRun(30s).back(), "#END#");
  ExpectGuard("after the change's disconnect");
  ExpectHeld("country-change-server-blocked");
  const pid_t before = NewestOpenVpn();
  PipeClient second(h.pipePath());
  ASSERT_TRUE(second.send(h.connectRequest(h.file("other-country.ovpn"))));
  // Its name is looked up through the kill switch, by the service alone.
  ASSERT_TRUE(WaitFor([&] { return NewestOpenVpn() != before; }, 20s)) << ServiceLog();
  ExpectHeld("country-change-lookup");

  // The network lets the server through again: the new tunnel comes up, still nothing leaks.
  ASSERT_EQ(lan_->Sh("nft delete table inet block", &out), 0) << out;
  ASSERT_NE(Connect(second).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  ExpectHeld("country-change-connected");
  EXPECT_EQ(Lookup(), std::string(kTunnelNet) + ".53");

  // A further change to a server whose name does not resolve never comes up: still held.
  ASSERT_TRUE(second.send(std::string("disconnect\rswitching\r\0", 22)));
  EXPECT_EQ(second.readRun(30s).back(), "#END#");
  PipeClient third(h.pipePath());
  ASSERT_TRUE(third.send(h.connectRequest(h.file("unknown-country.ovpn"))));
  const auto failed = third.readRun(30s);
  ASSERT_FALSE(failed.empty());
  EXPECT_NE(failed.front().find("could not be reached"), std::string::npos) << failed.front();
  ExpectGuard("after the failed change");
  ExpectHeld("country-change-unresolvable");

  // Only the user's disconnect lifts it.
  PipeClient user(h.pipePath());
  ASSERT_TRUE(user.send(std::string("disconnect\r\0", 12)));
  EXPECT_TRUE(WaitFor([&] { return !GuardPresent(); }, 10s)) << ServiceLog();
  EXPECT_GE(Leaked(), 6);
}

TEST_F(ProtectedRunNetns, IpV6AndARogueRouteCarryNothingWhileConnected) {
  // Without a tunnel, IPv6 beyond the local network arrives there.
  std::string out;
  ASSERT_EQ(lan_->Sh("nft reset counter inet probe leaked >/dev/null"), 0);
  client_->Sh("ping -6 -c 1 -W 1 2001:db8::1 >/dev/null");
  EXPECT_GE(Counted(), 1);

  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  ASSERT_NE(Connect(client).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  ExpectHeld("ipv6-connected");

  // A route for a public range through the local router, as a DHCP server's classless static
  // route option would push it, beats the tunnel's default route: it must carry nothing.
  ASSERT_EQ(client_->Sh("ip route add 198.18.0.0/24 via 192.168.77.1 dev eth0", &out), 0) << out;
  ExpectHeld("rogue-route");
  ASSERT_EQ(client_->Sh("ip route del 198.18.0.0/24 via 192.168.77.1 dev eth0", &out), 0) << out;
  ASSERT_TRUE(client.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(client.readRun(30s).back(), "#END#");
}

// The guard goes in while OpenVPN starts held. A guard that cannot go in (another program owns
// a table of the guard's name, so nftables refuses to replace it) fails the run with its line
// after OpenVPN has started: that OpenVPN is ended, nothing of it reaches the client (no line,
// no endpoint to release its hold with), and nothing of the run is left. Once the table is
// free again, the next run is protected and connects.
TEST_F(ProtectedRunNetns, AGuardThatCannotGoInEndsTheStartedOpenVpnAndRelaysNothingOfIt) {
  // nft -i holds its table for as long as it runs; it reads its command from a FIFO that the
  // test keeps open.
  const std::string fifo = h.file("holder.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto holder = Start(*client_, "nft -i < " + fifo, "holder.log");
  platform::UniqueFd commands(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(commands.valid());
  const std::string owned = "add table inet tarnwick { flags owner; }\n";
  ASSERT_EQ(::write(commands.get(), owned.data(), owned.size()),
            static_cast<ssize_t>(owned.size()));
  std::string table;
  ASSERT_TRUE(WaitFor(
      [&] {
        return client_->Sh("nft list table inet tarnwick", &table) == 0 &&
               table.find("flags owner") != std::string::npos;
      },
      10s))
      << table << Log("holder.log");

  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  const auto run = client.readRun(60s);
  // The line, nftables' own words (over several records), and the end records: nothing else.
  ASSERT_GE(run.size(), 3u) << ServiceLog();
  EXPECT_TRUE(run[0].starts_with("tarnwicksvc: the leak protection could not be installed: "))
      << run[0];
  EXPECT_EQ(run[run.size() - 2], "#END#");
  EXPECT_EQ(run.back(), "#END#");
  for (std::size_t i = 1; i + 2 < run.size(); ++i) {
    EXPECT_TRUE(run[i].find("OpenVPN") == std::string::npos &&
                run[i].find("MANAGEMENT") == std::string::npos &&
                run[i].find("hold") == std::string::npos)
        << run[i];
  }
  EXPECT_TRUE(client.endpoints().empty());
  const pid_t openvpn = NewestOpenVpn();
  ASSERT_NE(openvpn, 0) << "OpenVPN was not started before the guard:\n" << ServiceLog();
  EXPECT_NE(ServiceLog().find("OpenVPN (pid " + std::to_string(openvpn) + ") of "),
            std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(WaitFor([&] { return ::kill(openvpn, 0) != 0; }, 20s)) << ServiceLog();
  // The other program's table is as it was, and nothing of the run is left.
  ASSERT_EQ(client_->Sh("nft list table inet tarnwick", &table), 0);
  EXPECT_NE(table.find("flags owner"), std::string::npos) << table;
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_empty(h.pipeDir() + "/mgmt"); }, 10s));

  commands.reset();
  holder->wait(10s);
  ASSERT_TRUE(WaitFor([&] { return !GuardPresent(); }, 10s));
  PipeClient next(h.pipePath());
  ASSERT_TRUE(next.send(h.connectRequest(h.file("profile.ovpn"))));
  ASSERT_NE(Connect(next).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  EXPECT_EQ(Leaked(), 0);
  ASSERT_TRUE(next.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(next.readRun(30s).back(), "#END#");
}

// Everything of a run reaches the client only once the guard is in: by its first record the
// table is there, and the run's management directory, root's alone while OpenVPN started, is
// open to the owner.
TEST_F(ProtectedRunNetns, TheFirstRecordOfARunComesWithTheGuardInPlace) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  const auto first = client.next(60s);
  ASSERT_TRUE(first.has_value()) << ServiceLog();
  ASSERT_EQ(client.endpoints().size(), 1u) << RecordText(*first);
  struct stat dir {};
  const std::string runDir = std::filesystem::path(client.endpoints()[0]).parent_path().string();
  ASSERT_EQ(::stat(runDir.c_str(), &dir), 0) << runDir;
  EXPECT_EQ(dir.st_mode & 07777, 0711u);
  EXPECT_EQ(dir.st_uid, 0u);
  const auto log = ServiceLog();
  const auto protectedAt = log.find(" prepared: ");
  const auto startedAt = log.find("started OpenVPN (pid ");
  ASSERT_NE(protectedAt, std::string::npos) << log;
  ASSERT_NE(startedAt, std::string::npos) << log;
  EXPECT_LT(startedAt, protectedAt) << log;
  EXPECT_TRUE(GuardPresent());
  EXPECT_EQ(Leaked(), 0);
  ASSERT_TRUE(client.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(client.readRun(30s).back(), "#END#");
  EXPECT_FALSE(std::filesystem::exists(runDir));
}

const std::string kSettingsOff = "tarnwicksvc: settings lockdown=off allow-local-network=on\r";
const std::string kLockdownOn = "tarnwicksvc: settings lockdown=on allow-local-network=on\r";
const std::string kLockdownOnLanOff = "tarnwicksvc: settings lockdown=on allow-local-network=off\r";

TEST_F(ProtectedRunNetns, LockdownHoldsWithoutATunnelAndWhileTheServiceIsAway) {
  EXPECT_EQ(AskSettings(""), kSettingsOff);
  EXPECT_FALSE(GuardPresent());
  EXPECT_GE(Leaked(), 6);

  // On: nothing leaves with no tunnel at all; the attached subnet stays reachable.
  EXPECT_EQ(AskSettings("lockdown on"), kLockdownOn) << ServiceLog();
  EXPECT_NE(ServiceLog().find("settings changed by "), std::string::npos) << ServiceLog();
  ExpectGuard("lockdown on");
  ExpectHeld("lockdown-no-tunnel");
  if (!GuardForcedOff()) {
    EXPECT_NE(Lookup(), "198.18.0.50");
  }
  EXPECT_GE(LanReached(), 1);
  EXPECT_EQ(ReadFile(StateDirectory() + "/settings"), "lockdown on\nallow-local-network on\n");

  // A connect still comes up: the server's name is looked up by the service through the
  // lockdown, and nothing leaks while connected.
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("other-country.ovpn"))));
  ASSERT_NE(Connect(client).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  ExpectHeld("lockdown-connected");
  EXPECT_EQ(Lookup(), std::string(kTunnelNet) + ".53");

  // The user's disconnect leaves the lockdown, not an open machine.
  ASSERT_TRUE(client.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(client.readRun(30s).back(), "#END#");
  ExpectGuard("lockdown after the disconnect");
  ExpectHeld("lockdown-after-disconnect");
  EXPECT_EQ(ResolvConf(), kOriginalResolvConf);

  // The service stopped, killed, and started again (its runtime directory wiped as systemd
  // does): the lockdown holds throughout.
  ASSERT_TRUE(service_->signal(SIGTERM));
  service_->wait(30s);
  ExpectHeld("lockdown-service-stopped");
  StartService();
  ExpectHeld("lockdown-service-started");
  ASSERT_TRUE(service_->signal(SIGKILL));
  service_->wait(10s);
  ExpectHeld("lockdown-service-killed");
  WipeRuntimeDirectory();
  StartService();
  EXPECT_EQ(AskSettings(""), kLockdownOn);
  ExpectHeld("lockdown-service-started-again");

  // Off: everything flows again.
  EXPECT_EQ(AskSettings("lockdown off"), kSettingsOff) << ServiceLog();
  EXPECT_FALSE(GuardPresent());
  EXPECT_GE(Leaked(), 6);
  EXPECT_EQ(Lookup(), "198.18.0.50");
}

TEST_F(ProtectedRunNetns, OnlyAnAllowedUserChangesTheSettingsAndOnlyAsTheyAreSpelled) {
  EXPECT_EQ(AskSettings("lockdown on"), kLockdownOn) << ServiceLog();
  EXPECT_GE(LanReached(), 1);

  // Without the local network's exception the attached subnet is refused too, with the
  // lockdown and while connected.
  EXPECT_EQ(AskSettings("allow-local-network off"), kLockdownOnLanOff) << ServiceLog();
  ExpectHeld("lan-refused-lockdown", LanReached());
  ExpectHeld("lockdown-without-lan");
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("profile.ovpn"))));
  ASSERT_NE(Connect(client).find("Initialization Sequence Completed"), std::string::npos)
      << ServiceLog();
  ExpectHeld("lan-refused-connected", LanReached());
  ExpectHeld("connected-without-lan");

  // A user the service does not serve (nobody, without the allowed group) changes nothing; a
  // member of the allowed group may.
  const std::string notAllowed =
      AskSettings("lockdown off", PipeClient::AsUser(h.pipePath(), kNobody, 1));
  EXPECT_NE(notAllowed.find("not allowed to use the Tarnwick service"), std::string::npos)
      << notAllowed;
  // Malformed requests are refused whoever sends them.
  for (const std::string change :
       {"lockdown  off", "lockdown OFF", "lockdown off\rlockdown off", "lockdown", "off"}) {
    EXPECT_EQ(AskSettings(change), "tarnwicksvc: settings request refused\r") << change;
  }
  EXPECT_EQ(AskSettings(""), kLockdownOnLanOff);
  EXPECT_EQ(ReadFile(StateDirectory() + "/settings"), "lockdown on\nallow-local-network off\n");
  ExpectGuard("after refused changes");
  EXPECT_EQ(
      AskSettings("allow-local-network on", PipeClient::AsUser(h.pipePath(), kNobody, kNogroup)),
      kLockdownOn)
      << ServiceLog();
  EXPECT_NE(ServiceLog().find("settings changed by uid 65534"), std::string::npos) << ServiceLog();
  EXPECT_GE(LanReached(), 1);
  ExpectHeld("lan-allowed-again-connected");

  // Off while connected: the user's tunnel keeps its guard; the disconnect lifts it.
  EXPECT_EQ(AskSettings("lockdown off"), kSettingsOff);
  ExpectGuard("lockdown off while connected");
  ExpectHeld("lockdown-off-while-connected");
  ASSERT_TRUE(client.send(std::string("disconnect\r\0", 12)));
  EXPECT_EQ(client.readRun(30s).back(), "#END#");
  EXPECT_TRUE(WaitFor([&] { return !GuardPresent(); }, 10s)) << ServiceLog();
  EXPECT_GE(Leaked(), 6);
}

TEST_F(ProtectedRunNetns, LockdownModePutsTheBaseTableInPlaceOnlyWhenTheLockdownIsOn) {
  // As at boot: no service runs.
  ASSERT_TRUE(service_->signal(SIGTERM));
  service_->wait(30s);
  const std::string settings = StateDirectory() + "/settings";
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool table;
    const char* name;  // in the leak table
  };
  const std::vector<Case> cases = {
      {"no settings yet", std::nullopt, false, ""},
      {"off", "lockdown off\nallow-local-network on\n", false, ""},
      {"unknown words", "lockdown yes\nlockdown=on\n", false, ""},
      {"on", "lockdown on\nallow-local-network on\n", true, "on"},
      {"on without the local network", "lockdown on\nallow-local-network off\n", true,
       "on-without-lan"},
  };
  for (const auto& c : cases) {
    client_->Sh("nft delete table inet tarnwick 2>/dev/null; true");
    ::unlink(settings.c_str());
    if (c.file) WriteFile(settings, *c.file, 0600);
    EXPECT_EQ(RunLockdownMode(), 0) << c.what;
    EXPECT_EQ(GuardPresent(), c.table) << c.what;
    if (c.table) {
      ExpectHeldByTheLockdownMode(std::string("lockdown-mode-") + c.name, Leaked());
    } else {
      EXPECT_GE(Leaked(), 6) << c.what;
    }
  }
  // The base table without the local network refuses the attached subnet as well.
  ExpectHeldByTheLockdownMode("lockdown-mode-lan-refused", LanReached());

  // A table already there (a user's kill switch) is left as it is.
  ASSERT_EQ(client_->Sh("nft delete table inet tarnwick && nft add table inet tarnwick && "
                        "nft add chain inet tarnwick mine"),
            0);
  EXPECT_EQ(RunLockdownMode(), 0);
  std::string out;
  client_->Sh("nft list table inet tarnwick", &out);
  EXPECT_NE(out.find("chain mine"), std::string::npos) << out;
  EXPECT_EQ(out.find("chain leave"), std::string::npos) << out;
  client_->Sh("nft delete table inet tarnwick");

  // The service started later puts the base table in place itself.
  StartService();
  ExpectGuard("the service started with the lockdown on");
  ExpectHeld("lockdown-service-started-at-boot");
  ExpectHeld("lockdown-service-started-at-boot-lan-refused", LanReached());
}

}  // namespace
}  // namespace tarnwick::test
