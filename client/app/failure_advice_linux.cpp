/*
 * Holds the Linux build's wording for three failures whose remedy depends on the system: joining
 * the service's group, starting or installing the service, and reaching the tunnel device.
 */
#include "client/app/failure_advice.h"

namespace tarnwick::app {

// A new group membership reaches only processes of a new login, hence the advice to log in to the
// desktop again.
extern const std::string_view kNotAllowedAdvice =
    "You are not allowed to use the Tarnwick service. Ask an administrator to add you to the "
    "group tarnwick (sudo usermod -aG tarnwick YOUR_NAME), then log in to the desktop again.";
extern const std::string_view kServiceNotRunningAdvice =
    "The Tarnwick service is not running. Start it with \"sudo systemctl start svTarnwick\", "
    "or install it first with \"sudo tarnwicksvc /install\".";
extern const std::string_view kTunnelDeviceAdvice =
    "The tunnel device could not be created: OpenVPN needs /dev/net/tun and the rights to use "
    "it.";

}  // namespace tarnwick::app
