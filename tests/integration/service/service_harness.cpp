/*
 * Test scaffolding around a real tarnwicksvc child: ServiceHarness lays out a temporary directory
 * with the service, its plugin and an `openvpn`, starts the service with a test-owned environment
 * and waits until its socket answers. PipeClient is one connection to that socket, opened either
 * by this process or by a forked child that switches identity and hands its connected socket back
 * over a socketpair. LoopbackVpnServer, ReleaseHold and OpenVpnRunning cover the real-OpenVPN
 * side: a local server with a client profile, the client's management handshake, and a check for
 * the system's OpenVPN. Each recv yields one record, whose text ends at its first NUL.
 */
#include "tests/integration/service/service_harness.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "platform/local_socket.h"
#include "platform/process_list.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

ServiceHarness::ServiceHarness(const std::string& openvpnScript) {
  // Other users must reach the socket (it is 0666 in a 0755 directory).
  ::chmod(dir_.path().c_str(), 0755);
  fs::create_directory(appDir());
  ::chmod(appDir().c_str(), 0755);
  // The copied service runs from appDir, beside the `openvpn` chosen below.
  fs::copy_file(TARNWICK_SVC_PATH, appDir() + "/tarnwicksvc");
  ::chmod((appDir() + "/tarnwicksvc").c_str(), 0755);
  // The plugin the service has OpenVPN load lies beside the service.
  fs::copy_file(fs::path(TARNWICK_SVC_PATH).parent_path() / "tarnwick-up.so",
                appDir() + "/tarnwick-up.so");
  ::chmod((appDir() + "/tarnwick-up.so").c_str(), 0644);
  if (openvpnScript.empty()) {
    fs::create_symlink("/usr/sbin/openvpn", appDir() + "/openvpn");
  } else {
    WriteFile(appDir() + "/openvpn", openvpnScript, 0755);
  }
}

ServiceHarness::~ServiceHarness() {
  if (service_) service_->stop(std::chrono::milliseconds(30000));
}

std::string ServiceHarness::pipePath() const {
  return pipeDir() + "/" + std::string(protocol::kPipeName);
}

// Caller entries survive only for TARNWICK_LEAK_GUARD and STATE_DIRECTORY; TARNWICK_PIPE_DIR and
// TARNWICK_LOG_STDERR are always set here.
void ServiceHarness::start(const std::map<std::string, std::string>& extraEnv) {
  std::map<std::string, std::string> env = extraEnv;
  env["TARNWICK_PIPE_DIR"] = pipeDir();
  env["TARNWICK_LOG_STDERR"] = "1";
  // These runs share the machine's own network: no table that would cut it off. The tests of
  // the leak guard run the service in namespaces of their own.
  if (!env.contains("TARNWICK_LEAK_GUARD")) env["TARNWICK_LEAK_GUARD"] = "off";
  // The service's kept state and settings (the lockdown among them) are the test's own, never
  // the machine's.
  if (!env.contains("STATE_DIRECTORY")) {
    env["STATE_DIRECTORY"] = dir_.file("state");
    ::mkdir(env["STATE_DIRECTORY"].c_str(), 0700);
  }
  service_ = std::make_unique<ChildProcess>(std::vector<std::string>{appDir() + "/tarnwicksvc"},
                                            env, dir_.file("service.log"));
  // Ready needs all three: the process still runs, a connect to the pipe succeeds and the log says
  // "serving"; after 20 s without that, start throws with the log.
  const bool up = WaitFor(
      [&] {
        return service_->running() && platform::ConnectMessageSocket(pipePath()).valid() &&
               log().find("serving") != std::string::npos;
      },
      20s);
  if (!up) throw std::runtime_error("the service did not start: " + log());
}

bool ServiceHarness::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::string ServiceHarness::commandLine(const std::string& profile) const {
  return protocol::OpenVpnCommandLine(appDir(), profile);
}

std::string ServiceHarness::connectRequest(const std::string& profile) const {
  // Fields separated by '\r' and ended by one NUL byte; std::string(1, '\0') is needed because a
  // "\0" literal would append nothing.
  return "connect\r" + commandLine(profile) + "\r" + appDir() + std::string(1, '\0');
}

PipeClient::PipeClient(const std::string& path) : fd_(platform::ConnectMessageSocket(path)) {
  if (!fd_) throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
}

namespace {

// One byte with room for one descriptor beside it (SCM_RIGHTS), to send or receive. Plain
// stack memory: usable in a forked child.
struct DescriptorMessage {
  // msg points into this object's own io and control, so a copy would point into the source;
  // copying is therefore deleted.
  DescriptorMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec io{&byte, 1};
  // Aligned for cmsghdr because CMSG_FIRSTHDR treats this buffer as one; CMSG_SPACE leaves room
  // for exactly one descriptor.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

}  // namespace

PipeClient PipeClient::AsUser(const std::string& path, uid_t uid, gid_t gid,
                              const std::vector<gid_t>& groups) {
  int pair[2];
  // The datagram pair carries the child's connected socket back; the child inherits theirs across
  // fork.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair");
  }
  platform::UniqueFd mine(pair[0]), theirs(pair[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the NUL that memcpy copies with the path.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls until _exit.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      _exit(1);
    }
    const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (raw < 0 || ::connect(raw, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      _exit(2);
    }
    DescriptorMessage message;
    cmsghdr* c = CMSG_FIRSTHDR(&message.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &raw, sizeof raw);
    // sendmsg reports the one data byte; the descriptor travels in the control part.
    if (::sendmsg(theirs.get(), &message.msg, 0) != 1) _exit(3);
    ::close(raw);
    // The client process stays until the test is done with it.
    for (;;) ::pause();
  }
  // Made before the wait so that a throw below kills and reaps the child through Peer's
  // destructor.
  auto peer = std::make_shared<Peer>();
  peer->pid = child;
  DescriptorMessage message;
  pollfd sent{mine.get(), POLLIN, 0};
  // Up to 10 s for the child's message; MSG_CMSG_CLOEXEC marks the received descriptor
  // close-on-exec.
  if (::poll(&sent, 1, 10000) != 1 || ::recvmsg(mine.get(), &message.msg, MSG_CMSG_CLOEXEC) != 1) {
    throw std::runtime_error("cannot connect as uid " + std::to_string(uid));
  }
  const cmsghdr* c = CMSG_FIRSTHDR(&message.msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) throw std::runtime_error("no descriptor received");
  int raw = -1;
  std::memcpy(&raw, CMSG_DATA(c), sizeof raw);
  return PipeClient(platform::UniqueFd(raw), std::move(peer));
}

// Runs once, when the last PipeClient sharing this Peer goes; waitpid reaps the killed child.
PipeClient::Peer::~Peer() {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool PipeClient::send(const std::string& bytes) {
  // A partial send counts as failure; MSG_NOSIGNAL turns a closed peer into an error rather than
  // SIGPIPE.
  return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool PipeClient::setSendBuffer(int bytes) {
  // SO_SNDBUFFORCE needs CAP_NET_ADMIN and then ignores the system maximum.
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) == 0;
}

std::optional<std::string> PipeClient::next(std::chrono::milliseconds timeout) {
  // Every endpoint record is stored and the loop waits again with the full timeout, so a call can
  // last longer than timeout; a poll time-out or error, or recv returning 0 or less, gives
  // nullopt.
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buffer(64 * 1024, '\0');
    const auto n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    auto path = protocol::ParseEndpointRecord(std::span<const char>(buffer));
    if (!path) return buffer;
    endpoints_.push_back(std::move(path->socketPath));
  }
}

bool PipeClient::ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer(64 * 1024, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const auto n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Records still waiting are dropped; a zero-length read or any error but EAGAIN means the
    // service has closed the connection.
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

std::vector<std::string> PipeClient::readRun(std::chrono::milliseconds timeout) {
  std::vector<std::string> texts;
  int ends = 0;
  // Ends after the second end marker, on nullopt, or never otherwise; for end, data, end it
  // returns three texts. Off-size records are noted and not checked for the marker.
  while (ends < 2) {
    const auto record = next(timeout);
    if (!record) break;
    if (record->size() != protocol::kRecordSize) {
      texts.push_back("<size " + std::to_string(record->size()) + ">");
      continue;
    }
    texts.push_back(RecordText(*record));
    if (texts.back() == protocol::kEndMarker) ++ends;
  }
  return texts;
}

LoopbackVpnServer::LoopbackVpnServer(const std::string& dir, const std::string& net,
                                     const std::string& dev)
    : profile_(dir + "/profile.ovpn") {
  // On this early return port_ stays 0 and process_ null, which the destructor allows.
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
    error_ = "tunnel tests need root and /dev/net/tun";
    return;
  }
  port_ = FreeUdpPort();
  const std::string port = std::to_string(port_);
  const std::string log = dir + "/server.log";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"bash", TARNWICK_VPN_SERVER_SCRIPT, "--pki", TARNWICK_PKI_DIR,
                               "--port", port, "--net", net, "--dev", dev, "--workdir",
                               dir + "/server"},
      std::map<std::string, std::string>{}, log);
  const bool up = WaitFor(
      [&] { return ReadFile(log).find("Initialization Sequence Completed") != std::string::npos; },
      30s);
  if (!up) {
    error_ = "the loopback OpenVPN server did not start:\n" + ReadFile(log);
    return;
  }
  ChildProcess maker(
      {"bash", TARNWICK_MAKE_PROFILE_SCRIPT, "--pki", TARNWICK_PKI_DIR, "--port", port}, {},
      profile_);
  if (maker.wait(30s) != 0) error_ = "make-profile.sh failed";
}

LoopbackVpnServer::~LoopbackVpnServer() {
  if (process_) process_->stop();
}

bool OpenVpnRunning() {
  // The system's OpenVPN only: other tests keep programs of that name alive on purpose (a
  // foreign product's OpenVPN that the client must leave alone).
  std::error_code error;
  // Resolved so it compares equal to the resolved target that /proc/<pid>/exe names; a process
  // gone since the listing just fails the read.
  const auto real = fs::canonical("/usr/sbin/openvpn", error);
  const auto list = platform::ListProcesses();
  return std::any_of(list.begin(), list.end(), [&](const auto& p) {
    if (p.exeName != protocol::kOpenVpnExe) return false;
    std::error_code gone;
    return fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", gone) == real;
  });
}

platform::UniqueFd ReleaseHold(const std::string& socketPath) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // State notifications are turned on before OpenVPN is let go, so the states after the release
  // reach this connection; any failure above or here returns an invalid descriptor.
  const std::string commands = "state on\r\nhold release\r\n";
  if (::send(fd.get(), commands.data(), commands.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(commands.size())) {
    return {};
  }
  return fd;
}

std::string RecordText(const std::string& record) {
  // Without a NUL the whole record is returned; "abc" followed by NULs gives "abc".
  return record.substr(0, record.find('\0'));
}

}  // namespace tarnwick::test
