#include "client/app/failure_advice.h"

namespace tarnwick::app {

// The service's pipe lets in users logged on at this computer, not network logons.
extern const std::string_view kNotAllowedAdvice =
    "You are not allowed to use the Tarnwick service. Log on to this computer with your own "
    "account (not over the network), or ask an administrator.";
extern const std::string_view kServiceNotRunningAdvice =
    "The Tarnwick service is not running. Start it as an administrator with \"net start "
    "svTarnwick\", or install it first with \"tarnwicksvc.exe /INSTALL\".";
// The installer adds no adapter: OpenVPN's own installer does, and another VPN may hold it.
extern const std::string_view kTunnelDeviceAdvice =
    "The tunnel device could not be created: OpenVPN needs a free TAP-Windows, Wintun or "
    "ovpn-dco adapter, and another VPN may be using it. Disconnect the other VPN, or ask an "
    "administrator to add an adapter with OpenVPN's tapctl.exe (\"tapctl create --hwid "
    "wintun\").";

}  // namespace tarnwick::app
