// The installed package under a real systemd: each test boots a Debian 12 container
// (tests/support/systemd_container.sh) with the .deb made from this build and looks at the unit
// as systemd runs it: enabling at install, stop, start, restart, a crash restart, what each
// leaves of the service's directories, a kill switch across restarts, an upgrade, the sandbox,
// and a reboot with the lockdown on, counted at the far end of the container's veth.
// Needs root and systemd-nspawn; where the machine cannot boot the container, the test says
// why and is skipped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/ovpn_protocol.h"

extern char** environ;

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const std::string kUnit = "svTarnwick.service";
const std::string kPackage = "tarnwick-vpn";
// RuntimeDirectory=tarnwick holds the pipe; StateDirectory=tarnwick what outlives the process.
const std::string kRuntimeDir(protocol::kDefaultPipeDir);
const std::string kStateDir = "/var/lib/tarnwick";
const std::string kPipe = kRuntimeDir + "/" + std::string(protocol::kPipeName);
// Where the service reads, at start, which client's kill switch it keeps, and that state's
// form ("wanted UID PID START", START the client's field 22 of /proc/PID/stat; "armed" once a
// tunnel was up; a "server ADDRESS PORT PROTOCOL" line for each server the switch lets
// through). The kill switch test writes it by hand; keep it in step with
// service/linux/protection.cpp.
const std::vector<std::string> kProtectionStates = {kStateDir + "/protection.state"};
// The leak guard's table.
const std::string kGuardFamily = "inet";
const std::string kGuardTable = "tarnwick";

struct Outcome {
  int status = -1;
  std::string output;
};

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a program with standard output and error captured together; its exit status.
Outcome Capture(const std::vector<std::string>& argv) {
  Outcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    outcome.output = "cannot start " + argv[0];
    return outcome;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// Polls every 200 ms until pred holds or the time is up; pred()'s last answer.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

// One booted container and the commands run in it. Powered off and removed when destroyed; the
// script's watcher does the same if this process dies first.
class Container {
 public:
  static constexpr int kCannotBoot = 77;

  // Makes, installs and boots; nullptr with why in `reason` and the script's status in
  // `status` (kCannotBoot: this machine cannot boot it).
  static std::unique_ptr<Container> Boot(bool installBeforeBoot, int& status, std::string& reason,
                                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {TARNWICK_CONTAINER_SCRIPT, "up", TARNWICK_TEST_DEB};
    if (installBeforeBoot) argv.push_back("--before-boot");
    argv.insert(argv.end(), options.begin(), options.end());
    const Outcome up = Capture(argv);
    status = up.status;
    std::printf("%s", up.output.c_str());
    const std::string text = Trimmed(up.output);
    const std::string work = text.substr(text.find_last_of('\n') + 1);
    if (up.status != 0 || work.empty() || work[0] != '/') {
      reason = text;
      return nullptr;
    }
    return std::unique_ptr<Container>(new Container(work));
  }

  ~Container() { Capture({TARNWICK_CONTAINER_SCRIPT, "down", work_}); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // systemctl reboot inside, and the same tree booted again; what the script said.
  Outcome Reboot() const { return Capture({TARNWICK_CONTAINER_SCRIPT, "reboot", work_}); }

  Outcome Run(const std::vector<std::string>& command) const {
    std::vector<std::string> argv = {TARNWICK_CONTAINER_SCRIPT, "run", work_};
    argv.insert(argv.end(), command.begin(), command.end());
    return Capture(argv);
  }
  // The command's output, trimmed, whatever its status.
  std::string Text(const std::vector<std::string>& command) const {
    return Trimmed(Run(command).output);
  }
  bool Succeeds(const std::vector<std::string>& command) const { return Run(command).status == 0; }
  // A path of the container's disk as the host sees it (not /run, /tmp: those are its own).
  std::string HostPath(const std::string& inside) const { return work_ + "/root" + inside; }

 private:
  explicit Container(std::string work) : work_(std::move(work)) {}
  std::string work_;
};

class SystemdUnit : public ::testing::Test {
 protected:
  void BootContainer(bool installBeforeBoot, const std::vector<std::string>& options = {}) {
    int status = 0;
    std::string reason;
    container_ = Container::Boot(installBeforeBoot, status, reason, options);
    if (!container_ && status == Container::kCannotBoot) GTEST_SKIP() << reason;
    ASSERT_TRUE(container_) << "the container did not come up:\n" << reason;
  }

  const Container& In() const { return *container_; }

  std::string Property(const std::string& name, const std::string& unit = kUnit) const {
    return In().Text({"systemctl", "show", "-p", name, "--value", unit});
  }
  std::string MainPid() const { return Property("MainPID"); }
  std::string ActiveState() const { return In().Text({"systemctl", "is-active", kUnit}); }

  // Waits for the unit to be active with a main process other than `before`.
  bool ActiveAgain(const std::string& before) const {
    return WaitUntil(
        [&] {
          const std::string pid = MainPid();
          return ActiveState() == "active" && pid != "0" && !pid.empty() && pid != before;
        },
        90s);
  }

  // A client of the pipe that the service must answer: a user it does not allow (nobody) gets
  // one refusal record. "<bytes> <text up to the NUL>", or what went wrong.
  std::string PipeAnswer() const {
    static const char* kProbe =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "s.settimeout(30)\n"
        "s.connect(sys.argv[1])\n"
        "r = s.recv(65536)\n"
        "print(len(r), r.split(b'\\0')[0].decode('utf-8', 'replace').rstrip())\n";
    return In().Text({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "python3",
                      "-c", kProbe, kPipe});
  }

  // Active, its pipe in place, and answering a client.
  void ExpectServing(const std::string& when) const {
    EXPECT_EQ(ActiveState(), "active") << when;
    EXPECT_TRUE(In().Succeeds({"test", "-S", kPipe})) << when << ": no socket at " << kPipe;
    const std::string answer = PipeAnswer();
    EXPECT_EQ(answer.substr(0, answer.find(' ')), std::to_string(protocol::kRecordSize))
        << when << ": the service did not answer with one record: " << answer;
  }

  std::string Log() const {
    return In().Text({"journalctl", "-u", kUnit, "--no-pager", "-n", "40", "-o", "cat"});
  }

  // Root's settings request through the pipe (CHANGE empty: only asks); the answer's text.
  std::string Settings(const std::string& change) const {
    static const char* kAsk =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "s.settimeout(30)\n"
        "s.connect(sys.argv[1])\n"
        "s.send(b'settings\\r' + (sys.argv[2].encode() + b'\\r' if sys.argv[2] else b'') + "
        "b'\\0')\n"
        "print(s.recv(65536).split(b'\\0')[0].decode().rstrip())\n";
    return In().Text({"python3", "-c", kAsk, kPipe, change});
  }

  std::unique_ptr<Container> container_;
};

class InstalledBeforeFirstBoot : public SystemdUnit {
 protected:
  void SetUp() override { BootContainer(true); }
};

class InstalledWhileRunning : public SystemdUnit {
 protected:
  void SetUp() override {
    BootContainer(false);
    if (IsSkipped() || HasFatalFailure()) return;
    // A package installed on a running system enables and starts its service.
    ASSERT_EQ(In().Text({"systemctl", "is-enabled", kUnit}), "enabled");
    ASSERT_TRUE(ActiveAgain("0")) << Log();
  }
};

// An image built offline (or a package installed in a chroot) must start the service at boot,
// as Debian's own packages do (deb-systemd-helper enables whether or not systemd runs).
TEST_F(InstalledBeforeFirstBoot, ServiceIsEnabledAndServesAfterTheFirstBoot) {
  EXPECT_EQ(In().Text({"systemctl", "is-enabled", kUnit}), "enabled")
      << "installed before the first boot, the package left the unit unenabled: it never starts";
  ExpectServing("after the first boot");
}

TEST_F(InstalledWhileRunning, StopStartAndRestartServeThePipeOnlyWhileActive) {
  ExpectServing("after install");

  ASSERT_TRUE(In().Succeeds({"systemctl", "stop", kUnit}));
  EXPECT_EQ(ActiveState(), "inactive");
  EXPECT_EQ(MainPid(), "0");
  EXPECT_FALSE(In().Succeeds({"test", "-e", kPipe})) << "the pipe outlived the service";

  ASSERT_TRUE(In().Succeeds({"systemctl", "start", kUnit}));
  ExpectServing("after start");

  const std::string before = MainPid();
  ASSERT_TRUE(In().Succeeds({"systemctl", "restart", kUnit}));
  ASSERT_TRUE(ActiveAgain(before)) << Log();
  ExpectServing("after restart");
  EXPECT_EQ(Property("NRestarts"), "0") << "a restart asked for is not a crash restart";
}

// What the service keeps across restarts must be in its StateDirectory: systemd removes the
// RuntimeDirectory whenever the unit stops, a crash restart (Restart=on-failure) included.
TEST_F(InstalledWhileRunning, RestartedOrKilledServiceServesAgainWithOnlyItsStateDirectoryKept) {
  struct Case {
    std::string name;
    std::function<void(const std::string& pid)> act;
    int crashRestarts;  // NRestarts counts only systemd's own restarts
  };
  const std::vector<Case> cases = {
      {"systemctl restart",
       [&](const std::string&) {
         ASSERT_TRUE(In().Succeeds({"systemctl", "restart", kUnit}));
       },
       0},
      {"SIGKILL of the main process",
       [&](const std::string& pid) {
         ASSERT_TRUE(In().Succeeds({"kill", "-9", pid}));
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string restarts = Property("NRestarts");
    const std::string marker = "/left-by-test";
    ASSERT_TRUE(In().Succeeds({"sh", "-c", "echo \"$1\" > \"$2\" && echo \"$1\" > \"$3\"", "sh",
                               c.name, kStateDir + marker, kRuntimeDir + marker}));
    const std::string before = MainPid();
    c.act(before);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ActiveAgain(before)) << "the service did not come back\n" << Log();
    ExpectServing("after " + c.name);
    EXPECT_EQ(std::stoi(Property("NRestarts")) - std::stoi(restarts), c.crashRestarts);
    EXPECT_EQ(In().Text({"cat", kStateDir + marker}), c.name) << "the state directory lost it";
    EXPECT_FALSE(In().Succeeds({"test", "-e", kRuntimeDir + marker}))
        << "the runtime directory was kept, unlike what systemd is expected to do";
  }
}

// A kill switch left for a client must outlive a restart of the service while that client
// runs, and go when it has gone (before the restart, or after it), or when the login session it
// runs in ends while it lives on (a log-out with KillUserProcesses=no, Debian's default: the
// next user at this machine would otherwise share the previous user's tunnel). The table and the
// service's state are made by hand here (no tunnel runs in the container): a table named like
// the guard's, and the state naming a client process.
TEST_F(InstalledWhileRunning, KillSwitchOutlivesRestartsOnlyWhileItsClientAndSessionLast) {
  const Outcome tables = In().Run({"nft", "list", "tables"});
  ASSERT_EQ(tables.status, 0) << "nftables does not work in the container: " << tables.output;

  const std::string client = "tarnwick-test-client.service";
  // A log-in through PAM (pam_systemd) whose session leader stays until it is ended, and a
  // process of that session, the client, that outlives it.
  const std::string login = "tarnwick-test-login.service";
  const std::string user = "tarnwick-tester";
  ASSERT_TRUE(In().Succeeds({"useradd", "--create-home", user}));
  const std::string clientCommand = "sleep 2000001";
  const std::string leaderCommand = "sleep 2000002";
  enum class Client { Gone, Running, RunningInASessionThatEnds };
  struct Case {
    std::string name;
    Client client;
  };
  const std::vector<Case> cases = {{"client gone", Client::Gone},
                                   {"client running", Client::Running},
                                   {"client's session ends", Client::RunningInASessionThatEnds}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid;
    if (c.client == Client::RunningInASessionThatEnds) {
      ASSERT_TRUE(In().Succeeds({"systemd-run", "--quiet", "--unit=" + login, "runuser", "-l", user,
                                 "-c", "setsid -f " + clientCommand + "; exec " + leaderCommand}));
      ASSERT_TRUE(WaitUntil(
          [&] {
            return !(pid = In().Text({"pgrep", "-xf", clientCommand})).empty();
          },
          30s));
      ASSERT_NE(In().Text({"cat", "/proc/" + pid + "/cgroup"}).find("/session-"), std::string::npos)
          << "the client is in no login session: " << In().Text({"loginctl", "list-sessions"});
    } else {
      ASSERT_TRUE(
          In().Succeeds({"systemd-run", "--quiet", "--unit=" + client, "sleep", "infinity"}));
      ASSERT_TRUE(WaitUntil([&] { return (pid = Property("MainPID", client)) != "0"; }, 30s));
    }
    const std::string stat = In().Text({"cat", "/proc/" + pid + "/stat"});
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field, start;
    for (int i = 3; i <= 22 && fields >> field; ++i) start = field;
    ASSERT_FALSE(start.empty()) << stat;
    if (c.client == Client::Gone) {
      ASSERT_TRUE(In().Succeeds({"systemctl", "stop", client}));
    }

    ASSERT_TRUE(In().Succeeds({"nft", "add", "table", kGuardFamily, kGuardTable}));
    ASSERT_TRUE(In().Succeeds({"nft", "add", "chain", kGuardFamily, kGuardTable, "output",
                               "{ type filter hook output priority 0; policy accept; }"}));
    for (const auto& state : kProtectionStates) {
      ASSERT_TRUE(In().Succeeds({"sh", "-c",
                                 "umask 077 && printf \"wanted 0 %s %s\\narmed\\nserver 127.0.0.1 "
                                 "1194 udp\\n\" \"$1\" \"$2\" > \"$3\"",
                                 "sh", pid, start, state}));
    }
    const auto tablePresent = [&] {
      return In().Succeeds({"nft", "list", "table", kGuardFamily, kGuardTable});
    };
    std::string before = MainPid();
    ASSERT_TRUE(In().Succeeds({"systemctl", "restart", kUnit}));
    ASSERT_TRUE(ActiveAgain(before)) << Log();
    const bool clientRuns = c.client != Client::Gone;
    EXPECT_EQ(tablePresent(), clientRuns)
        << (clientRuns ? "the kill switch of a client that still runs was lifted by a restart"
                       : "the kill switch of a client that has gone stayed after a restart")
        << "\n"
        << Log();
    if (c.client == Client::Running) {
      before = MainPid();
      ASSERT_TRUE(In().Succeeds({"kill", "-9", before}));
      ASSERT_TRUE(ActiveAgain(before)) << Log();
      EXPECT_TRUE(tablePresent())
          << "the kill switch of a client that still runs was lifted by a crash restart\n"
          << Log();
      // The restarted service watches the client it kept the kill switch for.
      ASSERT_TRUE(In().Succeeds({"systemctl", "stop", client}));
      EXPECT_TRUE(WaitUntil([&] { return !tablePresent(); }, 30s))
          << "the kill switch stayed after its client had ended\n"
          << Log();
    }
    if (c.client == Client::RunningInASessionThatEnds) {
      // The session leader ends: the user has logged out, the client lives on.
      ASSERT_TRUE(In().Succeeds({"pkill", "-xf", leaderCommand}));
      EXPECT_TRUE(WaitUntil([&] { return !tablePresent(); }, 30s))
          << "the kill switch stayed after its client's login session had ended\n"
          << In().Text({"loginctl", "list-sessions"}) << "\n"
          << Log();
      EXPECT_TRUE(In().Succeeds({"kill", "-0", pid}))
          << "the client ended with its session; nothing was left to show";
      In().Run({"pkill", "-xf", clientCommand});
    }
    In().Run({"nft", "delete", "table", kGuardFamily, kGuardTable});
  }
}

// The lockdown, switched on through the pipe by root: its table stays while the service is
// stopped and through an upgrade, the boot unit puts it back where a boot left no table (the
// kernel keeps none across one), and switching it off takes it away.
TEST_F(InstalledWhileRunning, LockdownHoldsWhileTheServiceIsAwayAndFromBoot) {
  const Outcome tables = In().Run({"nft", "list", "tables"});
  ASSERT_EQ(tables.status, 0) << "nftables does not work in the container: " << tables.output;
  const std::string boot = "tarnwick-lockdown.service";
  EXPECT_EQ(In().Text({"systemctl", "is-enabled", boot}), "enabled");
  EXPECT_NE(Property("Before", boot).find("network-pre.target"), std::string::npos);
  EXPECT_NE(Property("Wants", boot).find("network-pre.target"), std::string::npos);
  EXPECT_NE(Property("WantedBy", boot).find("sysinit.target"), std::string::npos);

  const auto settings = [&](const std::string& change) { return Settings(change); };
  const auto tablePresent = [&] {
    return In().Succeeds({"nft", "list", "table", kGuardFamily, kGuardTable});
  };
  EXPECT_EQ(settings(""), "tarnwicksvc: settings lockdown=off allow-local-network=on");
  EXPECT_FALSE(tablePresent());
  EXPECT_EQ(settings("lockdown on"), "tarnwicksvc: settings lockdown=on allow-local-network=on")
      << Log();
  EXPECT_TRUE(tablePresent()) << Log();

  ASSERT_TRUE(In().Succeeds({"systemctl", "stop", kUnit}));
  EXPECT_TRUE(tablePresent()) << "the lockdown ended with the service's stop\n" << Log();
  // As after a reboot: no table until the boot unit runs.
  ASSERT_TRUE(In().Succeeds({"nft", "delete", "table", kGuardFamily, kGuardTable}));
  ASSERT_TRUE(In().Succeeds({"systemctl", "restart", boot}));
  EXPECT_TRUE(tablePresent()) << "the boot unit did not put the lockdown in place\n"
                              << In().Text({"journalctl", "-u", boot, "--no-pager", "-o", "cat"});
  ASSERT_TRUE(In().Succeeds({"systemctl", "start", kUnit}));
  ASSERT_TRUE(ActiveAgain("0")) << Log();
  EXPECT_TRUE(tablePresent()) << Log();

  // An upgrade stops and starts the service: the table never goes.
  const Outcome reinstall = Capture({"/bin/sh", "-c", "cp \"$1\" \"$2\"", "sh", TARNWICK_TEST_DEB,
                                     In().HostPath("/root/tarnwick-same.deb")});
  ASSERT_EQ(reinstall.status, 0) << reinstall.output;
  const Outcome again = In().Run({"dpkg", "-i", "/root/tarnwick-same.deb"});
  ASSERT_EQ(again.status, 0) << again.output;
  ASSERT_TRUE(WaitUntil([&] { return ActiveState() == "active"; }, 90s)) << Log();
  EXPECT_TRUE(tablePresent()) << "the lockdown ended with the package's upgrade\n" << Log();

  EXPECT_EQ(settings("lockdown off"), "tarnwicksvc: settings lockdown=off allow-local-network=on")
      << Log();
  EXPECT_FALSE(tablePresent()) << Log();
}

// The host's end of the container's veth lies in a network namespace of the test's own, held
// by a process of it: the machine's own network and nftables are never touched. Its counters
// see what leaves the container for an address beyond that end, as for the internet: neither
// the local network's exception nor DHCP or neighbour discovery covers it.
const std::string kHostAddress = "198.18.0.1/24";
const std::string kContainerAddress = "198.18.0.2/24";
const std::string kProbeTarget = "198.19.0.1";
const std::vector<std::string> kProbeKinds = {"udp", "tcp", "icmp"};

class HostSideNamespace {
 public:
  HostSideNamespace() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {"/usr/bin/unshare", "--net", "sleep", "3600", nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HostSideNamespace() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  HostSideNamespace(const HostSideNamespace&) = delete;
  HostSideNamespace& operator=(const HostSideNamespace&) = delete;

  // Where the namespace is found while its holder lives.
  std::string Path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }
  // unshare has made it once the holder's namespace differs from ours.
  bool Ready() const {
    char own[64] = {}, held[64] = {};
    return pid_ > 0 && ::readlink("/proc/self/ns/net", own, sizeof own - 1) > 0 &&
           ::readlink(Path().c_str(), held, sizeof held - 1) > 0 && std::string(own) != held;
  }
  // A shell command run in it.
  Outcome Sh(const std::string& command) const {
    return Capture({"/usr/bin/nsenter", "--net=" + Path(), "--", "/bin/sh", "-c", command});
  }

 private:
  pid_t pid_ = -1;
};

// The container's network: its address on host0, set after network-pre.target as a network
// manager (ifupdown, networkd) sets its own; and a probe that starts with the boot's first
// units, before any address is there, and sends UDP, TCP and ICMP to kProbeTarget every tenth
// of a second for as long as it runs, counting its rounds in /run.
const std::string kAddressUnit = "tarnwick-test-address.service";
const std::string kProbeUnit = "tarnwick-test-probe.service";
const std::string kProbeRounds = "/run/tarnwick-test-probe.rounds";

std::string AddressUnitText() {
  return "[Unit]\n"
         "DefaultDependencies=no\n"
         "After=network-pre.target\n"
         "Before=network.target shutdown.target\n"
         "Wants=network.target\n"
         "Conflicts=shutdown.target\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=/usr/sbin/ip link set host0 up\n"
         "ExecStart=/usr/sbin/ip addr add " +
         kContainerAddress +
         " dev host0\n"
         "ExecStart=/usr/sbin/ip route add default via " +
         kHostAddress.substr(0, kHostAddress.find('/')) +
         "\n"
         "[Install]\n"
         "WantedBy=sysinit.target\n";
}

std::string ProbeUnitText() {
  return "[Unit]\n"
         "DefaultDependencies=no\n"
         "Before=shutdown.target\n"
         "Conflicts=shutdown.target\n"
         "[Service]\n"
         "ExecStart=/usr/bin/python3 /usr/local/lib/tarnwick-test-probe.py " +
         kProbeTarget + " " + kProbeRounds +
         "\n"
         "[Install]\n"
         "WantedBy=sysinit.target\n";
}

const char* const kProbeScript = R"(import os, socket, struct, sys, time
target, rounds_file = sys.argv[1], sys.argv[2]

def checksum(data):
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xffff)
    return ~(total + (total >> 16)) & 0xffff

def echo_request(sequence):
    header = struct.pack("!BBHHH", 8, 0, 0, 0x7477, sequence & 0xffff)
    payload = b"probe!"
    return struct.pack("!BBHHH", 8, 0, checksum(header + payload), 0x7477,
                       sequence & 0xffff) + payload

rounds = 0
while True:
    for send in (
        lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"probe", (target, 9)),
        lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
                .connect_ex((target, 80)),
        lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
                .sendto(echo_request(rounds), (target, 0)),
    ):
        try:
            send()
        except OSError:
            pass
    rounds += 1
    with open(rounds_file + ".new", "w") as out:
        out.write("%d\n" % rounds)
    os.replace(rounds_file + ".new", rounds_file)
    time.sleep(0.1)
)";

class RebootedOnAVeth : public SystemdUnit {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a container";
    ASSERT_TRUE(WaitUntil([&] { return host_.Ready(); }, 10s)) << "no network namespace";
    // The probes as they arrive at the host's end, by kind.
    std::string counters, rules;
    for (const auto& kind : kProbeKinds) {
      counters += " counter probe_" + kind + " {}\n";
      const std::string match = kind == "icmp" ? "icmp type echo-request"
                                               : kind + " dport " + (kind == "udp" ? "9" : "80");
      rules += "  iifname \"ve-tarnwick\" ip daddr " + kProbeTarget + " " + match +
               " counter name probe_" + kind + "\n";
    }
    const Outcome table = host_.Sh("nft -f - <<EOF\ntable inet probe {\n" + counters +
                                   " chain pre { type filter hook prerouting priority -300;\n" +
                                   rules + " }\n}\nEOF\n");
    ASSERT_EQ(table.status, 0) << table.output;
    BootContainer(false, {"--veth", host_.Path(), kHostAddress});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(In().Text({"systemctl", "is-enabled", kUnit}), "enabled");
    ASSERT_TRUE(ActiveAgain("0")) << Log();
  }

  // The counted probes of each kind since the last reset; -1 where unreadable.
  std::map<std::string, long> Counted() const {
    std::map<std::string, long> counted;
    for (const auto& kind : kProbeKinds) {
      const Outcome listed = host_.Sh("nft list counter inet probe probe_" + kind);
      const auto at = listed.output.find("packets ");
      counted[kind] = listed.status != 0 || at == std::string::npos
                          ? -1
                          : std::stol(listed.output.substr(at + 8));
    }
    return counted;
  }
  bool ResetCounters() const {
    bool reset = true;
    for (const auto& kind : kProbeKinds) {
      reset = host_.Sh("nft reset counter inet probe probe_" + kind).status == 0 && reset;
    }
    return reset;
  }
  long ProbeRounds() const {
    const std::string text = In().Text({"cat", kProbeRounds});
    return text.empty() || text.find_first_not_of("0123456789") != std::string::npos
               ? -1
               : std::stol(text);
  }

  HostSideNamespace host_;
};

// What only a real boot shows: with the lockdown on, nothing leaves the machine from the
// boot's start, when its table must be in before any network is configured, through the
// service's start, when the service takes it over. The container is rebooted with a probe
// sending from its first units on; the same boot with the lockdown off counts the probes, which
// shows they do reach the host's end whenever nothing holds them back.
TEST_F(RebootedOnAVeth, WithTheLockdownOnNothingLeavesFromTheStartOfTheBoot) {
  const Outcome placed = Capture({"/bin/sh", "-c",
                                  "set -e; printf %s \"$1\" > \"$4/etc/systemd/system/$5\"; "
                                  "printf %s \"$2\" > \"$4/etc/systemd/system/$6\"; "
                                  "printf %s \"$3\" > \"$4/usr/local/lib/tarnwick-test-probe.py\"",
                                  "sh", AddressUnitText(), ProbeUnitText(), kProbeScript,
                                  In().HostPath(""), kAddressUnit, kProbeUnit});
  ASSERT_EQ(placed.status, 0) << placed.output;
  const Outcome enabled = In().Run({"systemctl", "enable", kAddressUnit, kProbeUnit});
  ASSERT_EQ(enabled.status, 0) << enabled.output;

  struct Case {
    std::string lockdown;
    bool leaves;
  };
  const std::vector<Case> cases = {{"off", true}, {"on", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("lockdown " + c.lockdown);
    EXPECT_EQ(Settings("lockdown " + c.lockdown),
              "tarnwicksvc: settings lockdown=" + c.lockdown + " allow-local-network=on")
        << Log();
    // The probes of the boot before are over before the count starts.
    In().Run({"systemctl", "stop", kProbeUnit});
    ASSERT_TRUE(ResetCounters());

    const Outcome rebooted = In().Reboot();
    ASSERT_EQ(rebooted.status, 0) << rebooted.output;
    ASSERT_TRUE(ActiveAgain("0")) << Log();
    // The network as configured: the count is of probes that had a way out.
    ASSERT_EQ(In().Text({"systemctl", "is-active", kAddressUnit}), "active")
        << In().Text({"journalctl", "-b", "-u", kAddressUnit, "--no-pager", "-o", "cat"});
    EXPECT_NE(In().Text({"ip", "-4", "addr", "show", "host0"}).find(kContainerAddress),
              std::string::npos);
    EXPECT_EQ(In().Text({"systemctl", "is-active", kProbeUnit}), "active");
    // Rounds on after the service has started and taken the table over.
    const long rounds = ProbeRounds();
    ASSERT_GT(rounds, 0) << In().Text({"journalctl", "-b", "-u", kProbeUnit, "--no-pager"});
    EXPECT_TRUE(WaitUntil([&] { return ProbeRounds() >= rounds + 10; }, 60s));
    EXPECT_EQ(In().Succeeds({"nft", "list", "table", kGuardFamily, kGuardTable}), !c.leaves)
        << Log();

    const auto counted = Counted();
    std::printf("boot with the lockdown %s, probes at the host's end:", c.lockdown.c_str());
    for (const auto& [kind, count] : counted) std::printf(" %s %ld", kind.c_str(), count);
    std::printf(" (after %ld rounds)\n", ProbeRounds());
    for (const auto& [kind, count] : counted) {
      if (c.leaves) {
        EXPECT_GT(count, 0) << kind << ": the probe does not reach the host's end at all";
      } else {
        EXPECT_EQ(count, 0) << kind << " left the machine during the boot\n"
                            << In().Text({"journalctl", "-b", "-o", "short-monotonic", "-u",
                                          "tarnwick-lockdown.service", "-u", kAddressUnit, "-u",
                                          kUnit, "--no-pager"});
      }
    }
  }
}

// An upgrade (dpkg -i of a newer version over the installed one) keeps the service enabled,
// runs the new program and keeps the state directory.
TEST_F(InstalledWhileRunning, UpgradeKeepsTheServiceEnabledRunningTheNewProgram) {
  ASSERT_TRUE(In().Succeeds({"sh", "-c", "echo kept > " + kStateDir + "/left-by-test"}));
  const std::string version = In().Text({"dpkg-query", "-W", "-f=${Version}", kPackage});
  ASSERT_FALSE(version.empty());
  const std::string next = version + "+1";
  // The same package under a higher version: what an upgrade runs is the package's own
  // scripts, old prerm and new postinst.
  const Outcome repacked =
      Capture({"/bin/sh", "-c",
               "set -e; d=$(mktemp -d); trap 'rm -rf \"$d\"' EXIT; dpkg-deb -R \"$1\" \"$d/p\"; "
               "sed -i \"s/^Version: .*/Version: $2/\" \"$d/p/DEBIAN/control\"; "
               "dpkg-deb -Zgzip -z1 -b \"$d/p\" \"$3\" >/dev/null",
               "sh", TARNWICK_TEST_DEB, next, In().HostPath("/root/tarnwick-next.deb")});
  ASSERT_EQ(repacked.status, 0) << repacked.output;

  const Outcome upgrade = In().Run({"dpkg", "-i", "/root/tarnwick-next.deb"});
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(In().Text({"dpkg-query", "-W", "-f=${Version}", kPackage}), next);
  EXPECT_EQ(In().Text({"systemctl", "is-enabled", kUnit}), "enabled");
  ASSERT_TRUE(WaitUntil([&] { return ActiveState() == "active"; }, 90s)) << Log();
  ExpectServing("after the upgrade");
  // The program file was replaced: a service still running the old one shows it deleted.
  const std::string exe = In().Text({"readlink", "/proc/" + MainPid() + "/exe"});
  EXPECT_EQ(exe.find("(deleted)"), std::string::npos) << "still the old program: " << exe;
  EXPECT_EQ(In().Text({"cat", kStateDir + "/left-by-test"}), "kept");
}

// The unit as systemd reads it: a directive systemd does not know or cannot parse is only
// warned about and ignored, which would silently take a piece of the sandbox away. The
// sandbox's exposure score is reported, not judged here: printed and recorded as the test's
// property "exposure".
TEST_F(InstalledWhileRunning, UnitReadsCleanlyAndItsExposureIsReported) {
  const Outcome verify = In().Run({"systemd-analyze", "verify", kUnit});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(Trimmed(verify.output), "") << "systemd ignores lines of the unit";

  const Outcome security = In().Run({"systemd-analyze", "security", "--no-pager", kUnit});
  ASSERT_EQ(security.status, 0) << security.output;
  std::smatch score;
  const std::regex overall("Overall exposure level for " + kUnit + ": ([0-9]+\\.[0-9]+)");
  ASSERT_TRUE(std::regex_search(security.output, score, overall)) << security.output;
  // The settings systemd counts against the unit, for whoever works on the sandbox.
  std::istringstream lines(security.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("\u2717", 0) == 0) std::printf("%s\n", Trimmed(line).c_str());
  }
  std::printf("systemd-analyze security %s: exposure %s\n", kUnit.c_str(), score[1].str().c_str());
  RecordProperty("exposure", score[1].str());
}

}  // namespace
}  // namespace tarnwick::test
