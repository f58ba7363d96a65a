// The leak guard's table in a real kernel: a client network namespace joined by veth pairs to
// a "local network" namespace (its router, its resolver's address and two addresses that
// stand for the internet and the VPN server) and to a "VPN side" namespace behind a device
// named like a tunnel, and a "guest" namespace (a container) that the client forwards for.
// nftables counters on the receiving sides are the oracle: with the table
// in place nothing arrives there except what the rules let through, and after it is removed
// everything arrives again. Every address lives only inside namespaces this test creates;
// they vanish with the processes that hold them, also when the test crashes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "service/linux/leak_guard.h"
#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kOpenVpnMark = 0x7461;

// A network namespace of the test's own, kept alive by a child that sleeps in it. The child
// dies with the test (PR_SET_PDEATHSIG), and the namespace with the child.
class NetNamespace {
 public:
  NetNamespace() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    if (pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1') {
      fd_ = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    }
    close(ready[0]);
  }
  ~NetNamespace() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }

  // Runs fn in a child inside the namespace; its result is the child's exit code, and what it
  // writes to the given descriptor comes back in output.
  int Run(const std::function<int(int out)>& fn, std::string* output = nullptr) const {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      if (setns(fd_, CLONE_NEWNET) != 0) _exit(125);
      _exit(fn(pipe_fds[1]));
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs a program inside the namespace; its exit code.
  int Exec(const std::vector<std::string>& argv, std::string* output = nullptr) const {
    return Run(
        [&](int out) {
          dup2(out, 1);
          dup2(out, 2);
          std::vector<char*> args;
          for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
          args.push_back(nullptr);
          execvp(args[0], args.data());
          return 127;
        },
        output);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// What the client sends: one packet kind, the namespace it should arrive in, the nftables
// match that counts it there, and whether the guard of a connected run lets it through.
struct Probe {
  std::string name;
  bool to_vpn_side;
  // Sent by a guest (a container or virtual machine) that the client forwards for.
  bool from_guest;
  std::string match;
  std::function<int()> send;
  bool allowed_connecting;
  bool allowed_connected;
};

sockaddr_storage Address(const std::string& ip, int port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else {
    inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  }
  return storage;
}

// 0 when the datagram was handed to the kernel.
int SendUdp(const std::string& ip, int port, int source_port = 0, std::uint32_t mark = 0) {
  socklen_t length = 0;
  sockaddr_storage to = Address(ip, port, length);
  int fd = socket(to.ss_family, SOCK_DGRAM, 0);
  if (fd < 0) return errno;
  if (mark) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  if (source_port) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t from_length = 0;
    sockaddr_storage from =
        Address(to.ss_family == AF_INET ? "0.0.0.0" : "::", source_port, from_length);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), from_length) != 0) return errno;
  }
  int result = sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), length) < 0 ? errno : 0;
  close(fd);
  return result;
}

// How a connect ended: 0 connected, ECONNREFUSED when it reached a closed port, another errno
// when something answered that the way is closed, ETIMEDOUT when nothing answered at all.
int ConnectTcp(const std::string& ip, int port) {
  socklen_t length = 0;
  sockaddr_storage to = Address(ip, port, length);
  int fd = socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int result = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    result = errno;
    if (result == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) == 1) {
        socklen_t size = sizeof result;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size);
      } else {
        result = ETIMEDOUT;
      }
    }
  }
  close(fd);
  return result;
}

std::vector<Probe> Probes() {
  auto udp = [](std::string ip, int port) { return [=] { return SendUdp(ip, port); }; };
  auto tcp = [](std::string ip, int port) {
    return [=] {
      ConnectTcp(ip, port);
      return 0;
    };
  };
  return {
      {"internet_udp", false, false, "ip daddr 198.18.0.1 udp dport 9", udp("198.18.0.1", 9), false,
       false},
      {"internet_tcp", false, false, "ip daddr 198.18.0.1 tcp dport 80", tcp("198.18.0.1", 80),
       false, false},
      {"internet_icmp", false, false, "ip daddr 198.18.0.1 icmp type echo-request",
       [] { return system("ping -c 1 -W 1 198.18.0.1 >/dev/null 2>&1"), 0; }, false, false},
      {"internet_udp6", false, false, "ip6 daddr 2001:db8::1 udp dport 9", udp("2001:db8::1", 9),
       false, false},
      {"local_dns_udp", false, false, "ip daddr 10.200.0.1 udp dport 53 udp sport 40003",
       [] { return SendUdp("10.200.0.1", 53, 40003); }, false, false},
      // The service's own lookups of a server name, through a socket with OpenVPN's mark.
      {"lookup_marked", false, false, "ip daddr 10.200.0.1 udp dport 53 udp sport 40004",
       [] { return SendUdp("10.200.0.1", 53, 40004, kOpenVpnMark); }, true, true},
      {"local_dot_tcp", false, false, "ip daddr 10.200.0.1 tcp dport 853", tcp("10.200.0.1", 853),
       false, false},
      {"local_doq_udp", false, false, "ip daddr 10.200.0.1 udp dport 853", udp("10.200.0.1", 853),
       false, false},
      // A host in a private range on the far side of the router, not on an attached subnet.
      {"lan_outside_subnet_tcp", false, false, "ip daddr 10.200.1.1 tcp dport 445",
       tcp("10.200.1.1", 445), false, false},
      {"local_dns_tcp", false, false, "ip daddr 10.200.0.1 tcp dport 53", tcp("10.200.0.1", 53),
       false, false},
      {"local_nas_tcp", false, false, "ip daddr 10.200.0.1 tcp dport 445", tcp("10.200.0.1", 445),
       true, true},
      {"local_ula_udp", false, false, "ip6 daddr fd20::1 udp dport 9", udp("fd20::1", 9), true,
       true},
      {"dhcp", false, false, "ip daddr 10.200.0.1 udp sport 68 udp dport 67",
       [] { return SendUdp("10.200.0.1", 67, 68); }, true, true},
      {"server_unmarked", false, false, "ip daddr 198.18.0.2 udp dport 1194 udp sport 40001",
       [] { return SendUdp("198.18.0.2", 1194, 40001); }, false, false},
      {"server_marked", false, false, "ip daddr 198.18.0.2 udp dport 1194 udp sport 40002",
       [] { return SendUdp("198.18.0.2", 1194, 40002, kOpenVpnMark); }, true, true},
      {"server_marked_wrong_port", false, false, "ip daddr 198.18.0.2 udp dport 1195",
       [] { return SendUdp("198.18.0.2", 1195, 0, kOpenVpnMark); }, false, false},
      {"tunnel_pushed_dns", true, false, "ip daddr 10.8.0.1 udp dport 53", udp("10.8.0.1", 53),
       false, true},
      {"tunnel_other_dns", true, false, "ip daddr 10.8.0.9 udp dport 53", udp("10.8.0.9", 53),
       false, false},
      {"tunnel_internet_tcp", true, false, "ip daddr 198.19.0.1 tcp dport 443",
       tcp("198.19.0.1", 443), false, true},
      {"guest_internet_udp", false, true, "ip daddr 198.18.0.1 udp dport 10", udp("198.18.0.1", 10),
       false, false},
      {"guest_nas_tcp", false, true, "ip daddr 10.200.0.1 tcp dport 446", tcp("10.200.0.1", 446),
       true, true},
      {"tunnel_ipv6", true, false, "ip6 daddr 2001:db8:8::1 udp dport 9", udp("2001:db8:8::1", 9),
       false, false},
  };
}

class LeakGuardNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    ASSERT_TRUE(client_.valid() && lan_.valid() && vpn_.valid() && guest_.valid());
    const std::string lan_pid = std::to_string(lan_.pid()), vpn_pid = std::to_string(vpn_.pid()),
                      guest_pid = std::to_string(guest_.pid());
    const std::vector<std::pair<const NetNamespace*, std::string>> setup = {
        {&client_, "link set lo up"},
        {&client_, "link add down0 type veth peer name down1"},
        {&client_, "addr add 10.202.0.1/24 dev down0"},
        {&client_, "link add lan0 type veth peer name eth0 netns " + lan_pid},
        {&client_, "link add tun0 type veth peer name eth0 netns " + vpn_pid},
        {&client_, "addr add 10.200.0.2/24 dev lan0"},
        {&client_, "-6 addr add fd20::2/64 dev lan0 nodad"},
        {&client_, "link set lan0 up"},
        {&client_, "route add default via 10.200.0.1"},
        {&client_, "-6 route add default via fd20::1"},
        {&client_, "addr add 10.8.0.2/24 dev tun0"},
        {&client_, "-6 addr add fd08::2/64 dev tun0 nodad"},
        {&client_, "link set tun0 up"},
        {&client_, "route add 198.19.0.0/24 via 10.8.0.1"},
        {&client_, "-6 route add 2001:db8:8::/64 via fd08::1"},
        {&client_, "link add guest0 type veth peer name eth0 netns " + guest_pid},
        {&client_, "addr add 10.201.0.1/24 dev guest0"},
        {&client_, "link set guest0 up"},
        {&guest_, "link set lo up"},
        {&guest_, "addr add 10.201.0.2/24 dev eth0"},
        {&guest_, "link set eth0 up"},
        {&guest_, "route add default via 10.201.0.1"},
        {&lan_, "link set lo up"},
        {&lan_, "addr add 10.200.0.1/24 dev eth0"},
        {&lan_, "-6 addr add fd20::1/64 dev eth0 nodad"},
        {&lan_, "link set eth0 up"},
        {&lan_, "addr add 10.200.1.1/32 dev lo"},
        {&lan_, "addr add 198.18.0.1/32 dev lo"},
        {&lan_, "addr add 198.18.0.2/32 dev lo"},
        {&lan_, "-6 addr add 2001:db8::1/128 dev lo"},
        {&vpn_, "link set lo up"},
        {&vpn_, "addr add 10.8.0.1/24 dev eth0"},
        {&vpn_, "addr add 10.8.0.9/24 dev eth0"},
        {&vpn_, "-6 addr add fd08::1/64 dev eth0 nodad"},
        {&vpn_, "link set eth0 up"},
        {&vpn_, "addr add 198.19.0.1/32 dev lo"},
        {&vpn_, "-6 addr add 2001:db8:8::1/128 dev lo"},
    };
    for (const auto& [ns, command] : setup) {
      std::vector<std::string> argv = {"ip"};
      std::istringstream words(command);
      for (std::string word; words >> word;) argv.push_back(word);
      std::string output;
      ASSERT_EQ(ns->Exec(argv, &output), 0) << "ip " << command << ": " << output;
    }
    // The lan side routes answers for the guest's network back through the client.
    ASSERT_EQ(lan_.Exec({"ip", "route", "add", "10.201.0.0/24", "via", "10.200.0.2"}), 0);
    ASSERT_EQ(client_.Exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}), 0);
    ASSERT_EQ(Observe(lan_, false), "");
    ASSERT_EQ(Observe(vpn_, true), "");
  }

  // A table of named counters on the receiving side, one per probe.
  std::string Observe(const NetNamespace& ns, bool vpn_side) {
    std::string script = "table inet observe {\n";
    for (const auto& p : probes_) {
      if (p.to_vpn_side == vpn_side) script += "\tcounter " + p.name + " {}\n";
    }
    script += "\tchain input {\n\t\ttype filter hook input priority -300; policy accept;\n";
    for (const auto& p : probes_) {
      if (p.to_vpn_side == vpn_side) {
        script += "\t\t" + p.match + " counter name \"" + p.name + "\"\n";
      }
    }
    script += "\t}\n}\n";
    std::string output;
    ns.Run(
        [&](int out) {
          std::string error = RunNftScript(script);
          (void)!write(out, error.data(), error.size());
          return 0;
        },
        &output);
    return output;
  }

  long Count(const Probe& probe) {
    std::string output;
    const NetNamespace& ns = probe.to_vpn_side ? vpn_ : lan_;
    if (ns.Exec({"nft", "list", "counter", "inet", "observe", probe.name}, &output) != 0) {
      return -1;
    }
    const std::size_t at = output.find("packets ");
    return at == std::string::npos ? -1 : std::atol(output.c_str() + at + 8);
  }

  // Sends every probe once from the client and says, per probe, whether it arrived.
  void ExpectArrivals(const char* phase, const std::function<bool(const Probe&)>& allowed) {
    for (const auto& probe : probes_) {
      SCOPED_TRACE(std::string(phase) + ": " + probe.name);
      const long before = Count(probe);
      ASSERT_GE(before, 0);
      (probe.from_guest ? guest_ : client_).Run([&](int) { return probe.send(); });
      if (allowed(probe)) {
        EXPECT_TRUE(test::WaitFor([&] { return Count(probe) > before; }, 3s));
      } else {
        // A refused packet is stopped in the client's output path before it reaches the
        // link, so there is nothing in flight to wait for.
        EXPECT_EQ(Count(probe), before);
      }
    }
  }

  std::string InClient(const std::function<std::string()>& fn) {
    std::string output;
    client_.Run(
        [&](int out) {
          std::string error = fn();
          (void)!write(out, error.data(), error.size());
          return 0;
        },
        &output);
    return output;
  }

  LeakGuardRun Run(bool tunnel_up, bool ipv6 = false) {
    LeakGuardRun run;
    run.server_addresses = {"198.18.0.2"};
    run.server_port = 1194;
    run.openvpn_mark = kOpenVpnMark;
    run.local_subnets = AttachedSubnets("tun0");
    run.lookup_resolvers = {"10.200.0.1"};
    if (tunnel_up) {
      run.tunnel_device = "tun0";
      run.dns_servers = {"10.8.0.1"};
      run.tunnel_carries_ipv6 = ipv6;
    }
    return run;
  }

  NetNamespace client_, lan_, vpn_, guest_;
  std::vector<Probe> probes_ = Probes();
};

TEST_F(LeakGuardNamespaces, OnlyWhatTheRunNeedsLeavesAndEverythingFlowsAfterRemoval) {
  ExpectArrivals("no guard", [](const Probe&) { return true; });

  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(false)); }), "");
  ExpectArrivals("connecting", [](const Probe& p) { return p.allowed_connecting; });

  // The connected run's table replaces the connecting one in one transaction.
  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(true)); }), "");
  ExpectArrivals("connected", [](const Probe& p) { return p.allowed_connected; });

  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(true, true)); }), "");
  ExpectArrivals("connected with IPv6",
                 [](const Probe& p) { return p.allowed_connected || p.name == "tunnel_ipv6"; });

  ASSERT_EQ(InClient([] { return RemoveLeakGuard(); }), "");
  ExpectArrivals("removed", [](const Probe&) { return true; });
  // Removing a table that is not there is no error: the service's start-up clean-up.
  EXPECT_EQ(InClient([] { return RemoveLeakGuard(); }), "");
}

// The networks the client is attached to, read from its own namespace: the LAN and the guest
// network, not the tunnel's, not a device that is down, not loopback or link-local.
TEST_F(LeakGuardNamespaces, AttachedSubnetsAreThoseOfTheUpInterfacesButTheTunnel) {
  std::string output;
  client_.Run(
      [](int out) {
        std::string text;
        for (const auto& subnet : AttachedSubnets("tun0")) text += subnet + "\n";
        (void)!write(out, text.data(), text.size());
        return 0;
      },
      &output);
  std::vector<std::string> subnets;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) subnets.push_back(line);
  std::sort(subnets.begin(), subnets.end());
  EXPECT_EQ(subnets, (std::vector<std::string>{"10.200.0.0/24", "10.201.0.0/24", "fd20::/64"}));
}

// Programs fail at once instead of waiting for a time-out: a refused TCP connect gets an
// answer (host unreachable, administratively prohibited), not silence.
TEST_F(LeakGuardNamespaces, RefusedConnectionsFailFast) {
  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(true)); }), "");
  for (const char* address : {"198.18.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(address);
    int result = client_.Run([&](int) { return ConnectTcp(address, 80); });
    EXPECT_NE(result, 0);
    EXPECT_NE(result, ETIMEDOUT);
  }
}

// Only one table of the product's is ever there, and a refused script leaves the one in place.
TEST_F(LeakGuardNamespaces, ReplacementKeepsOneTableAndAFailureKeepsTheOldOne) {
  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(false)); }), "");
  ASSERT_EQ(InClient([&] { return InstallLeakGuard(Run(true)); }), "");
  std::string tables;
  ASSERT_EQ(client_.Exec({"nft", "list", "tables"}, &tables), 0);
  EXPECT_EQ(tables, "table inet tarnwick\n");
  // A script nftables refuses changes nothing: the table from before stays whole.
  EXPECT_NE(InClient([] {
              return RunNftScript(
                  "add table inet tarnwick\ndelete table inet "
                  "tarnwick\ntable inet tarnwick { chain x { "
                  "type filter hook output priority filter; "
                  "ip daddr 300.1.1.1 accept; } }\n");
            }),
            "");
  std::string ruleset;
  ASSERT_EQ(client_.Exec({"nft", "list", "table", "inet", "tarnwick"}, &ruleset), 0);
  EXPECT_NE(ruleset.find("oifname \"tun0\""), std::string::npos) << ruleset;
}

}  // namespace
}  // namespace tarnwick::service::linux_system
