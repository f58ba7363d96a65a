#pragma once

// The failure messages whose remedy depends on the system the client runs on: how a user is
// let in to the service, how the service is started, what tunnel device OpenVPN needs. Each
// system's build has its own words (failure_advice_linux.cpp, failure_advice_windows.cpp).

#include <string_view>

namespace tarnwick::app {

extern const std::string_view kNotAllowedAdvice;
extern const std::string_view kServiceNotRunningAdvice;
extern const std::string_view kTunnelDeviceAdvice;

}  // namespace tarnwick::app
