// A stand-in for OpenVPN for Windows (`openvpn.exe`), for the tests of the Windows service and
// the client's engine under Wine.
//
// It is a fixture, not a claim that tunnels work under Wine: real OpenVPN for Windows needs
// its tunnel driver (ovpn-dco-win, Wintun or TAP-Windows), which Wine does not have, so it
// cannot get past opening its adapter there. The stand-in accepts the command line the service
// builds, reads the profile (a missing one fails as OpenVPN's does), prints the lines OpenVPN
// prints, serves the management interface on the address, port and password file it is given,
// and ends on `signal SIGTERM` or when the `--service` exit event is set.
//
// What it does is chosen by a comment in the profile, `# standin: <mode> [argument]` (or the
// environment variable TARNWICK_STANDIN_MODE, for a run without a service in between):
//   connect (default)  a successful run: hold, credentials when the profile has
//                      auth-user-pass, the state notifications up to CONNECTED, then it waits
//   fail-auth          the server refuses the user name and password; OpenVPN exits
//   fail-start         the management port cannot be bound; OpenVPN exits at once
//   no-adapter         after the hold release no tunnel adapter can be opened; OpenVPN exits
//   exit-mid-run [ms]  connected, then the process dies after ms (default 300) without a word
//   and for the service's protocol tests, exact output bytes:
//   lines | lf | long | nul | unfinished   print them and exit
//   chatty <n>         n log lines of OpenVPN's usual length, as fast as it can, then exit
//   stamped <n> [rate] n lines stamped with the machine's monotonic clock (bench/relay)
//   wait               prints "pid <n>", ends gently on a stop ("got TERM")
//   stubborn           prints "pid <n>", ignores every request to stop
//   gate               prints "before", waits for the file `go` in the record directory,
//                      prints "after"
//   stages             prints "pid <n>", then "one" and "two" once files of those names lie
//                      in the record directory, closes its output and lingers, deaf to stops,
//                      until a file `three` appears
// When a directory `standin-record` lies beside the executable, each start appends its pid to
// `starts` there, writes its arguments (one a line) to `args` and the profile it read to
// `seen.ovpn`.
//
// Lines marked [real] below are copied from runs of OpenVPN 2.6.14 (this repository's Linux
// tests and a run by hand); those marked [docs] are shaped after OpenVPN's documentation and
// manual for its Windows form.

// Winsock's header must come before windows.h.
#include <winsock2.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/win32/monotonic_ns.h"
#include "tests/support/win32/standin_management.h"
#include "tests/support/win32/standin_output.h"

namespace tarnwick::standin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  std::optional<std::string> config;
  std::string managementHost;
  int managementPort = 0;
  std::string passwordFile;
  std::string exitEvent;
  bool exitEventSet = false;
};

std::string Utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

std::vector<std::string> Arguments() {
  int count = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(Utf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

// OpenVPN's options begin with "--" and their parameters never do, so an option this stand-in
// does not know is skipped with its parameters.
Options Parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) continue;
    std::vector<std::string> params;
    while (i + 1 < args.size() && !args[i + 1].starts_with("--")) params.push_back(args[++i]);
    const std::string& name = args[i - params.size()];
    if (name == "--config" && params.size() == 1) {
      o.config = params[0];
    } else if (name == "--management" && params.size() >= 2) {
      o.managementHost = params[0];
      o.managementPort = std::atoi(params[1].c_str());
      if (params.size() >= 3) o.passwordFile = params[2];
    } else if (name == "--service" && !params.empty()) {
      o.exitEvent = params[0];
      o.exitEventSet = params.size() >= 2 && params[1] == "1";
    }
  }
  return o;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(fs::path(Wide(path)), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Profile {
  std::string mode = "connect";
  std::string argument;
  std::string argument2;
  bool authUserPass = false;
  std::string remote = "127.0.0.1";
  std::string port = "1194";
};

Profile ReadProfile(const std::string& text) {
  Profile p;
  std::istringstream in(text);
  bool modeSeen = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (!modeSeen && line.starts_with("# standin: ")) {
      std::istringstream mode(line.substr(11));
      mode >> p.mode >> p.argument >> p.argument2;
      modeSeen = true;
    } else if (first == "auth-user-pass") {
      p.authUserPass = true;
    } else if (first == "remote") {
      words >> p.remote;
      std::string port;
      if (words >> port) p.port = port;
    }
  }
  if (const char* env = std::getenv("TARNWICK_STANDIN_MODE"); env && *env) {
    std::istringstream mode(env);
    p.argument.clear();
    p.argument2.clear();
    mode >> p.mode >> p.argument >> p.argument2;
  }
  return p;
}

fs::path RecordDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path() / L"standin-record";
}

void Record(const std::vector<std::string>& args, const std::string& profileText) {
  const fs::path dir = RecordDirectory();
  if (!fs::is_directory(dir)) return;
  std::ofstream(dir / "starts", std::ios::binary | std::ios::app)
      << ::GetCurrentProcessId() << "\r\n";
  std::ofstream argsFile(dir / "args", std::ios::binary);
  for (std::size_t i = 1; i < args.size(); ++i) argsFile << args[i] << "\n";
  std::ofstream(dir / "seen.ovpn", std::ios::binary) << profileText;
}

// Watches the `--service` exit event; setting it stops the run as SIGTERM does.
class ExitEventWatch {
 public:
  ExitEventWatch(RunControl& run, const Options& o) {
    if (o.exitEvent.empty()) return;
    // OpenVPN opens the event by name, making it when the service has not.
    event_ = ::CreateEventW(nullptr, TRUE, o.exitEventSet, Wide(o.exitEvent).c_str());
    quit_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event_ || !quit_) return;
    thread_ = std::thread([this, &run] {
      HANDLE both[] = {event_, quit_};
      if (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
        run.requestStop("exit event");
      }
    });
  }
  ~ExitEventWatch() {
    if (quit_) ::SetEvent(quit_);
    if (thread_.joinable()) thread_.join();
    if (event_) ::CloseHandle(event_);
    if (quit_) ::CloseHandle(quit_);
  }
  ExitEventWatch(const ExitEventWatch&) = delete;
  ExitEventWatch& operator=(const ExitEventWatch&) = delete;

 private:
  HANDLE event_ = nullptr;
  HANDLE quit_ = nullptr;
  std::thread thread_;
};

// [docs] The first lines of OpenVPN for Windows (the version line of its Windows builds).
void PrintStart() {
  Log("OpenVPN 2.6.14 [git:v2.6.14/0000000000000000] Windows [SSL (OpenSSL)] [LZO] [LZ4] "
      "[PKCS11] [AEAD] [DCO] built on Apr  2 2025");
  Log("Windows version 10.0 (Windows 10 or greater), amd64 executable");  // [docs]
  Log("library versions: OpenSSL 3.4.1 11 Feb 2025, LZO 2.10");           // [real]
  Log("DCO version: 1.2.1");                                              // [docs]
}

void PrintExiting(ManagementServer& m, const std::string& why) {
  // [real] as a SIGTERM from the management interface ends OpenVPN 2.6.14.
  Log(why == "SIGTERM" ? "SIGTERM[hard,] received, process exiting"
                       : "Exit event signaled, process exiting");  // [docs] --service
  m.setState("EXITING", why == "SIGTERM" ? "SIGTERM" : "exit-with-notification");
}

// The lines of a connection attempt up to the point where the server has answered.
void PrintReachServer(ManagementServer& m, const Profile& p) {
  const std::string remote = "[AF_INET]" + p.remote + ":" + p.port;
  m.setState("RESOLVE");
  Log("TCP/UDP: Preserving recently used remote address: " + remote);  // [real]
  Log("UDPv4 link local: (not bound)");                                // [real]
  Log("UDPv4 link remote: " + remote);                                 // [real]
  m.setState("WAIT");
  Log("TLS: Initial packet from " + remote + ", sid=6b8e2f1a 0c4d7e93");  // [real]
  m.setState("AUTH");
  Log("VERIFY OK: depth=1, CN=Tarnwick test CA");  // [real], names of this repository's PKI
  Log("VERIFY OK: depth=0, CN=vpn-server");        // [real]
  Log("Control Channel: TLSv1.3, cipher TLSv1.3 TLS_AES_256_GCM_SHA384, peer certificate: "
      "256 bits ECsecp256r1, signature: ecdsa-with-SHA256");     // [real]
  Log("[vpn-server] Peer Connection Initiated with " + remote);  // [real]
}

int Connect(ManagementServer& m, RunControl& run, const Profile& p) {
  for (;;) {
    m.setHolding(true);
    Log("Need hold release from management interface, waiting...");  // [real]
    if (!run.waitHoldRelease()) break;
    if (p.authUserPass) {
      m.notify(">PASSWORD:Need 'Auth' username/password");  // [real]
      if (!run.waitCredentials()) break;
    }
    m.setState("CONNECTING");
    PrintReachServer(m, p);
    if (p.mode == "fail-auth") {
      m.setState("GET_CONFIG");
      Log("SENT CONTROL [vpn-server]: 'PUSH_REQUEST' (status=1)");  // [real]
      Log("AUTH: Received control message: AUTH_FAILED");           // [real]
      m.notify(">PASSWORD:Verification Failed: 'Auth'");            // [docs]
      Log("SIGTERM[soft,auth-failure] received, process exiting");  // [real]
      m.setState("EXITING", "auth-failure");
      return 1;
    }
    m.setState("GET_CONFIG");
    Log("SENT CONTROL [vpn-server]: 'PUSH_REQUEST' (status=1)");  // [real]
    Log("PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,"
        "ping 10,ping-restart 60,ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher "
        "AES-256-GCM'");                                    // [real]
    Log("Data Channel: cipher 'AES-256-GCM', peer-id: 0");  // [real]
    if (p.mode == "no-adapter") {
      // [docs] what OpenVPN for Windows says without any tunnel adapter, then its fatal exit.
      Log("There are no TAP-Windows, Wintun or ovpn-dco adapters on this system.  You should be "
          "able to create an adapter by using tapctl.exe utility.");
      Log("Exiting due to fatal error");  // [real]
      m.setState("EXITING", "init_instance");
      return 1;
    }
    m.setState("ASSIGN_IP", "", "10.8.0.2");
    Log("open_tun");  // [docs] from here on the lines of its Windows tunnel adapter
    Log("ovpn-dco device [OpenVPN Data Channel Offload] opened");
    Log("IPv4 MTU set to 1500 on interface 12 using SetIpInterfaceEntry()");
    m.setState("ADD_ROUTES");
    Log("Initialization Sequence Completed");  // [real]
    m.setState("CONNECTED", "SUCCESS", "10.8.0.2", p.remote, p.port);

    if (p.mode == "exit-mid-run") {
      const int ms = p.argument.empty() ? 300 : std::atoi(p.argument.c_str());
      if (!run.waitRestartOrStop(std::chrono::milliseconds(ms))) {
        // A crash: no last words, no clean-up.
        ::ExitProcess(1);
      }
    } else {
      run.waitRestartOrStop(std::chrono::hours(24 * 365));
    }
    if (!run.takeRestart()) break;
    // [real] a restart asked for over the management interface (SIGUSR1).
    Log("SIGUSR1[hard,] received, process restarting");
    m.setState("RECONNECTING", "SIGUSR1");
    Log("Restart pause, 1 second(s)");  // [real]
  }
  PrintExiting(m, run.stopReason());
  Log("Closing DCO interface");  // [docs]
  return 0;
}

// Output whose bytes the service's protocol tests check exactly.
int RawMode(const Profile& p, RunControl& run) {
  const std::string& mode = p.mode;
  if (mode == "lines") {
    Raw("one\r\ntwo\r\nthree\r\n");
  } else if (mode == "lf") {
    Raw("first\nsecond\n");
  } else if (mode == "long") {
    Raw(std::string(3000, 'y') + "\n" + std::string(1022, 'z') + "\r\n");
  } else if (mode == "nul") {
    Raw(std::string("a\0b\r\n", 5));
  } else if (mode == "unfinished") {
    Raw("done\r\nno line end");
  } else if (mode == "chatty") {
    const int n = std::atoi(p.argument.c_str());
    for (int i = 0; i < n; ++i) {
      // [real] a line of OpenVPN's usual length, numbered so lost ones show.
      Raw(Stamped("Data Channel: cipher 'AES-256-GCM', peer-id: 0, line " + std::to_string(i)));
    }
  } else if (mode == "wait" || mode == "stubborn") {
    if (mode == "stubborn") run.ignoreStops();
    Raw("pid " + std::to_string(::GetCurrentProcessId()) + "\r\n");
    run.waitStop();
    Raw("got TERM\r\n");
  } else if (mode == "stamped") {
    // For bench/relay: n lines, each written on its own and stamped with the machine's
    // monotonic clock; paced at rate lines a second when one is given.
    const long n = std::atol(p.argument.c_str());
    const long rate = std::atol(p.argument2.c_str());
    const long long start = MonotonicNs();
    for (long i = 0; i < n; ++i) {
      if (rate > 0) {
        const long long due = start + i * 1000000000LL / rate;
        while (MonotonicNs() < due) ::Sleep(due - MonotonicNs() > 2000000 ? 1 : 0);
      }
      Raw("Wed Dec 16 07:00:00 2026 relay line " + std::to_string(i) + " stamp " +
          std::to_string(MonotonicNs()) + "\r\n");
    }
  } else if (mode == "stages") {
    // Its output ends before the process does, as OpenVPN's does while it restores routes.
    run.ignoreStops();
    Raw("pid " + std::to_string(::GetCurrentProcessId()) + "\r\n");
    for (const char* gate : {"one", "two"}) {
      while (!fs::exists(RecordDirectory() / gate)) std::this_thread::sleep_for(50ms);
      Raw(std::string(gate) + "\r\n");
    }
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::CloseHandle(out);
    if (err != out) ::CloseHandle(err);
    while (!fs::exists(RecordDirectory() / "three")) std::this_thread::sleep_for(50ms);
  } else if (mode == "gate") {
    Raw("before\r\n");
    while (!fs::exists(RecordDirectory() / "go") && !run.stopped()) {
      std::this_thread::sleep_for(50ms);
    }
    Raw("after\r\n");
  } else {
    Raw("unknown mode\r\n");
    return 1;
  }
  return 0;
}

int Main() {
  const auto args = Arguments();
  const Options o = Parse(args);
  if (!o.config) {
    Plain("Options error: no configuration file given");  // [docs]
    Plain("Use --help for more information.");            // [real]
    return 1;
  }
  const auto text = ReadWhole(*o.config);
  if (!text) {
    // [real] OpenVPN 2.6.14 with a missing profile.
    Plain("Options error: In [CMD-LINE]:1: Error opening configuration file: " + *o.config);
    Plain("Use --help for more information.");
    return 1;
  }
  Record(args, *text);
  const Profile p = ReadProfile(*text);

  std::string password;
  if (!o.passwordFile.empty()) {
    const auto pw = ReadWhole(o.passwordFile);
    if (!pw) {
      // [docs] an unreadable management password file is fatal.
      Log("Error opening 'Management' auth file: " + o.passwordFile +
          ": No such file or directory (errno=2)");
      Log("Exiting due to fatal error");
      return 1;
    }
    password = pw->substr(0, pw->find_first_of("\r\n"));
  }

  const bool raw = p.mode != "connect" && p.mode != "fail-auth" && p.mode != "fail-start" &&
                   p.mode != "no-adapter" && p.mode != "exit-mid-run";
  if (raw) {
    QuietLog();
  } else {
    PrintStart();
  }
  RunControl run;
  if (p.mode == "fail-start") {
    // [real] the words of OpenVPN when its management port is taken.
    Log("MANAGEMENT: Socket bind failed on local address [AF_INET]" + o.managementHost + ":" +
        std::to_string(o.managementPort) + ": Address already in use (WSAEADDRINUSE)");
    Log("Exiting due to fatal error");
    return 1;
  }
  // The modes that only print a few lines do not listen: they end before anyone could connect.
  // The others listen as OpenVPN does before its first line of substance; the service relays
  // a run's output only once it has seen that.
  const bool listens =
      !raw || p.mode == "wait" || p.mode == "stubborn" || p.mode == "stages" || p.mode == "stamped";
  if (o.managementHost.empty() || !listens) {
    if (raw) {
      ExitEventWatch exitEvent(run, o);
      return RawMode(p, run);
    }
    Plain("Options error: the stand-in runs held by its management interface only");
    return 1;
  }
  ManagementServer management(run, o.managementHost, o.managementPort, password);
  if (!management.error().empty()) {
    Log("MANAGEMENT: " + management.error());
    Log("Exiting due to fatal error");  // [real]
    return 1;
  }
  ExitEventWatch exitEvent(run, o);
  return raw ? RawMode(p, run) : Connect(management, run, p);
}

}  // namespace
}  // namespace tarnwick::standin

int main() {
  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  const int code = tarnwick::standin::Main();
  ::WSACleanup();
  return code;
}
