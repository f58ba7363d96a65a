#include <stdexcept>

#include "platform/checked_files.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "service/launcher.h"
#include "service/run_endpoint.h"

namespace tarnwick::service {

namespace {

class SocketEndpoint final : public RunEndpoint {
 public:
  SocketEndpoint(const LaunchSettings& settings, const Requester& owner)
      : settings_(settings),
        owner_(owner.uid),
        // 128 random bits: nobody can guess another run's name, and no two runs share one.
        socket_(settings.managementDir + "/" + platform::RandomHex(16) + ".sock") {}

  void Prepare() override {
    const auto user = platform::UserName(owner_);
    if (!user) throw std::runtime_error("uid " + std::to_string(owner_) + " has no user name");
    user_ = *user;
    // Root's alone (0711): nobody else can place a file where OpenVPN will listen, or list
    // the names of the runs' sockets.
    platform::EnsureRootDirectory(settings_.managementDir, 0711);
    // OpenVPN removes its socket when it ends cleanly; not after SIGKILL.
    remover_ = platform::FileRemover(socket_);
  }
  std::vector<std::string> ManagementArguments() const override {
    return {"--management", socket_, "unix", "--management-client-user", user_};
  }
  std::vector<std::string> TrailingArguments() const override { return {}; }
  protocol::ManagementEndpoint Record() const override {
    return protocol::ManagementEndpoint::Socket(socket_);
  }
  bool KnownBeforeStart() const override { return true; }
  Confirmation Confirm(platform::Process&, const platform::Event&) override { return {true, {}}; }
  void AskToEnd(platform::Process& openvpn) override { openvpn.requestTerminate(); }

 private:
  const LaunchSettings& settings_;
  const platform::UserNumber owner_;
  const std::string socket_;
  std::string user_;
  platform::FileRemover remover_;
};

}  // namespace

std::unique_ptr<RunEndpoint> MakeRunEndpoint(const LaunchSettings& settings,
                                             const Requester& owner) {
  return std::make_unique<SocketEndpoint>(settings, owner);
}

}  // namespace tarnwick::service
