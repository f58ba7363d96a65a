#pragma once

// The wire format between the client's OpenVPN runner and the service, defined once for both
// programs: names, sizes and words. The encoders and decoders are in request_codec.h and
// record_codec.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::protocol {

// The service's pipe, created under the pipe directory.
inline constexpr std::string_view kPipeName = "TarnwickOvpnPipe";
inline constexpr std::string_view kDefaultPipeDir = "/run/tarnwick";
// Environment variable that moves the pipe directory (tests).
inline constexpr const char* kPipeDirVariable = "TARNWICK_PIPE_DIR";

// The directory that holds the pipes: $TARNWICK_PIPE_DIR, else kDefaultPipeDir.
std::string PipeDirectory();
// PipeDirectory() + "/" + name.
std::string PipePath(std::string_view name);

// Requests: lines separated by one CR, the whole text followed by exactly one NUL.
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
// The disconnect's second line when the same user connects again at once (another country):
// the run ends but its kill switch holds until the next run is up.
inline constexpr std::string_view kSwitching = "switching";
// The service's answer to a connect while another user's tunnel is wanted on the machine.
inline constexpr std::string_view kAnotherUsersTunnel =
    "Another user's VPN connection is active on this computer.";
inline constexpr char kLineSeparator = '\r';
// Reads the service's settings, or changes one: "settings", CR, NUL; or "settings", CR,
// "<name> on|off", CR, NUL. Answered by one line record (see SettingsAnswer).
inline constexpr std::string_view kSettings = "settings";
inline constexpr std::string_view kLockdownSetting = "lockdown";
inline constexpr std::string_view kAllowLocalNetworkSetting = "allow-local-network";

// Every reply is one message of exactly this size: text, NUL, padding (zero bytes).
// A line record carries one line of OpenVPN's output and ends with CR; every line end is sent
// as CR LF (OpenVPN on Linux ends its lines with a bare LF), so each line record after the
// first of a run starts with the LF of the line before. A line longer than kRecordTextMax
// bytes arrives as several records, all but the last exactly kRecordTextMax bytes long and
// without CR. A last line without a line end is sent with a CR added. A NUL byte in the
// output arrives as '?'. The end record is exactly kEndMarker;
// a run ends with two of them (the second only while its client is still connected).
inline constexpr std::size_t kRecordSize = 1025;
inline constexpr std::size_t kRecordTextMax = kRecordSize - 1;
inline constexpr std::string_view kEndMarker = "#END#";

// OpenVPN's management interface as the client asks for it. The service does not pass these
// on: it gives each run a Unix socket of its own that only the run's owner may use (see the
// endpoint record below).
inline constexpr std::string_view kManagementHost = "127.0.0.1";
inline constexpr int kManagementPort = 11152;

// The run's management sockets lie in this directory under the pipe directory: owned by root,
// mode 0711, so nobody else can place a file there or list the names in it.
inline constexpr std::string_view kManagementDirName = "mgmt";
// PipeDirectory() + "/mgmt".
std::string ManagementDirectory();

// The endpoint record: the first record of every run, sent before any line of OpenVPN's
// output, and again to a connection that takes over the run's records. It names the Unix
// socket of the run's management interface. Its first byte is NUL, followed by
// kEndpointTag, the socket's path, a NUL and zero padding. A line record can never look like
// this: its text never holds a NUL (NUL bytes in the output become '?') and its padding is all
// zero bytes, so a record with a byte other than zero after its first NUL comes only from the
// service's own hand. ParseRecord refuses it; ParseEndpointRecord reads it.
// Linux names a Unix socket (kEndpointTag and its path); Windows, which has no such socket for
// OpenVPN, names a port on 127.0.0.1 and the password OpenVPN asks for on it
// (kTcpEndpointTag, the port, one space, the password).
inline constexpr std::string_view kEndpointTag = "mgmt-unix:";
inline constexpr std::string_view kTcpEndpointTag = "mgmt-tcp:";
// How the programs' paths are written: Linux ("/", case-sensitive names) or Windows ("\\",
// names compared without regard to letter case, the executable with ".exe").
enum class PathStyle { Posix, Windows };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// The executable, beside the programs, in the given style.
inline constexpr std::string_view OpenVpnExeName(PathStyle style) {
  return style == PathStyle::Windows ? "openvpn.exe" : "openvpn";
}
// The executable's file name on this system (the name the process list shows).
inline constexpr std::string_view kOpenVpnExe = OpenVpnExeName(kNativePathStyle);

// The options that follow the executable on the command line of a connect request, after
// `--config "<profile>"`. The service accepts no other form.
inline constexpr std::string_view kManagementOptions =
    "--management 127.0.0.1 11152 --management-hold --management-forget-disconnect";

// The command line of a connect request: `<dir>/openvpn --config "<profile>" ` followed by
// kManagementOptions (Windows: `<dir>\openvpn.exe ...`). programDir has no final separator.
// The service refuses a profile path that holds a double quote or a control byte, and one that
// is not absolute. The working directory, line 3 of the request, is programDir too.
inline std::string OpenVpnCommandLine(std::string_view programDir, std::string_view profile,
                                      PathStyle style = kNativePathStyle) {
  std::string line(programDir);
  line += style == PathStyle::Windows ? '\\' : '/';
  line += OpenVpnExeName(style);
  line += " --config \"";
  line += profile;
  line += "\" ";
  line += kManagementOptions;
  return line;
}

}  // namespace tarnwick::protocol
