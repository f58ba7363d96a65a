#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/main_loop.h"
#include "protocol/request_codec.h"
#include "service/launcher.h"
#include "service/service_settings.h"

namespace tarnwick::service {

// What the system around the service adds to the runs, beyond starting OpenVPN: who may use the
// service at all, what must be in place before OpenVPN starts, and what follows its output and
// its end. On Linux: the group and login-session check, the leak protection with its up plugin
// and pinned servers, and the watcher that has OpenVPN reconnect after a resume or a route
// change. On Windows the pipe's access list already admits only local interactive users, and
// none of the rest exists there (no SIGUSR1 either: a reconnect is OpenVPN's own affair).
//
// The control module calls it on the main thread, except Prepare (a launcher's thread).
class RunSystem {
 public:
  // How a run came to its end, which decides what happens to its kill switch.
  enum class RunEnd {
    Unasked,     // OpenVPN ended by itself, or the service is stopping: the kill switch holds
    Disconnect,  // the user disconnected: everything flows by the normal routes again
    Switching,   // the user connects again at once (another country): the kill switch holds
  };

  struct Hooks {
    // Adds a line of the service's own to a run's records. Any thread.
    std::function<void(std::uint64_t run, std::string line)> sendLine;
    // Has a run's OpenVPN reconnect now. Main thread.
    std::function<void(std::uint64_t run, const std::string& reason)> restart;
    // Ends a run as a disconnect would: the client that asked for it has gone. Main thread.
    std::function<void(std::uint64_t run)> end;
  };

  virtual ~RunSystem() = default;

  // Ends OpenVPN runs an earlier instance of the service left behind. Before serving.
  virtual void EndLeftoverRuns() = 0;
  // Puts in place what lasts while the service serves. After the pipe is served (a second
  // instance that cannot serve must leave the first one's state alone). Throws when it cannot.
  virtual void Start() = 0;
  // Empty when who may use the service; else the line the connection is told before it is
  // closed, and the reason for the log.
  virtual std::string Refusal(const Requester& who, std::string& logReason) const = 0;
  // Whether another user's tunnel is wanted on this machine beyond the runs the control module
  // sees (a kill switch held after that user's run ended).
  virtual bool HeldByAnotherUser(const Requester& who) const = 0;
  virtual void RunAdded(std::uint64_t run) = 0;
  virtual void NoteOutput(std::uint64_t run, const std::string& line) = 0;
  // Launcher thread, once the profile is accepted; copy is what OpenVPN will run.
  virtual Launcher::Preparation Prepare(std::uint64_t run, const Requester& who,
                                        std::string& copy) = 0;
  virtual void RunEnded(std::uint64_t run, RunEnd end) = 0;
  // A disconnect request from a connection that had no run to end.
  virtual void UserDisconnected(const Requester& who) = 0;
  // A settings request of a user allowed to use the service: the change, when there is one,
  // is kept and put in force. Returns the settings in force now (a system without them says
  // so); error says why the change was not kept or not followed.
  virtual protocol::SettingsInForce Settings(const std::optional<protocol::SettingChange>& change,
                                             std::string& error) = 0;
};

// This system's form.
std::unique_ptr<RunSystem> MakeRunSystem(platform::MainLoop& loop, const ServiceSettings& settings,
                                         RunSystem::Hooks hooks);

}  // namespace tarnwick::service
