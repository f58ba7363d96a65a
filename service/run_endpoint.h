#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "protocol/record_codec.h"

namespace tarnwick::platform {
class Process;
}  // namespace tarnwick::platform

namespace tarnwick::service {

struct LaunchSettings;
struct Requester;

// Where one run's OpenVPN serves its management interface, in this system's form, and how the
// launcher asks that OpenVPN to end.
//
// Linux: a Unix socket with a fresh unguessable name in root's management directory, whose
// connections OpenVPN accepts from the owner's uid only; OpenVPN ends on SIGTERM.
// Windows: a port on 127.0.0.1 that the service picks, with a random password in a file only
// the service's account can read; the owner is told the port and password only once the
// OpenVPN this run started is seen as the port's one listener (another local user could have
// bound it first and would catch the client's credentials). OpenVPN ends when the run's exit
// event, which only the service's account may set, is set (its --service option).
//
// One launcher thread uses it; Record() may be read from the main thread once Prepare has
// returned.
class RunEndpoint {
 public:
  virtual ~RunEndpoint() = default;

  // Makes what the endpoint needs before OpenVPN starts. Throws std::exception with the
  // reason when it cannot.
  virtual void Prepare() = 0;
  // OpenVPN's --management option and its words.
  virtual std::vector<std::string> ManagementArguments() const = 0;
  // Options appended to OpenVPN's command line.
  virtual std::vector<std::string> TrailingArguments() const = 0;
  virtual protocol::ManagementEndpoint Record() const = 0;
  // True when the owner may be told the endpoint without waiting for OpenVPN to serve it.
  virtual bool KnownBeforeStart() const = 0;
  // Lets the owner reach the endpoint, once the run is protected; until then only the system
  // may (where the endpoint says nothing about that, as on Windows, nothing changes).
  virtual void Admit() {}

  struct Confirmation {
    // OpenVPN serves the endpoint, and nothing else does: the owner may be told.
    bool ready = false;
    // Non-empty: the run must be refused and OpenVPN ended (the log's words, and the line
    // for the owner).
    std::string refusal;
  };
  // After OpenVPN started: waits until it serves the endpoint. Neither ready nor refused when
  // OpenVPN ended first or stop was set.
  virtual Confirmation Confirm(platform::Process& openvpn, const platform::Event& stop) = 0;
  // Asks OpenVPN to end by itself, so it can restore the routes first. Does not wait.
  virtual void AskToEnd(platform::Process& openvpn) = 0;
};

// This system's form, for a run of owner.
std::unique_ptr<RunEndpoint> MakeRunEndpoint(const LaunchSettings& settings,
                                             const Requester& owner);

}  // namespace tarnwick::service
