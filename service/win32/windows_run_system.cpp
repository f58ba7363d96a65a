#include "platform/identity.h"
#include "service/run_system.h"
#include "service/service_settings.h"

namespace tarnwick::service {

namespace {

// Windows adds nothing around a run: the pipe's access list admits only local interactive
// users (and LocalSystem and Administrators), there is no leak guard or up helper yet, and
// there is no SIGUSR1 to have OpenVPN reconnect after a resume (OpenVPN's own ping time-out
// does it). A run's OpenVPN lies in a job that ends it with the service, so none can be left
// over from an earlier instance.
class WindowsRunSystem final : public RunSystem {
 public:
  void EndLeftoverRuns() override {}
  void Start() override {}
  std::string Refusal(const Requester&, std::string&) const override { return {}; }
  bool HeldByAnotherUser(const Requester&) const override { return false; }
  void RunAdded(std::uint64_t) override {}
  void NoteOutput(std::uint64_t, const std::string&) override {}
  Launcher::Preparation Prepare(std::uint64_t, const Requester&, std::string&) override {
    return {};
  }
  void RunEnded(std::uint64_t, RunEnd) override {}
  void UserDisconnected(const Requester&) override {}
  // The lockdown's filters are not built here yet (see docs/protection.md).
  protocol::SettingsInForce Settings(const std::optional<protocol::SettingChange>& change,
                                     std::string& error) override {
    if (change) error = "the lockdown is not available on this system";
    return {};
  }
};

}  // namespace

std::string SystemProfileDirectory() {
  return platform::MachineDataDirectory() + "\\Tarnwick\\profiles";
}

std::unique_ptr<RunSystem> MakeRunSystem(platform::MainLoop&, const ServiceSettings&,
                                         RunSystem::Hooks) {
  return std::make_unique<WindowsRunSystem>();
}

}  // namespace tarnwick::service
