#pragma once

#include <optional>
#include <string>

#include "protocol/request_codec.h"

namespace tarnwick::engine {

// The service's settings of the machine (the lockdown, the local network's exception), read or
// changed with one settings request on a connection of its own. Blocks until the service
// answers (a worker thread's call, never the main thread's); waits up to 20 seconds for a busy
// pipe. The settings in force (a change the service could not keep shows as the settings
// unchanged), or nullopt with the reason in error: the service's own line when it refused
// (a user it does not serve, a request it does not know), else what failed.
std::optional<protocol::SettingsInForce> RequestServiceSettings(
    const std::optional<protocol::SettingChange>& change, std::string& error);

}  // namespace tarnwick::engine
