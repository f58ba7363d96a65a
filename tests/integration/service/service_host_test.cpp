// Install and removal of the systemd unit, by the real tarnwicksvc, into a temporary unit
// directory. systemctl is a stand-in that notes its calls, so a machine that does run systemd
// is not changed by the test.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.file("units"));
    fs::copy_file(TARNWICK_SVC_PATH, program());
    WriteFile(dir.file("systemctl"), "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/calls\"\n",
              0755);
    // Stands in for groupadd, so that no test adds a group to this machine.
    WriteFile(dir.file("groupadd"),
              "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/groups\"\n"
              "[ ! -e \"$(dirname \"$0\")/groupadd-fails\" ] || { echo 'group busy'; exit 10; }\n",
              0755);
  }

  std::string program() const { return dir.file("tarnwicksvc"); }
  std::string unit() const { return dir.file("units/svTarnwick.service"); }

  struct Result {
    int exitCode;
    std::string output;
  };
  Result run(const std::vector<std::string>& args, const std::string& unitDir = {}) {
    std::vector<std::string> argv = {program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir.file("out" + std::to_string(++runs));
    ChildProcess p(argv,
                   {{"TARNWICK_UNIT_DIR", unitDir.empty() ? dir.file("units") : unitDir},
                    {"TARNWICK_PIPE_DIR", dir.file("pipe")},
                    {"TARNWICK_SYSTEMCTL", dir.file("systemctl")},
                    {"TARNWICK_GROUPADD", dir.file("groupadd")},
                    // Removal ends a lockdown it finds on: never this machine's.
                    {"STATE_DIRECTORY", dir.file("state")}},
                   out);
    const int status = p.wait(60s);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return {WEXITSTATUS(status), ReadFile(out)};
  }

  TempDir dir;
  int runs = 0;
};

bool systemdRunning() {
  return fs::exists("/run/systemd/system");
}

TEST_F(ServiceHostTest, InstallWritesTheUnitAndUninstallRemovesItWithTheirMessages) {
  const std::string installed =
      systemdRunning() ? "Service installed successfully\n"
                       : "systemd is not running: svTarnwick.service was written, enabling it "
                         "was skipped\nService installed successfully\n";
  const std::string existsFailure =
      "Service \"Tarnwick OpenVPN service\" failed to install with "
      "error: \"the unit file " +
      unit() + " already exists\"\n";
  const std::string missingFailure =
      "Service \"Tarnwick OpenVPN service\" failed to uninstall "
      "with error: \"the unit file " +
      unit() + " does not exist\"\n";
  struct Step {
    std::vector<std::string> args;
    int exitCode;
    std::string output;
    bool unitAfter;
  };
  const std::vector<Step> steps = {
      {{"/install"}, 0, installed, true},
      {{"-INSTALL"}, 1, existsFailure, true},
      {{"/install", "/silent"}, 1, existsFailure, true},  // failures are shown even when silent
      {{"-UNINSTALL"}, 0, "Service uninstalled successfully\n", false},
      {{"/uninstall"}, 1, missingFailure, false},
      {{"/Install", "-Silent"}, 0, "", true},
      {{"/uninstall", "/SILENT"}, 0, "", false},
  };
  for (const auto& s : steps) {
    const auto r = run(s.args);
    EXPECT_EQ(r.exitCode, s.exitCode) << s.args[0];
    EXPECT_EQ(r.output, s.output) << s.args[0];
    EXPECT_EQ(fs::exists(unit()), s.unitAfter) << s.args[0];
  }
  // Installing and removing never serves the pipe (that would replace a running service's).
  EXPECT_FALSE(fs::exists(dir.file("pipe")));
  const std::string calls = ReadFile(dir.file("calls"));
  if (systemdRunning()) {
    EXPECT_NE(calls.find("enable " + unit()), std::string::npos) << calls;
    EXPECT_NE(calls.find("disable svTarnwick.service"), std::string::npos) << calls;
  } else {
    EXPECT_EQ(calls, "");
  }
}

TEST_F(ServiceHostTest, UnitRunsThisProgramAsRootWithReadinessNotification) {
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  const std::string text = ReadFile(unit());
  for (const std::string& line :
       std::vector<std::string>{"Description=Tarnwick OpenVPN service", "Type=notify", "User=root",
                                "ExecStart=\"" + program() + "\"", "WantedBy=multi-user.target"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat(unit().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The lockdown's boot unit goes in and out with the service's: ordered before any network is
// configured, outside the default dependencies (which would order it after basic.target).
TEST_F(ServiceHostTest, InstallWritesTheLockdownBootUnitAndUninstallRemovesIt) {
  const std::string lockdownUnit = dir.file("units/tarnwick-lockdown.service");
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  const std::string text = ReadFile(lockdownUnit);
  for (const std::string& line :
       std::vector<std::string>{"DefaultDependencies=no", "Wants=network-pre.target",
                                "Before=network-pre.target shutdown.target", "Type=oneshot",
                                "User=root", "ExecStart=\"" + program() + "\" --lockdown",
                                "StateDirectory=tarnwick", "WantedBy=sysinit.target"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  if (systemdRunning()) {
    EXPECT_NE(ReadFile(dir.file("calls")).find("enable " + lockdownUnit), std::string::npos);
  }
  ASSERT_EQ(run({"/uninstall", "/silent"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(lockdownUnit));
  EXPECT_FALSE(fs::exists(unit()));
}

// The group whose members may use the service is made by the installation when missing.
TEST_F(ServiceHostTest, InstallCreatesTheAllowedGroupAsASystemGroup) {
  if (::getgrnam("tarnwick")) GTEST_SKIP() << "the group tarnwick exists on this machine";
  WriteFile(dir.file("groupadd-fails"), "");
  const auto refused = run({"/install", "/silent"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.output,
            "Service \"Tarnwick OpenVPN service\" failed to install with error: \"cannot create "
            "the group tarnwick: group busy\"\n");
  EXPECT_FALSE(fs::exists(unit()));
  fs::remove(dir.file("groupadd-fails"));
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  EXPECT_EQ(ReadFile(dir.file("groups")), "--system tarnwick\n--system tarnwick\n");
  EXPECT_TRUE(fs::exists(unit()));
}

// The unit confines the service to what it and OpenVPN need.
TEST_F(ServiceHostTest, UnitSandboxesTheService) {
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  const std::string text = ReadFile(unit());
  for (const std::string& line : std::vector<std::string>{
           "NoNewPrivileges=yes", "ProtectSystem=strict", "ProtectHome=read-only",
           "ReadWritePaths=-/etc/resolv.conf -/run/resolvconf", "StateDirectory=tarnwick",
           "PrivateTmp=yes",
           "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID",
           "DevicePolicy=closed", "DeviceAllow=/dev/net/tun rw", "RestrictNamespaces=yes",
           "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes"}) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // The packaged unit is made from the same text.
  const std::string packaged = ReadFile(TARNWICK_PACKAGED_UNIT);
  std::istringstream lines(text.substr(text.find("RuntimeDirectory=")));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    EXPECT_NE(packaged.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// Where the written unit lets the root service and its root OpenVPN write, read as systemd
// reads it: with ProtectSystem=strict, only the runtime and state directories and the
// ReadWritePaths. A compromised service must not reach cron, units, passwd or programs.
std::vector<std::string> WritableRoots(const std::string& unit) {
  std::vector<std::string> roots;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    std::istringstream values(line.substr(equals + 1));
    for (std::string value; values >> value;) {
      if (key == "RuntimeDirectory") roots.push_back("/run/" + value);
      if (key == "StateDirectory") roots.push_back("/var/lib/" + value);
      if (key == "ReadWritePaths" || key == "ReadWriteDirectories" || key == "BindPaths") {
        roots.push_back(value.substr(value.find_first_not_of("-+")));
      }
    }
  }
  return roots;
}

bool WritableIn(const std::vector<std::string>& roots, const std::string& path) {
  for (const auto& root : roots) {
    if (path == root || path.starts_with(root + "/")) return true;
  }
  return false;
}

TEST_F(ServiceHostTest, UnitMakesWritableOnlyWhatTheServiceWrites) {
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  const std::string text = ReadFile(unit());
  ASSERT_NE(text.find("\nProtectSystem=strict\n"), std::string::npos) << text;
  const auto roots = WritableRoots(text);
  struct Case {
    const char* path;
    bool writable;
  };
  const Case cases[] = {
      {"/run/tarnwick/tarnwick", true},                   // the pipe
      {"/var/lib/tarnwick/resolv.conf.backup", true},     // resolv.conf's backup
      {"/etc/resolv.conf", true},                         // the VPN's DNS
      {"/run/resolvconf/interface/tun0.tarnwick", true},  // or resolvconf's
      {"/etc", false},
      {"/etc/cron.d/job", false},
      {"/etc/passwd", false},
      {"/etc/shadow", false},
      {"/etc/sudoers.d/rule", false},
      {"/etc/systemd/system/evil.service", false},
      {"/etc/resolv.conf.d/x", false},
      {"/usr/lib/tarnwick/tarnwicksvc", false},
      {"/var/lib/dpkg/status", false},
      {"/var/spool/cron/crontabs/root", false},
      {"/run/systemd/system/evil.service", false},
      {"/root/.ssh/authorized_keys", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WritableIn(roots, c.path), c.writable) << c.path;
}

// systemd's own rating of the written unit, read offline: 3.0 or less (10 is unconfined).
TEST_F(ServiceHostTest, SystemdRatesTheUnitsExposureAtThreeOrLess) {
  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  ASSERT_EQ(run({"/install", "/silent"}).exitCode, 0);
  const std::string command = "systemd-analyze security --offline=true --threshold=30 '" + unit() +
                              "' > '" + dir.file("rating") + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(dir.file("rating"));
  EXPECT_NE(ReadFile(dir.file("rating")).find("Overall exposure level"), std::string::npos);
}

TEST_F(ServiceHostTest, InstallIntoAMissingDirectoryReportsTheSystemError) {
  const auto r = run({"/install", "/silent"}, dir.file("no/such/dir"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output,
            "Service \"Tarnwick OpenVPN service\" failed to install with error: \"No such file "
            "or directory\"\n");
}

}  // namespace
}  // namespace tarnwick::test
