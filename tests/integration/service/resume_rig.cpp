#include "tests/integration/service/resume_rig.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tarnwick::test {

namespace {

std::size_t CountOf(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  // Each search resumes one past the last hit, so overlapping hits count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// ">STATE:1765867000,CONNECTED,SUCCESS,10.77.9.2,..." as name and detail.
std::optional<std::pair<std::string, std::string>> StateOf(const std::string& line) {
  // A position of 0 makes rfind test only the prefix; the substr below skips its 7 characters.
  if (line.rfind(">STATE:", 0) != 0) return std::nullopt;
  std::vector<std::string> fields;
  std::stringstream in(line.substr(7));
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  // fields[0] is the timestamp, so in the example above the name is CONNECTED and the detail
  // SUCCESS; with exactly two fields the detail is empty.
  if (fields.size() < 2) return std::nullopt;
  return std::make_pair(fields[1], fields.size() > 2 ? fields[2] : std::string());
}

}  // namespace

ResumeRig::ResumeRig(std::string net, std::string dev)
    : net_(std::move(net)), dev_(std::move(dev)) {}

ResumeRig::~ResumeRig() {
  // Both readers are joined before management_ and client_ go, because each thread still uses one
  // of them until it returns.
  recordReader_.request_stop();
  managementReader_.request_stop();
  if (recordReader_.joinable()) recordReader_.join();
  if (managementReader_.joinable()) managementReader_.join();
  management_.reset();
  client_.reset();
  // The service ends OpenVPN before the server goes, so no reconnect attempt outlives the rig.
  if (serviceStarted_ && h_.process().running()) {
    // Guarded by serviceStarted_ because process() dereferences the service's ChildProcess, which
    // exists only once start() has run.
    h_.process().signal(SIGTERM);
    h_.process().wait(std::chrono::seconds(30));
  }
  // server_ is still null when Start failed before launching it.
  if (server_) server_->stop();
  logind_.reset();
}

std::string ResumeRig::Start() {
  logind_ = std::make_unique<StandInLogind>(h_.root());
  if (!logind_->ready()) return "the private bus or the stand-in logind did not start";
  port_ = FreeUdpPort();
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"bash", TARNWICK_VPN_SERVER_SCRIPT, "--pki", TARNWICK_PKI_DIR,
                               "--port", std::to_string(port_), "--net", net_, "--dev", dev_,
                               "--workdir", h_.file("server")},
      std::map<std::string, std::string>{}, h_.file("server.log"));
  if (!WaitFor(
          [&] {
            return ReadFile(h_.file("server.log")).find("Initialization Sequence Completed") !=
                   std::string::npos;
          },
          std::chrono::seconds(30))) {
    return "the server did not start: " + ReadFile(h_.file("server.log"));
  }
  // The profile is the script's output, written into profile.ovpn for the server's port.
  ChildProcess maker({"bash", TARNWICK_MAKE_PROFILE_SCRIPT, "--pki", TARNWICK_PKI_DIR, "--port",
                      std::to_string(port_)},
                     {}, h_.file("profile.ovpn"));
  if (maker.wait(std::chrono::seconds(30)) != 0) return "make-profile.sh failed";
  // The service finds the private bus through TARNWICK_SLEEP_BUS; serviceStarted_ follows at once
  // so the destructor signals it.
  h_.start({{"TARNWICK_SLEEP_BUS", logind_->Address()}});
  serviceStarted_ = true;
  client_ = std::make_unique<PipeClient>(h_.pipePath());
  if (!client_->send(h_.connectRequest(h_.file("profile.ovpn")))) return "connect request failed";
  recordReader_ = std::jthread([this](std::stop_token stop) { ReadRecords(stop); });
  {
    // The client's part: release the hold on the run's management socket once OpenVPN waits.
    std::unique_lock lock(mutex_);
    // ReadRecords sets endpoint_ and notifies once both the hold text and an endpoint record have
    // arrived.
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !endpoint_.empty(); })) {
      return "OpenVPN never waited for its hold release\n" + transcript_;
    }
  }
  // Read without the lock: once endpoint_ is set, ReadRecords never changes it again.
  management_ = ReleaseHold(endpoint_);
  if (!management_.valid()) return "cannot open the management socket " + endpoint_;
  managementReader_ = std::jthread(
      [this, fd = management_.get()](std::stop_token stop) { ReadManagement(stop, fd); });
  std::unique_lock lock(mutex_);
  const bool up = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (const auto& s : states_) {
      if (s.name == "CONNECTED" && s.detail == "SUCCESS") return true;
    }
    return false;
  });
  // Unlocked before Logs, which takes mutex_ itself.
  lock.unlock();
  return up ? std::string() : "the run never connected\n" + Logs();
}

void ResumeRig::ReadRecords(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto record = client_->next(std::chrono::milliseconds(200));
    if (!record) {
      // Nothing in time, or the connection has ended: either way, look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const std::string text = RecordText(*record);
    std::lock_guard lock(mutex_);
    transcript_ += text;
    // The hold text and the endpoint record can come in either order, so both are required; the
    // latest endpoint is the run's.
    if (endpoint_.empty() && text.find("Need hold release") != std::string::npos &&
        !client_->endpoints().empty()) {
      endpoint_ = client_->endpoints().back();
      changed_.notify_all();
    }
  }
}

// pending keeps a partial line across reads; from "a\r\nb" the line "a" is taken and "b" waits for
// more. The 100 ms poll lets the stop request be seen; end of stream or a read error ends the
// thread.
void ResumeRig::ReadManagement(std::stop_token stop, int fd) {
  std::string pending;
  char buffer[4096];
  while (!stop.stop_requested()) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // OpenVPN holds again at every restart (the service starts it with --management-hold);
      // the client releases it each time, and so does the rig.
      if (line.rfind(">HOLD:", 0) == 0) {
        const std::string release = "hold release\r\n";
        if (::write(fd, release.data(), release.size()) < 0) return;
        std::lock_guard lock(mutex_);
        // Recorded without a notify; the STATE line after it wakes the waiters.
        states_.push_back({Clock::now(), "HOLD", ""});
      }
      if (const auto state = StateOf(line)) {
        std::lock_guard lock(mutex_);
        states_.push_back({Clock::now(), state->first, state->second});
        changed_.notify_all();
      }
    }
  }
}

void ResumeRig::Resume() {
  logind_->Resume();
}

pid_t ResumeRig::ServerOpenVpnPid() {
  // vpn-server.sh's child is the server's OpenVPN (its copy named tarnwick-vpnd).
  std::ifstream children("/proc/" + std::to_string(server_->pid()) + "/task/" +
                         std::to_string(server_->pid()) + "/children");
  // The file lists the pids of the main thread's children; 0 when none has that command name.
  for (pid_t pid = 0; children >> pid;) {
    if (ReadFile("/proc/" + std::to_string(pid) + "/comm").starts_with("tarnwick-vpnd")) {
      return pid;
    }
  }
  return 0;
}

bool ResumeRig::ServerForgetsSessions(std::chrono::milliseconds timeout) {
  const pid_t server = ServerOpenVpnPid();
  if (server <= 0) return false;
  const std::string word = "Initialization Sequence Completed";
  // Counted before the signal, so only a completion line written after it raises the count.
  const std::size_t before = CountOf(ReadFile(h_.file("server.log")), word);
  if (::kill(server, SIGUSR1) != 0) return false;
  return WaitFor([&] { return CountOf(ReadFile(h_.file("server.log")), word) > before; }, timeout);
}

std::optional<ResumeRig::Clock::time_point> ResumeRig::WaitReconnected(
    std::size_t from, std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> back;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    // A CONNECTED counts only after a RECONNECTING at or past from: with from 5 and states 5
    // RECONNECTING, 6 WAIT, 7 CONNECTED,SUCCESS, the time of state 7 is returned; on time-out back
    // stays empty.
    bool reconnecting = false;
    for (std::size_t i = from; i < states_.size(); ++i) {
      if (states_[i].name == "RECONNECTING") reconnecting = true;
      if (reconnecting && states_[i].name == "CONNECTED" && states_[i].detail == "SUCCESS") {
        back = states_[i].at;
        return true;
      }
    }
    return false;
  });
  return back;
}

std::vector<ResumeRig::State> ResumeRig::States() {
  std::lock_guard lock(mutex_);
  // A copy, so callers look at it without holding the lock.
  return states_;
}

std::size_t ResumeRig::StateCount() {
  std::lock_guard lock(mutex_);
  return states_.size();
}

std::string ResumeRig::Logs() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = "--- OpenVPN through the service:\n" + transcript_ + "\n--- states:\n";
    for (const auto& s : states_) text += s.name + "," + s.detail + "\n";
  }
  // The service and server logs are files, read outside the lock.
  return text + "--- service:\n" + h_.log() + "\n--- server:\n" + ReadFile(h_.file("server.log"));
}

}  // namespace tarnwick::test
