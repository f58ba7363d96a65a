#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarnwick::service {

// The service program's host (TsvTarnwick): installs or removes the systemd unit when asked on the
// command line, and otherwise runs the control module in the foreground until SIGTERM or SIGINT.
//
// Switches start with '/' or '-', letter case ignored: INSTALL, UNINSTALL, SILENT (no message
// after success). Other arguments are ignored.
//
// Settings from the environment: TARNWICK_UNIT_DIR (where the unit is written, default
// /etc/systemd/system), TARNWICK_PIPE_DIR (the pipe directory), TARNWICK_PROFILE_DIR (the
// root-only directory of profile copies, default "profiles" in the pipe directory),
// TARNWICK_LOG_STDERR=1 (every system log entry also on standard error), TARNWICK_SYSTEMCTL
// (the systemctl program to run), TARNWICK_STOP_GRACE_MS (time OpenVPN gets after SIGTERM
// before SIGKILL, default 10 000); for tests (and the demo), TARNWICK_GROUPADD (the groupadd
// program to run), TARNWICK_ALLOWED_GROUP (instead of kAllowedGroup) and TARNWICK_IDLE_LIMIT_MS
// (how long a connection may stay without a request, default 30 000) and TARNWICK_SLEEP_BUS
// (the D-Bus address where logind's PrepareForSleep is heard instead of the system bus).
class ServiceHost {
 public:
  static constexpr const char* kServiceName = "svTarnwick";
  static constexpr const char* kDisplayName = "Tarnwick OpenVPN service";
  // The group whose members may use the service; /install creates it.
  static constexpr const char* kAllowedGroup = "tarnwick";

  struct Switches {
    bool install = false;
    bool uninstall = false;
    bool silent = false;
  };
  static Switches ParseSwitches(const std::vector<std::string>& args);

  // The program: returns its exit code.
  static int Main(int argc, char** argv);

  // The unit file's text for the program at exePath.
  static std::string UnitText(const std::string& exePath);
  static std::string UnitDirectory();

  // Install and removal; messages go to out. 0 on success, 1 on failure.
  static int Install(bool silent, std::ostream& out);
  static int Uninstall(bool silent, std::ostream& out);
  // Serves until SIGTERM or SIGINT; 0 after a clean stop, 1 when serving could not start.
  static int RunService();
};

}  // namespace tarnwick::service
