#include <unistd.h>

#include <stdexcept>

#include "platform/checked_files.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "service/launcher.h"
#include "service/run_endpoint.h"

namespace tarnwick::service {

namespace {

// Removes the run's directory once its socket has gone.
class RunDirectory {
 public:
  explicit RunDirectory(std::string path) : path_(std::move(path)) {}
  ~RunDirectory() { ::rmdir(path_.c_str()); }
  RunDirectory(const RunDirectory&) = delete;
  RunDirectory& operator=(const RunDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class SocketEndpoint final : public RunEndpoint {
 public:
  SocketEndpoint(const LaunchSettings& settings, const Requester& owner)
      : settings_(settings),
        owner_(owner.uid),
        // 128 random bits: nobody can guess another run's name, and no two runs share one.
        directory_(settings.managementDir + "/" + platform::RandomHex(16)),
        socket_(directory_.path() + "/openvpn.sock") {}

  void Prepare() override {
    const auto user = platform::UserName(owner_);
    if (!user) throw std::runtime_error("uid " + std::to_string(owner_) + " has no user name");
    user_ = *user;
    // Root's alone (0711): nobody else can place a file where OpenVPN will listen, or list
    // the names of the runs' sockets.
    platform::EnsureRootDirectory(settings_.managementDir, 0711);
    // The run's own directory stays root's alone (0700) until the run is protected: the
    // socket's name can be read from OpenVPN's command line, but nobody else can connect
    // through the directory to release the hold early.
    platform::EnsureRootDirectory(directory_.path(), 0700);
    // OpenVPN removes its socket when it ends cleanly; not after SIGKILL.
    remover_ = platform::FileRemover(socket_);
  }
  void Admit() override { platform::EnsureRootDirectory(directory_.path(), 0711); }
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
  // Declared before the socket's remover, so it goes after the socket.
  const RunDirectory directory_;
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
