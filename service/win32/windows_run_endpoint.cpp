#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/checked_files.h"
#include "platform/identity.h"
#include "platform/loopback_ports.h"
#include "platform/process.h"
#include "service/launcher.h"
#include "service/run_endpoint.h"

namespace tarnwick::service {

namespace {

using Clock = std::chrono::steady_clock;

// How long OpenVPN may take to open its management port after it started.
constexpr auto kListenWait = std::chrono::seconds(20);
constexpr auto kListenPoll = std::chrono::milliseconds(25);
// How long a listener the system cannot name must stay the only one.
constexpr auto kUnnamedSettle = std::chrono::milliseconds(250);

class TcpEndpoint final : public RunEndpoint {
 public:
  explicit TcpEndpoint(const LaunchSettings& settings) : settings_(settings) {}

  void Prepare() override {
    // 128 random bits; OpenVPN reads it from a file only the service's account can read.
    password_ = platform::RandomHex(16);
    const std::string file =
        settings_.profileDir->path() + "\\mgmt-" + platform::RandomHex(8) + ".pw";
    if (const auto error = platform::WriteNewFile(file, password_ + "\n", platform::kOwnerOnlyFile);
        !error.empty()) {
      throw std::runtime_error("cannot write the management password file: " + error);
    }
    passwordFile_ = platform::FileRemover(file);
    exit_ = std::make_unique<platform::ExitEvent>();
    port_ = settings_.managementPort > 0 ? settings_.managementPort : platform::FreeLoopbackPort();
    // Looked at once more right before OpenVPN starts: whoever listens now is not OpenVPN.
    heldBefore_ = !platform::ListenersOn(port_).empty();
  }
  std::vector<std::string> ManagementArguments() const override {
    return {"--management", "127.0.0.1", std::to_string(port_), passwordFile_.path()};
  }
  std::vector<std::string> TrailingArguments() const override {
    return {"--service", exit_->name(), "0"};
  }
  protocol::ManagementEndpoint Record() const override {
    return protocol::ManagementEndpoint::Tcp(port_, password_);
  }
  bool KnownBeforeStart() const override { return false; }

  // The port was free when picked, but any local user may bind a port; a program that did so
  // first (on 127.0.0.1, 0.0.0.0 or ::) would take the client's connection and its credentials.
  // Once OpenVPN has bound it, Windows keeps other accounts from binding it too (OpenVPN sets
  // no SO_REUSEADDR there), so one look after OpenVPN listens settles it: the one listener
  // must be the process this run started.
  //
  // Where the system cannot name a listener's process (Wine reports process 0 for every
  // socket), the look is by count instead: nobody listened right before OpenVPN started, and
  // afterwards exactly one listener while OpenVPN runs, still so a moment later (a program that
  // took the port between the two looks would have made OpenVPN's own bind fail and end it).
  // Only a real Windows shows the look by process.
  Confirmation Confirm(platform::Process& openvpn, const platform::Event& stop) override {
    try {
      return Look(openvpn, stop);
    } catch (const std::exception& e) {
      return {false, std::string("the management port could not be checked: ") + e.what()};
    }
  }
  void AskToEnd(platform::Process& openvpn) override {
    if (exit_) {
      exit_->set();
    } else {
      openvpn.kill();
    }
  }

 private:
  Confirmation Look(platform::Process& openvpn, const platform::Event& stop) const {
    if (heldBefore_) return {false, squatted()};
    const auto deadline = Clock::now() + kListenWait;
    bool seenUnnamed = false;
    while (!stop.isSet() && Clock::now() < deadline) {
      const auto listeners = platform::ListenersOn(port_);
      const auto isOpenVpn = [&](platform::ProcessId pid) { return pid == openvpn.pid(); };
      const auto unnamed = [](platform::ProcessId pid) { return pid == 0; };
      if (std::any_of(listeners.begin(), listeners.end(),
                      [&](auto pid) { return !isOpenVpn(pid) && !unnamed(pid); }) ||
          listeners.size() > 1) {
        return {false, squatted()};
      }
      if (listeners.size() == 1 && isOpenVpn(listeners[0])) return {true, {}};
      if (!openvpn.running()) return {};
      if (listeners.size() == 1) {
        if (seenUnnamed) return {true, {}};
        seenUnnamed = true;
        std::this_thread::sleep_for(kUnnamedSettle);
        continue;
      }
      std::this_thread::sleep_for(kListenPoll);
    }
    if (stop.isSet()) return {};
    return {false, "OpenVPN did not open its management port within " +
                       std::to_string(kListenWait.count()) + " seconds"};
  }
  const LaunchSettings& settings_;
  int port_ = 0;
  std::string password_;
  platform::FileRemover passwordFile_;
  std::unique_ptr<platform::ExitEvent> exit_;
  bool heldBefore_ = false;

  std::string squatted() const {
    return "another program listens on the management port " + std::to_string(port_) +
           "; the run was stopped so that it cannot receive your credentials";
  }
};

}  // namespace

std::unique_ptr<RunEndpoint> MakeRunEndpoint(const LaunchSettings& settings, const Requester&) {
  return std::make_unique<TcpEndpoint>(settings);
}

}  // namespace tarnwick::service
