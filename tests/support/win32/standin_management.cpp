#include "tests/support/win32/standin_management.h"

#include <windows.h>
#include <ws2tcpip.h>

#include <ctime>
#include <vector>

#include "tests/support/win32/standin_output.h"

namespace tarnwick::standin {
namespace {

// OpenVPN drops a client after this many wrong passwords.
constexpr int kPasswordTries = 3;
constexpr std::size_t kMaxLine = 64 * 1024;

// The words of a management command, with OpenVPN's quoting: double quotes group, a backslash
// takes the next character as it is.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Waits up to 100 ms for s to be readable (data, a connection, or its close). Blocking calls
// are not used: under Wine a shutdown or close from another thread does not wake them.
bool Readable(SOCKET s) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval wait{0, 100 * 1000};
  return ::select(0, &set, nullptr, nullptr, &wait) == 1;
}

// Reads the next LF-ended line (CR LF or LF) into line; false when the client has gone, sent a
// line longer than any command, or closing is set.
bool ReadLine(SOCKET s, const std::atomic<bool>& closing, std::string& pending, std::string& line) {
  for (;;) {
    const auto lf = pending.find('\n');
    if (lf != std::string::npos) {
      line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (pending.size() > kMaxLine || closing) return false;
    if (!Readable(s)) continue;
    char buffer[1024];
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string PeerText(const sockaddr_in& peer) {
  char host[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
  return "[AF_INET]" + std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

void RunControl::releaseHold() {
  std::lock_guard hold(lock_);
  holdReleased_ = true;
  changed_.notify_all();
}

void RunControl::giveUsername(std::string user) {
  std::lock_guard hold(lock_);
  user_ = std::move(user);
  haveUser_ = true;
  changed_.notify_all();
}

void RunControl::givePassword() {
  std::lock_guard hold(lock_);
  havePassword_ = true;
  changed_.notify_all();
}

void RunControl::requestStop(std::string reason) {
  if (ignoreStops_) return;
  std::lock_guard hold(lock_);
  if (!stop_) stop_ = std::move(reason);
  changed_.notify_all();
}

void RunControl::requestRestart() {
  std::lock_guard hold(lock_);
  restart_ = true;
  changed_.notify_all();
}

template <class Pred>
bool RunControl::waitFor(Pred pred) {
  std::unique_lock hold(lock_);
  changed_.wait(hold, [&] { return stop_ || pred(); });
  return !stop_;
}

bool RunControl::waitHoldRelease() {
  return waitFor([&] { return holdReleased_; });
}

void RunControl::waitStop() {
  waitFor([] { return false; });
}

bool RunControl::waitCredentials() {
  // Asked again on every run (--auth-nocache): the answers are used once.
  const bool ok = waitFor([&] { return haveUser_ && havePassword_; });
  std::lock_guard hold(lock_);
  haveUser_ = havePassword_ = false;
  return ok;
}

bool RunControl::waitRestartOrStop(std::chrono::milliseconds timeout) {
  std::unique_lock hold(lock_);
  changed_.wait_for(hold, timeout, [&] { return stop_ || restart_; });
  return stop_ || restart_;
}

bool RunControl::stopped() {
  std::lock_guard hold(lock_);
  return stop_.has_value();
}

std::string RunControl::stopReason() {
  std::lock_guard hold(lock_);
  return stop_.value_or("");
}

bool RunControl::takeRestart() {
  std::lock_guard hold(lock_);
  const bool was = restart_;
  restart_ = false;
  if (was) holdReleased_ = false;
  return was;
}

std::string RunControl::username() {
  std::lock_guard hold(lock_);
  return user_;
}

ManagementServer::ManagementServer(RunControl& run, const std::string& host, int port,
                                   std::string password)
    : run_(run), password_(std::move(password)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  // The stand-in never listens beyond the loopback, whatever it is told.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
    error_ = "the stand-in listens on loopback addresses only, not " + host;
    return;
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL exclusive = TRUE;
  ::setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive),
               sizeof exclusive);
  if (listener_ == INVALID_SOCKET ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0) {
    error_ = "Socket bind failed on local address [AF_INET]" + host + ":" + std::to_string(port) +
             ": Address already in use (WSAEADDRINUSE)";
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    listener_ = INVALID_SOCKET;
    return;
  }
  // Under Wine only the wineserver holds a listening socket until the program itself uses it;
  // Wine's listener table then names no owning process (pid 0), and the service, which tells
  // the client the port only once OpenVPN is its one listener, refuses the run. Asking how many
  // bytes wait (an ioctl Wine answers from the program's own descriptor) puts the socket in
  // this process's descriptor table, so Wine names this process as its owner. Real OpenVPN
  // under Wine would not be seen; it cannot run there anyway (no tunnel driver).
  u_long waiting = 0;
  ::ioctlsocket(listener_, FIONREAD, &waiting);
  Log("MANAGEMENT: TCP Socket listening on [AF_INET]" + host + ":" + std::to_string(port));
  thread_ = std::thread([this] { serve(); });
}

ManagementServer::~ManagementServer() {
  closing_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
}

void ManagementServer::setState(const std::string& name, const std::string& detail,
                                const std::string& localIp, const std::string& remote,
                                const std::string& remotePort) {
  std::lock_guard hold(lock_);
  state_ = name;
  detail_ = detail;
  localIp_ = localIp;
  remote_ = remote;
  remotePort_ = remotePort;
  stateTime_ = static_cast<long long>(std::time(nullptr));
  if (client_ == INVALID_SOCKET || !stateOn_) return;
  const std::string line = ">STATE:" + stateLine(stateTime_);
  Log("MANAGEMENT: " + line);
  const std::string wire = line + "\r\n";
  ::send(client_, wire.data(), static_cast<int>(wire.size()), 0);
}

void ManagementServer::setHolding(bool holding) {
  std::lock_guard hold(lock_);
  holding_ = holding;
}

void ManagementServer::notify(const std::string& line) {
  std::lock_guard hold(lock_);
  if (client_ == INVALID_SOCKET) return;
  const std::string wire = line + "\r\n";
  ::send(client_, wire.data(), static_cast<int>(wire.size()), 0);
}

// Real OpenVPN 2.6.14 prints eight fields here while nothing fills the last ones
// (">STATE:1797445593,WAIT,,,,,,").
std::string ManagementServer::stateLine(long long time) const {
  return std::to_string(time) + "," + state_ + "," + detail_ + "," + localIp_ + "," + remote_ +
         "," + remotePort_ + ",,";
}

bool ManagementServer::send(SOCKET client, const std::string& text) {
  std::lock_guard hold(lock_);
  return ::send(client, text.data(), static_cast<int>(text.size()), 0) ==
         static_cast<int>(text.size());
}

void ManagementServer::serve() {
  while (!closing_) {
    if (!Readable(listener_)) continue;
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOCKET client = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
    if (client == INVALID_SOCKET) continue;
    Log("MANAGEMENT: Client connected from " + PeerText(peer));
    session(client);
    {
      std::lock_guard hold(lock_);
      client_ = INVALID_SOCKET;
      stateOn_ = false;
    }
    ::closesocket(client);
    if (!closing_) Log("MANAGEMENT: Client disconnected");
  }
}

void ManagementServer::session(SOCKET client) {
  std::string pending, line;
  if (!password_.empty()) {
    // Copied from a real run: the prompt has no line end, a wrong password only repeats it.
    int tries = 0;
    for (;;) {
      if (!send(client, "ENTER PASSWORD:")) return;
      if (!ReadLine(client, closing_, pending, line)) return;
      if (line == password_) break;
      if (++tries >= kPasswordTries) {
        Log("MAN: client connection rejected after " + std::to_string(kPasswordTries) +
            " failed password attempts");
        return;
      }
    }
    if (!send(client, "SUCCESS: password is correct\r\n")) return;
  }
  {
    std::lock_guard hold(lock_);
    client_ = client;
    std::string greeting =
        ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n";
    if (holding_) greeting += ">HOLD:Waiting for hold release:0\r\n";
    ::send(client, greeting.data(), static_cast<int>(greeting.size()), 0);
  }
  while (ReadLine(client, closing_, pending, line)) {
    Log(line.starts_with("password ") ? std::string("MANAGEMENT: CMD 'password [...]'")
                                      : "MANAGEMENT: CMD '" + line + "'");
    if (!command(client, line)) return;
  }
}

// Replies copied from a real OpenVPN 2.6.14 run.
bool ManagementServer::command(SOCKET client, const std::string& line) {
  const auto w = Words(line);
  if (w.empty()) return true;
  const std::string& verb = w[0];
  if (verb == "exit" || verb == "quit") return false;
  if (verb == "hold" && w.size() == 2 && w[1] == "release") {
    setHolding(false);
    run_.releaseHold();
    return send(client, "SUCCESS: hold release succeeded\r\n");
  }
  if (verb == "hold" && w.size() == 1) {
    std::lock_guard hold(lock_);
    const std::string reply = std::string("SUCCESS: hold=") + (holding_ ? "1" : "0") + "\r\n";
    ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
    return true;
  }
  if (verb == "state" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    {
      std::lock_guard hold(lock_);
      stateOn_ = w[1] == "on";
    }
    return send(client, "SUCCESS: real-time state notification set to " +
                            std::string(w[1] == "on" ? "ON" : "OFF") + "\r\n");
  }
  if (verb == "state") {
    std::string reply;
    {
      std::lock_guard hold(lock_);
      reply = stateLine(stateTime_ ? stateTime_ : static_cast<long long>(std::time(nullptr)));
    }
    return send(client, reply + "\r\nEND\r\n");
  }
  if (verb == "pid") {
    return send(client, "SUCCESS: pid=" + std::to_string(::GetCurrentProcessId()) + "\r\n");
  }
  if (verb == "signal" && w.size() == 2) {
    const std::string& sig = w[1];
    if (sig != "SIGTERM" && sig != "SIGUSR1" && sig != "SIGHUP" && sig != "SIGUSR2") {
      return send(client, "ERROR: signal '" + sig + "' is not a known signal type\r\n");
    }
    const bool sent = send(client, "SUCCESS: signal " + sig + " thrown\r\n");
    if (sig == "SIGTERM") {
      run_.requestStop("SIGTERM");
    } else if (sig != "SIGUSR2") {
      run_.requestRestart();
    }
    return sent;
  }
  if ((verb == "username" || verb == "password") && w.size() == 3) {
    if (verb == "username") {
      run_.giveUsername(w[2]);
    } else {
      run_.givePassword();
    }
    return send(client, "SUCCESS: '" + w[1] + "' " + verb + " entered, but not yet verified\r\n");
  }
  return send(client, "ERROR: unknown command, enter 'help' for more options\r\n");
}

}  // namespace tarnwick::standin
