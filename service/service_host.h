#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "service/service_control.h"

namespace tarnwick::service {

// The service program's host (TsvTarnwick): registers or removes the service when asked on the
// command line, and otherwise runs the control module as the service until it is stopped. On
// Linux the service is a systemd unit that runs in the foreground until SIGTERM or SIGINT; on
// Windows it is "svTarnwick" under the service control manager (automatic start, local system,
// its own process, restarted after a failure), stopped by its stop and shutdown controls.
//
// Switches start with '/' or '-', letter case ignored: INSTALL, UNINSTALL, SILENT (no message
// after success; a failure is always reported), LOCKDOWN (also "--lockdown", as a unit names
// it; see Lockdown). Other arguments are ignored. The message goes to
// standard output (on Windows to a message box when the program has none). The exit code is 0
// on success; on a failure 1 on Linux, the system's error code on Windows.
//
// Linux settings from the environment: TARNWICK_UNIT_DIR (where the unit is written, default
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
  static constexpr const char* kDescription =
      "Starts OpenVPN for the Tarnwick VPN client and passes its output back to it.";
  // The group whose members may use the service; /install creates it.
  static constexpr const char* kAllowedGroup = "tarnwick";

  struct Switches {
    bool install = false;
    bool uninstall = false;
    bool silent = false;
    bool lockdown = false;
    // CLOSECLIENTS FOLDER: the installer's, before it replaces or removes the files there.
    bool closeClients = false;
    std::string folder;
  };
  static Switches ParseSwitches(const std::vector<std::string>& args);

  // The program: returns its exit code.
  static int Main(int argc, char** argv);

  // The failure message of install ("install") or removal ("uninstall").
  static std::string FailureMessage(const char* verb, const std::string& error);
  // The system log's source: the program's file name without its extension.
  static std::string EventSource();
  // The value of an environment variable, fallback when unset or empty.
  static std::string Environment(const char* name, const std::string& fallback);

  // Install and removal; messages go to out. The exit code.
  static int Install(bool silent, std::ostream& out);
  static int Uninstall(bool silent, std::ostream& out);
  // LOCKDOWN (the boot unit's, before the network comes up): puts the base table in place when
  // the kept settings say the lockdown is on, and leaves any table already there. The exit
  // code.
  static int Lockdown(std::ostream& out);
  // CLOSECLIENTS (Windows): asks every running client whose program is folder's tarnwickvpn.exe,
  // in any session, to exit as its Exit command does, and waits for it. A client this process
  // cannot reach (another session's window station) or that does not end in time is named in
  // the message and fails it (exit code 32, a sharing violation), so the installer stops before
  // it finds its files locked.
  static int CloseClients(const std::string& folder, std::ostream& out);
  // Serves until the service manager stops the service; 0 after a clean stop, else 1 (also
  // when the program was not started by the service manager).
  static int RunService();

  // What differs between systems: the process's own preparation, the control module's
  // settings, and the pipe's address.
  static void PrepareService();
  static ServiceControl::Settings ControlSettings();
  // Where clients find the pipe of that name, for the log.
  static std::string PipeAddress(const std::string& name);

  // Linux: the unit file's text for the program at exePath, and where it is written.
  static std::string UnitText(const std::string& exePath);
  // Linux: the lockdown's boot unit for the program at exePath.
  static std::string LockdownUnitText(const std::string& exePath);
  static std::string UnitDirectory();
};

}  // namespace tarnwick::service
