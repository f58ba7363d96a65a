/*
 * Starts real local OpenVPN servers and the demo account service as child processes, writes client
 * profiles, and looks at the host's IPv4 addresses and pings, mostly by running scripts from
 * ToolsDir() with PkiDir(). Short commands go through RunToEnd, which sends their output to a
 * scratch file, reads it back and removes it. A LocalVpnServer picks its port before vpn-server.sh
 * starts; its port, net, device and protocol then feed MakeProfile and countryLine, whose lines
 * become the countries file of DemoAccountService. DemoAccountService's addresses are only filled
 * in by a successful waitReady.
 */
#include "tests/integration/e2e/local_vpn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tarnwick::test {

namespace fs = std::filesystem;

std::string PkiDir() {
  return TARNWICK_PKI_DIR;
}
std::string ToolsDir() {
  return TARNWICK_TOOLS_DIR;
}

namespace {

// The pid and an atomic counter make each name unique across processes and threads, so concurrent
// RunToEnd calls never share an output file. For example, pid 4321, third call, stem "out" gives
// "/tmp/tarnwick-e2e-4321-2-out" when TMPDIR is unset or empty.
std::string ScratchFile(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp") + "/tarnwick-e2e-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + stem;
}

}  // namespace

std::pair<int, std::string> RunToEnd(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds timeout) {
  const std::string out = ScratchFile("out");
  int status = -1;
  {
    // The inner scope ends the ChildProcess object before its output file is read and removed.
    ChildProcess child(argv, {}, out);
    status = child.wait(timeout);
  }
  // A command that never created its output file yields empty text instead of a read of a missing
  // file.
  std::string text = fs::exists(out) ? ReadFile(out) : std::string();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing after the result is already in
  // hand.
  fs::remove(out, ec);
  return {status, text};
}

LocalVpnServer::LocalVpnServer(const std::string& workDir, std::string net, std::string dev,
                               std::string proto, const VpnAccount* account)
    : net_(std::move(net)), dev_(std::move(dev)), proto_(std::move(proto)) {
  // The free port is looked for in the protocol the server will listen on.
  port_ = proto_ == "udp" ? FreeUdpPort() : FreeTcpPort();
  logFile_ = workDir + "/server-" + dev_ + ".log";
  // Any proto other than "udp" is passed to the script as "tcp-server".
  std::vector<std::string> argv{ToolsDir() + "/vpn-server.sh",
                                "--pki",
                                PkiDir(),
                                "--port",
                                std::to_string(port_),
                                "--net",
                                net_,
                                "--dev",
                                dev_,
                                "--proto",
                                proto_ == "udp" ? "udp" : "tcp-server",
                                "--workdir",
                                workDir + "/vpnd"};
  std::map<std::string, std::string> env;
  // An account adds only the user name to the arguments; the script gets the password from
  // TARNWICK_VPN_PASSWORD.
  if (account) {
    argv.insert(argv.end(), {"--account", account->user});
    env["TARNWICK_VPN_PASSWORD"] = account->password;  // never on a command line
  }
  process_ = std::make_unique<ChildProcess>(argv, env, logFile_);
}

LocalVpnServer::~LocalVpnServer() {
  stop();
}

bool LocalVpnServer::waitReady(std::chrono::milliseconds timeout) {
  // The wait also ends when the script has exited, so a failed start does not use up the whole
  // timeout; the final running() check turns that case into false.
  return WaitFor(
             [&] {
               return !process_->running() ||
                      log().find("Initialization Sequence Completed") != std::string::npos;
             },
             timeout) &&
         process_->running();
}

int LocalVpnServer::stop() {
  // SIGTERM comes first so the script can end OpenVPN and remove its namespace and device itself;
  // process_->stop() follows whatever wait returned, and the wait's status is what is returned.
  if (!process_) return -1;
  process_->signal(SIGTERM);
  const int status = process_->wait(std::chrono::seconds(20));
  process_->stop();
  return status;
}

std::string LocalVpnServer::countryLine(const std::string& code, const std::string& name) const {
  std::ostringstream line;
  // Space-separated fields, e.g. code "DE", port 41000, net "10.77.61", dev "tnsrv1", proto "udp",
  // name "Germany" give "DE 41000 10.77.61 tnsrv1 udp Germany".
  line << code << ' ' << port_ << ' ' << net_ << ' ' << dev_ << ' ' << proto_ << ' ' << name;
  return line.str();
}

DemoAccountService::DemoAccountService(const std::string& workDir,
                                       const std::vector<std::string>& countries) {
  std::string table;
  for (const auto& line : countries) table += line + "\n";
  const std::string countriesFile = workDir + "/countries.txt";
  WriteFile(countriesFile, table);
  readyFile_ = workDir + "/accounts-ready.json";
  logFile_ = workDir + "/accounts.log";
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"python3", ToolsDir() + "/demo_account_service.py", "--pki",
                               PkiDir(), "--accounts", ToolsDir() + "/demo-accounts.txt",
                               "--countries", countriesFile, "--ready-file", readyFile_},
      std::map<std::string, std::string>{{"PYTHONDONTWRITEBYTECODE", "1"}}, logFile_);
}

DemoAccountService::~DemoAccountService() {
  process_->stop();
}

bool DemoAccountService::waitReady(std::chrono::milliseconds timeout) {
  if (!WaitFor([&] { return !process_->running() || fs::exists(readyFile_); }, timeout) ||
      !process_->running())
    return false;
  // {"http": "http://127.0.0.1:N", "https": "https://127.0.0.1:M", "pid": P}
  const std::string ready = ReadFile(readyFile_);
  auto value = [&](const std::string& key) {
    const auto start = ready.find('"', ready.find("\"" + key + "\":") + key.size() + 3);
    return ready.substr(start + 1, ready.find('"', start + 1) - start - 1);
  };
  http_ = value("http");
  https_ = value("https");
  return true;
}

std::string MakeProfile(const LocalVpnServer& server, bool rogue) {
  // A "tcp" server gets a "tcp-client" profile; any non-zero exit throws with the script's output.
  std::vector<std::string> argv{ToolsDir() + "/make-profile.sh",
                                "--pki",
                                PkiDir(),
                                "--port",
                                std::to_string(server.port()),
                                "--proto",
                                server.proto() == "udp" ? "udp" : "tcp-client"};
  if (rogue) argv.push_back("--rogue");
  auto [status, text] = RunToEnd(argv);
  if (status != 0) throw std::runtime_error("make-profile.sh failed: " + text);
  return text;
}

std::string DeviceWithAddressIn(const std::string& net) {
  auto [status, text] = RunToEnd({"ip", "-o", "-4", "addr", "show"});
  if (status != 0) return {};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // "7: tun0    inet 10.77.61.2/24 scope global tun0"
    std::istringstream fields(line);
    std::string index, device, family, address;
    fields >> index >> device >> family >> address;
    if (family == "inet" && address.rfind(net + ".", 0) == 0) return device;
  }
  return {};
}

bool PingThrough(const std::string& device, const std::string& address) {
  // No device means no ping is run at all.
  if (device.empty()) return false;
  // One packet (-c 1), three seconds to answer (-W 3), sent only through the given device (-I);
  // exit status 0 means a reply came.
  auto [status, text] = RunToEnd({"ping", "-c", "1", "-W", "3", "-I", device, address});
  return status == 0;
}

bool NetnsExists(const std::string& name) {
  return fs::exists("/run/netns/" + name);
}

std::string RenamedOpenVpn(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // Overwriting lets the same name be made again in one folder; the copy gets mode 0755 so it can
  // be run.
  fs::copy_file("/usr/sbin/openvpn", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

}  // namespace tarnwick::test
