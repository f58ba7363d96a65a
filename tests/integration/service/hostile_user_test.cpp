// Another local user (uid nobody) against the owner's run: the real service, the real OpenVPN
// and a loopback OpenVPN server. Needs root and /dev/net/tun; run by hand under
// `flock /tmp/tarnwick-tunnel.lock`.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "protocol/ovpn_protocol.h"
#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr const char* kServerNet = "10.77.86";
constexpr const char* kServerDev = "tnsrvsvc86";

// What the intruder's attempts came to, as exit codes of its process.
enum Outcome : int { kRefused = 10, kHeardSomething = 11, kSucceeded = 12, kSetupFailed = 13 };

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Runs attempt in a child process that has become nobody (groups, gid and uid, all three
// ids); its exit code. The child uses system calls only.
template <typename Attempt>
int AsNobody(Attempt attempt) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0 || ::geteuid() != kNobody) {
      _exit(kSetupFailed);
    }
    _exit(attempt());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects to the management socket and sends what an intruder would; kRefused when the
// connect fails or OpenVPN closes without a byte (not even its greeting).
int TryManagement(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return kRefused;
  static const char kCommands[] = "hold release\r\nCONNECTED,SUCCESS,x\r\nsignal SIGTERM\r\n";
  ::send(fd, kCommands, sizeof kCommands - 1, MSG_NOSIGNAL);
  char buffer[256];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0) return kSucceeded;  // kept open and silent: not refused
  return ::recv(fd, buffer, sizeof buffer, 0) > 0 ? kHeardSomething : kRefused;
}

// Binds a Unix socket at the address; kRefused when the system refuses.
int TryBind(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? kSucceeded
                                                                                : kRefused;
}

int TryList(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? kRefused : kSucceeded;
}

// The old denial of service: another user holds 127.0.0.1:11152 before any run starts.
class PortSquatter {
 public:
  PortSquatter() {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(1);
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(protocol::kManagementPort);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Held by this child, or already by another process: either way not OpenVPN's.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      const bool held = bound ? ::listen(fd, 4) == 0 : errno == EADDRINUSE;
      const char ok = held ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      ::pause();
      _exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~PortSquatter() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t child_ = -1;
  bool held_ = false;
};

class HostileUser : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<LoopbackVpnServer>(h.root(), kServerNet, kServerDev);
    ASSERT_EQ(server_->error(), "");
    // The test directory is root's alone; the intruder must be able to reach the pipe
    // directory as on a real machine (/run/tarnwick is 0755).
    ::chmod(h.root().c_str(), 0755);
    h.start();
  }
  // Reads records until one holds text; the transcript so far.
  bool ReadUntil(PipeClient& client, const std::string& text, std::string& transcript) {
    for (;;) {
      const auto record = client.next(60s);
      if (!record) return false;
      const std::string line = RecordText(*record);
      transcript += line;
      if (line == protocol::kEndMarker) return false;
      if (line.find(text) != std::string::npos) return true;
    }
  }

  // With the old fixed management port squatted, the owner's run up to OpenVPN's hold: the
  // run's management socket (endpoint_) and its address.
  void RunToHoldBesideASquattedPort() {
    squatter_.emplace();
    ASSERT_TRUE(squatter_->held()) << "127.0.0.1:11152 is in use already";
    owner_ = std::make_unique<PipeClient>(h.pipePath());
    ASSERT_TRUE(owner_->send(h.connectRequest(server_->profile())));
    ASSERT_TRUE(ReadUntil(*owner_, "Need hold release from management interface", transcript_))
        << transcript_ << h.log();
    ASSERT_EQ(owner_->endpoints().size(), 1u);
    endpoint_ = owner_->endpoints()[0];
    ASSERT_TRUE(FillAddress(endpoint_, endpointAddr_));
  }

  ServiceHarness h{""};
  std::unique_ptr<LoopbackVpnServer> server_;
  std::optional<PortSquatter> squatter_;
  std::unique_ptr<PipeClient> owner_;
  std::string transcript_, endpoint_;
  sockaddr_un endpointAddr_{};
};

TEST_F(HostileUser, CannotReachOrTakeTheOwnersManagementAndTheRunConnectsBesideASquattedPort) {
  ASSERT_NO_FATAL_FAILURE(RunToHoldBesideASquattedPort());
  const std::string mgmtDir = h.pipeDir() + "/mgmt";

  // While OpenVPN waits on hold, the intruder tries its way in.
  sockaddr_un besideAddr{};
  ASSERT_TRUE(FillAddress(mgmtDir + "/intruder.sock", besideAddr));
  EXPECT_EQ(AsNobody([&] { return TryManagement(endpointAddr_); }), kRefused);
  EXPECT_EQ(AsNobody([&] { return TryBind(besideAddr); }), kRefused);
  EXPECT_EQ(AsNobody([&] { return TryList(mgmtDir.c_str()); }), kRefused);

  // Nothing of the intruder's reached OpenVPN: no command of it in the output.
  EXPECT_EQ(transcript_.find("MANAGEMENT: CMD"), std::string::npos) << transcript_;
  EXPECT_EQ(transcript_.find("CONNECTED,SUCCESS"), std::string::npos) << transcript_;
}

TEST_F(HostileUser, OwnersRunConnectsThroughItsOwnSocketWhileTheOldPortIsHeld) {
  ASSERT_NO_FATAL_FAILURE(RunToHoldBesideASquattedPort());
  const std::string& endpoint = endpoint_;
  PipeClient& owner = *owner_;
  // The intruder is turned away at accept; the single slot stays free for the owner.
  EXPECT_EQ(AsNobody([&] { return TryManagement(endpointAddr_); }), kRefused);

  // The owner's socket is root's, as the client checks before it sends anything.
  struct stat st {};
  ASSERT_EQ(::lstat(endpoint.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);

  platform::UniqueFd management = ReleaseHold(endpoint);
  ASSERT_TRUE(management.valid());
  // Up as its management connection reports it, field by field.
  std::string fromManagement;
  ASSERT_TRUE(WaitFor(
      [&] {
        char buffer[4096];
        pollfd p{management.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          const auto n = ::recv(management.get(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n > 0) fromManagement.append(buffer, static_cast<std::size_t>(n));
        }
        return fromManagement.find(",CONNECTED,SUCCESS,10.77.86.") != std::string::npos;
      },
      60s))
      << fromManagement;
  ASSERT_TRUE(ReadUntil(owner, "Initialization Sequence Completed", transcript_)) << transcript_;

  const std::string disconnect("disconnect\r\0", 12);
  ASSERT_TRUE(owner.send(disconnect));
  const auto rest = owner.readRun(60s);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "#END#");
  // The run's socket goes with the run.
  EXPECT_TRUE(WaitFor([&] { return ::access(endpoint.c_str(), F_OK) != 0; }, 10s));
}

}  // namespace
}  // namespace tarnwick::test
