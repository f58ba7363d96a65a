#pragma once

// The wire format between the client's OpenVPN runner and the service, defined once for both
// programs.

#include <cstddef>
#include <string_view>

namespace tarnwick::protocol {

// The service's pipe, created under the pipe directory.
inline constexpr std::string_view kPipeName = "TarnwickOvpnPipe";
inline constexpr std::string_view kDefaultPipeDir = "/run/tarnwick";
// Environment variable that moves the pipe directory (tests).
inline constexpr const char* kPipeDirVariable = "TARNWICK_PIPE_DIR";

// Requests: lines separated by one CR, the whole text followed by exactly one NUL.
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr char kLineSeparator = '\r';

// Every reply is one message of exactly this size: text, NUL, padding.
inline constexpr std::size_t kRecordSize = 1025;
inline constexpr std::size_t kRecordTextMax = kRecordSize - 1;
inline constexpr std::string_view kEndMarker = "#END#";

// OpenVPN's management interface as the client starts it.
inline constexpr std::string_view kManagementHost = "127.0.0.1";
inline constexpr int kManagementPort = 11152;
// The executable, beside the programs.
inline constexpr std::string_view kOpenVpnExe = "openvpn";

}  // namespace tarnwick::protocol
