// The .deb that `cpack -G DEB` makes of this build tree. The package is built once, into a
// directory of the test's own, and read back with dpkg-deb and readelf. The maintainer scripts
// run in a private mount namespace whose /run and /etc are empty file systems, with stand-ins
// for the package tools they call (deb-systemd-helper, deb-systemd-invoke, systemctl, getent,
// groupadd) that only note their calls: whether systemd runs is whether /run/systemd/system
// exists there, and nothing on the machine is enabled, started or added.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnit = "svTarnwick.service";
constexpr const char* kLockdownUnit = "tarnwick-lockdown.service";
constexpr const char* kWants = "/etc/systemd/system/multi-user.target.wants/svTarnwick.service";

// Runs a shell command; its exit code, its output in output.
int Shell(const std::string& command, std::string* output = nullptr) {
  std::string captured;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
  if (!pipe) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) captured.append(buffer, n);
  const int status = pclose(pipe.release());
  if (output) *output = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The one file in dir whose name ends with suffix, or "".
std::string OnlyFileEndingWith(const std::string& dir, const std::string& suffix) {
  std::string found;
  for (const auto& name : FilesIn(dir)) {
    if (!name.ends_with(suffix)) continue;
    if (!found.empty()) return "";
    found = dir + "/" + name;
  }
  return found;
}

// The package, made once per test program on first use and read back; removed at exit.
struct BuiltPackage {
  TempDir work;
  int cpackExit = -1;
  std::string cpackOutput, deb, dbgsym;

  BuiltPackage() {
    const std::string out = work.file("out");
    fs::create_directories(out);
    cpackExit = Shell(std::string("'") + TARNWICK_CPACK + "' -G DEB --config '" +
                          TARNWICK_CPACK_CONFIG + "' -B '" + out + "'",
                      &cpackOutput);
    deb = OnlyFileEndingWith(out, "_amd64.deb");
    dbgsym = OnlyFileEndingWith(out, "_amd64.ddeb");
    if (!deb.empty()) {
      Shell("dpkg-deb -x '" + deb + "' '" + work.file("root") + "'");
      Shell("dpkg-deb -e '" + deb + "' '" + work.file("control") + "'");
    }
    if (!dbgsym.empty()) Shell("dpkg-deb -x '" + dbgsym + "' '" + work.file("dbgsym") + "'");
  }
};

const BuiltPackage& Package() {
  static const BuiltPackage package;
  return package;
}

class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Package().cpackExit, 0) << Package().cpackOutput;
    ASSERT_FALSE(Package().deb.empty()) << Package().cpackOutput;
  }

  static std::string File(const std::string& name) { return Package().work.file(name); }

  // Where a file of the package lies, found by its name: "/usr/lib/tarnwick/tarnwicksvc".
  static std::string Installed(const std::string& name) {
    const fs::path root = File("root");
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.path().filename() == name) {
        return "/" + fs::relative(entry.path(), root).string();
      }
    }
    return "";
  }
  static std::string InRoot(const std::string& installed) { return File("root") + installed; }
};

std::string BuildId(const std::string& file) {
  std::string notes;
  if (Shell("LC_ALL=C readelf -n '" + file + "'", &notes) != 0) return "";
  const auto at = notes.find("Build ID: ");
  return at == std::string::npos ? "" : Words(notes.substr(at + 10)).at(0);
}

bool HasSection(const std::string& file, const std::string& section) {
  std::string sections;
  Shell("LC_ALL=C readelf -S --wide '" + file + "'", &sections);
  for (const auto& word : Words(sections)) {
    if (word == section) return true;
  }
  return false;
}

// Each program ships without symbols or debug information; the -dbgsym package holds them under
// the program's build id, where debuggers look.
TEST_F(DebPackage, ProgramsAreStrippedAndTheirSymbolsAreInTheDbgsymPackage) {
  const std::string& dbgsym = Package().dbgsym;
  ASSERT_FALSE(dbgsym.empty()) << Package().cpackOutput;
  std::string fields;
  ASSERT_EQ(Shell("dpkg-deb -f '" + dbgsym + "' Package Depends", &fields), 0);
  EXPECT_NE(fields.find("Package: tarnwick-vpn-dbgsym"), std::string::npos) << fields;
  EXPECT_NE(fields.find("Depends: tarnwick-vpn (="), std::string::npos) << fields;
  for (const auto& program : Words(TARNWICK_PACKAGED_PROGRAMS)) {
    SCOPED_TRACE(program);
    const std::string installed = Installed(program);
    ASSERT_FALSE(installed.empty());
    const std::string file = InRoot(installed);
    EXPECT_FALSE(HasSection(file, ".symtab"));
    EXPECT_FALSE(HasSection(file, ".debug_info"));
    const std::string id = BuildId(file);
    ASSERT_GT(id.size(), 2u);
    const std::string debug = File("dbgsym") + "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" +
                              id.substr(2) + ".debug";
    ASSERT_TRUE(fs::exists(debug)) << debug;
    EXPECT_TRUE(HasSection(debug, ".debug_info"));
    EXPECT_TRUE(HasSection(debug, ".symtab"));
    EXPECT_EQ(BuildId(debug), id);
  }
}

// The unit the package ships starts the program the package ships.
TEST_F(DebPackage, ShippedUnitStartsTheShippedService) {
  const std::string unit = Installed(kUnit);
  ASSERT_FALSE(unit.empty());
  const std::string text = ReadFile(InRoot(unit));
  const std::string service = Installed("tarnwicksvc");
  EXPECT_NE(text.find("\nExecStart=\"" + service + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nWantedBy=multi-user.target\n"), std::string::npos) << text;
}

// One maintainer script run: its arguments, whether systemd runs and whether Debian's helpers
// are installed; what it called and where the wants link points afterwards.
struct ScriptRun {
  const char* what;
  const char* script;
  std::vector<std::string> args;
  bool systemd;
  bool helpers;
  bool linked_before;
  std::string calls;
  bool linked_after;
};

class DebScripts : public DebPackage {
 protected:
  void SetUp() override {
    DebPackage::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  }

  // The stand-ins note each call as one line "name arguments" in calls.
  void WriteStandIns(bool helpers) {
    fs::create_directories(bin());
    std::vector<std::string> names = {"systemctl", "getent", "groupadd"};
    if (helpers) names.insert(names.end(), {"deb-systemd-helper", "deb-systemd-invoke"});
    for (const auto& name : names) {
      // getent finds no group, so the script adds it.
      const char* exit = name == "getent" ? "exit 2" : "exit 0";
      WriteFile(bin() + "/" + name,
                "#!/bin/sh\necho \"" + name + " $*\" >> '" + calls() + "'\n" + exit + "\n", 0755);
    }
    for (const char* tool : {"mkdir", "ln", "rm"}) {
      fs::create_symlink(std::string("/bin/") + tool, bin() + "/" + tool);
    }
  }

  // Runs the script in a child with its own mount namespace; "" or what failed.
  std::string RunInNamespace(const ScriptRun& r, const std::string& unitFile) {
    const pid_t child = fork();
    if (child == 0) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
          mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
        _exit(10);
      }
      if (r.systemd) fs::create_directories("/run/systemd/system");
      if (r.linked_before) {
        fs::create_directories(fs::path(kWants).parent_path());
        fs::create_symlink(unitFile, kWants);
      }
      std::string command =
          "PATH='" + bin() + "' /bin/sh '" + File("control") + "/" + r.script + "'";
      for (const auto& arg : r.args) command += " '" + arg + "'";
      const int status = std::system(command.c_str());
      std::error_code error;
      WriteFile(link(), fs::read_symlink(kWants, error).string());
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 11);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the script's child did not end";
    if (WEXITSTATUS(status) == 10) return "no private mount namespace";
    if (WEXITSTATUS(status) != 0)
      return "the script failed: " + std::to_string(WEXITSTATUS(status));
    return "";
  }

  std::string bin() const { return File("bin"); }
  std::string calls() const { return File("calls"); }
  std::string link() const { return File("link"); }
};

// Enabled at install whether or not systemd runs (an image made before its first boot starts
// the service at that boot), started only where systemd runs, restarted by an upgrade, stopped
// on removal but not on an upgrade.
TEST_F(DebScripts, EnableAlwaysStartOnlyUnderSystemdStopOnlyOnRemoval) {
  const std::string unitFile = Installed(kUnit);
  ASSERT_FALSE(unitFile.empty());
  // The service, then the lockdown's boot unit.
  std::string enable;
  for (const std::string name : {kUnit, kLockdownUnit}) {
    enable += "deb-systemd-helper unmask " + name + "\ndeb-systemd-helper --quiet was-enabled " +
              name + "\ndeb-systemd-helper enable " + name + "\n";
  }
  const std::string group = "getent group tarnwick\ngroupadd --system tarnwick\n";
  const std::string reload = "systemctl --system daemon-reload\n";
  const std::string unit = kUnit;
  const ScriptRun runs[] = {
      {"install before the first boot",
       "postinst",
       {"configure"},
       false,
       true,
       false,
       group + enable,
       false},
      {"install on a running system",
       "postinst",
       {"configure"},
       true,
       true,
       false,
       group + enable + reload + "deb-systemd-invoke start " + unit + "\n",
       false},
      {"upgrade on a running system",
       "postinst",
       {"configure", "1.0.0"},
       true,
       true,
       true,
       group + enable + reload + "deb-systemd-invoke restart " + unit + "\n",
       true},
      {"install without Debian's helpers",
       "postinst",
       {"configure"},
       false,
       false,
       false,
       group,
       true},
      {"install without helpers, systemd running",
       "postinst",
       {"configure"},
       true,
       false,
       false,
       group + reload + "systemctl start " + unit + "\n",
       true},
      {"removal",
       "prerm",
       {"remove"},
       true,
       true,
       true,
       "deb-systemd-invoke stop " + unit + "\n",
       true},
      {"upgrade", "prerm", {"upgrade", "1.0.1"}, true, true, true, "", true},
      {"removal before any boot", "prerm", {"remove"}, false, true, true, "", true},
      {"removed, helpers",
       "postrm",
       {"remove"},
       true,
       true,
       true,
       "deb-systemd-helper mask " + unit + "\ndeb-systemd-helper mask " + kLockdownUnit + "\n" +
           reload,
       true},
      {"removed without helpers", "postrm", {"remove"}, false, false, true, "", false},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.what);
    fs::remove_all(bin());
    fs::remove(calls());
    fs::remove(link());
    WriteStandIns(r.helpers);
    ASSERT_EQ(RunInNamespace(r, unitFile), "");
    EXPECT_EQ(fs::exists(calls()) ? ReadFile(calls()) : "", r.calls);
    EXPECT_EQ(ReadFile(link()), r.linked_after ? unitFile : "");
  }
}

}  // namespace
}  // namespace tarnwick::test
