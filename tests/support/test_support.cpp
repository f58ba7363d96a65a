/*
 * Process, file, port and Linux /proc and /sys helpers for tests. ChildProcess spawns with
 * posix_spawnp, and running, wait and stop share reaped_ and status_, so the child is reaped at
 * most once and its status is kept. WaitFor is the polling loop under wait.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnwick::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp fills in the XXXXXX in place, so pattern becomes the
  // new path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnwick-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& extraEnv,
                           const std::string& outputFile) {
  // Copies the parent's environment minus every name extraEnv sets, then appends extraEnv, so a
  // name overrides rather than appearing twice: PATH=/bin with extraEnv {PATH: /x} leaves only
  // PATH=/x.
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (!extraEnv.count(name)) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
  // These pointers point into envStrings and argvCopy, which must stay alive until posix_spawnp
  // returns; argvCopy gives writable char* from the const argv.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout is opened on the file in append mode and stderr is duplicated from it, so both streams
  // land in the same file.
  if (!outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default actions for SIGTERM, SIGINT and SIGPIPE,
  // whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Searches PATH for args[0]; it returns an error number rather than setting errno.
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
}

ChildProcess::~ChildProcess() {
  stop();
}

bool ChildProcess::running() {
  if (reaped_) return false;
  // WNOHANG returns 0 while the child lives; once it returns pid_, reaped_ stays set, so no later
  // call waits on a pid that may have been reused.
  const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

bool ChildProcess::signal(int sig) {
  // No signal is sent after reaping, so a reused pid is never hit.
  return !reaped_ && ::kill(pid_, sig) == 0;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (WaitFor([this] { return !running(); }, timeout)) return status_;
  return -1;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  // Nothing to do when there is no child or it is already reaped.
  if (pid_ <= 0 || !running()) return;
  signal(SIGTERM);
  // If SIGTERM is ignored past the grace time, SIGKILL follows, with up to 10 more seconds to
  // reap.
  if (wait(grace) == -1) {
    signal(SIGKILL);
    wait(std::chrono::milliseconds(10000));
  }
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // pred is checked once more at the deadline: with a 25 ms timeout, checks come at about 0, 10
    // and 20 ms, then a last one at about 30 ms.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    // The inner scope closes the file before chmod; a failed write throws before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> ForeignOpenVpnCommand(const std::string& dir) {
  const std::string copy = dir + "/openvpn";
  std::filesystem::copy_file("/bin/sleep", copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  // Running sleep with "600" keeps it alive for ten minutes.
  return {copy, "600"};
}

namespace {
int freePort(int type) {
  // The port in addr is zero, so bind lets the kernel pick one and getsockname reads it back; the
  // result is 0 when either call fails.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}
}  // namespace

int FreeTcpPort() {
  return freePort(SOCK_STREAM);
}
int FreeUdpPort() {
  return freePort(SOCK_DGRAM);
}

std::string PemOf(const std::string& path) {
  const std::string text = ReadFile(path);
  const auto begin = text.find("-----BEGIN");
  return begin == std::string::npos ? text : text.substr(begin);
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const auto name = proc.path().filename().string();
    // Only numeric /proc entries are processes; an environ file that cannot be read yields empty
    // text and no match.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream environment(ReadFile(proc.path().string() + "/environ"));
    for (std::string line; std::getline(environment, line, '\0');) {
      if (line == entry) {
        pids.push_back(std::stoi(name));
        break;
      }
    }
  }
  return pids;
}

std::string CommandLine(pid_t pid) {
  // cmdline separates arguments with NULs and ends in one: "sleep\0600\0" becomes "sleep 600".
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

bool NetDeviceExists(const std::string& name) {
  return fs::exists("/sys/class/net/" + name);
}

std::vector<std::string> NetDevices(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const auto name = entry.path().filename().string();
    // A match at position 0 means "starts with"; an empty prefix matches every interface.
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

bool SocketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, so the zeroed last byte ends a long path.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool answers =
      fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return answers;
}

}  // namespace tarnwick::test
