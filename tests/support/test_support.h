#pragma once

// Small helpers for tests that start real processes and servers.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnwick::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A child process started with posix_spawn. Its output goes to outputFile when one is given,
// else it is inherited. The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extraEnv = {},
               const std::string& outputFile = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends the signal; true when delivered.
  bool signal(int sig);
  // Waits for the exit; the exit status as from waitpid, or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after grace; reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Polls pred every 10 ms until it is true or the timeout has passed; returns pred().
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The command line of another program's OpenVPN as a process list shows it: a copy of sleep
// named openvpn in dir, asleep for ten minutes. What this product must never end.
std::vector<std::string> ForeignOpenVpnCommand(const std::string& dir);

// A TCP port on 127.0.0.1 that nobody listens on right now.
int FreeTcpPort();
// A UDP port on 127.0.0.1 that nobody has bound right now.
int FreeUdpPort();

// Only the PEM blocks of a file (certificates from the PKI may carry text before them).
std::string PemOf(const std::string& path);

// The names of the entries of a directory, in no particular order.
std::vector<std::string> FilesIn(const std::string& dir);

// The processes (live, not zombies) whose environment holds exactly the line entry
// ("NAME=value"): what a test started, since every process inherits its parent's environment.
std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry);
// The command line of a process, its arguments joined by blanks; "" when it is gone.
std::string CommandLine(pid_t pid);

// True when a network interface of that name exists.
bool NetDeviceExists(const std::string& name);

// Whether a server takes connections on the Unix stream socket at path yet. A daemon's socket
// file appears when it binds, before it listens, and a connection then is refused.
bool SocketAnswers(const std::string& path);
// Names of the network interfaces whose name starts with prefix.
std::vector<std::string> NetDevices(const std::string& prefix);

}  // namespace tarnwick::test
