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
    port_ = platform::FreeLoopbackPort();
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
  // no SO_REUSEADDR there), so one look after OpenVPN listens settles it.
  Confirmation Confirm(platform::Process& openvpn, const platform::Event& stop) override {
    const auto deadline = Clock::now() + kListenWait;
    while (!stop.isSet() && Clock::now() < deadline) {
      const auto listeners = platform::ListenersOn(port_);
      const bool others = std::any_of(listeners.begin(), listeners.end(),
                                      [&](auto pid) { return pid != openvpn.pid(); });
      if (others) {
        return {false, "another program listens on the management port " + std::to_string(port_) +
                           "; the run was stopped so that it cannot "
                           "receive your credentials"};
      }
      if (!listeners.empty()) return {true, {}};
      if (!openvpn.running()) return {};
      std::this_thread::sleep_for(kListenPoll);
    }
    if (stop.isSet()) return {};
    return {false, "OpenVPN did not open its management port within " +
                       std::to_string(kListenWait.count()) + " seconds"};
  }
  void AskToEnd(platform::Process& openvpn) override {
    if (exit_) {
      exit_->set();
    } else {
      openvpn.kill();
    }
  }

 private:
  const LaunchSettings& settings_;
  int port_ = 0;
  std::string password_;
  platform::FileRemover passwordFile_;
  std::unique_ptr<platform::ExitEvent> exit_;
};

}  // namespace

std::unique_ptr<RunEndpoint> MakeRunEndpoint(const LaunchSettings& settings, const Requester&) {
  return std::make_unique<TcpEndpoint>(settings);
}

}  // namespace tarnwick::service
