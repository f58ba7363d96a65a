// The service through its real socket, with a scripted stand-in named `openvpn` beside a copy
// of tarnwicksvc. The stand-in does what the profile's "# standin:" comment says, so one
// running service can serve every case.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/ovpn_protocol.h"
#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Texts = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

const char* const kStandIn = R"(#!/bin/sh
# Stand-in for OpenVPN: notes each start, keeps what it was given, prints what it is told.
dir=$(dirname "$0")
echo "$$" >> "$dir/../starts"
printf '%s\n' "$@" > "$dir/../args"
cp "$2" "$dir/../seen.ovpn"
# A plain file where OpenVPN would make its management socket: the service must remove it.
: > "$4"
mode=$(sed -n 's/^# standin: //p' "$2")
case "$mode" in
  lines) printf 'one\r\ntwo\r\nthree\r\n' ;;
  lf) printf 'first\nsecond\n' ;;
  long) head -c 3000 /dev/zero | tr '\000' y; printf '\n'
        head -c 1022 /dev/zero | tr '\000' z; printf '\r\n' ;;
  nul) printf 'a\000b\r\n' ;;
  unfinished) printf 'done\r\nno line end' ;;
  wait) printf 'pid %s\r\n' "$$"; exec sleep 600 ;;
  trap) trap 'printf "got TERM\r\n"; exit 0' TERM
        printf 'pid %s\r\n' "$$"
        while :; do sleep 0.05; done ;;
  stubborn) trap '' TERM
            printf 'pid %s\r\n' "$$"
            while :; do sleep 0.05; done ;;
  gate) printf 'before\r\n'
        while [ ! -e "$dir/../go" ]; do sleep 0.05; done
        printf 'after\r\n' ;;
  stages) trap '' TERM
          printf 'pid %s\r\n' "$$"
          for gate in one two; do
            while [ ! -e "$dir/../$gate" ]; do sleep 0.05; done
            printf '%s\r\n' "$gate"
          done
          # The output ends here, yet the process lingers as OpenVPN does while it restores
          # routes: the run's second end record waits for it.
          exec >/dev/null 2>&1
          while [ ! -e "$dir/../three" ]; do sleep 0.05; done ;;
  *) printf 'unknown mode\r\n' ;;
esac
)";

const Texts kThreeLines = {"one\r", "\ntwo\r", "\nthree\r", "#END#", "#END#"};

std::string profile(const std::string& mode, const std::string& extra = "") {
  return "# standin: " + mode + "\nclient\ndev tun\nremote 127.0.0.1 1194\n" + extra;
}

int startCount(const ServiceHarness& h) {
  const std::string starts = ReadFile(h.file("starts"));
  return static_cast<int>(std::count(starts.begin(), starts.end(), '\n'));
}

// Connections the service has accepted from uid.
int connectionsOf(const std::string& log, uid_t uid) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("tarnwicksvc: connection ") &&
        line.find(" from uid " + std::to_string(uid) + " ") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

class ServiceProtocol : public ::testing::Test {
 protected:
  // A short grace period, so the SIGKILL case does not wait ten seconds. The user "nobody"
  // connects as a member of the group allowed to use the service.
  void SetUp() override {
    h.start({{"TARNWICK_STOP_GRACE_MS", "300"}, {"TARNWICK_ALLOWED_GROUP", "nogroup"}});
  }

  // A profile of the given mode, owned by root, in the test directory.
  std::string writeProfile(const std::string& name, const std::string& mode) {
    const std::string path = h.file(name);
    WriteFile(path, profile(mode), 0644);
    return path;
  }

  ServiceHarness h{kStandIn};
};

TEST_F(ServiceProtocol, OutputLinesBecomeRecordsOfExactly1025BytesThenTwoEndRecords) {
  struct Case {
    const char* mode;
    Texts records;
  };
  const std::vector<Case> cases = {
      {"lines", kThreeLines},
      // OpenVPN on Linux ends lines with LF alone; the client sees the same form as CR LF.
      {"lf", {"first\r", "\nsecond\r", "#END#", "#END#"}},
      // A long line arrives whole in pieces; 1024 bytes with the LF before and the CR after
      // still fit one record.
      {"long",
       {std::string(1024, 'y'), std::string(1024, 'y'), std::string(952, 'y') + "\r",
        "\n" + std::string(1022, 'z') + "\r", "#END#", "#END#"}},
      {"nul", {"a?b\r", "#END#", "#END#"}},
      {"unfinished", {"done\r", "\nno line end\r", "#END#", "#END#"}},
  };
  for (const auto& c : cases) {
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send(h.connectRequest(writeProfile(std::string(c.mode) + ".ovpn", c.mode))));
    EXPECT_EQ(client.readRun(), c.records) << c.mode;
  }
}

TEST_F(ServiceProtocol, OpenVpnRunsOnARootOnlyCopyOfTheProfileThatIsRemovedAfterwards) {
  const std::string path = writeProfile("p.ovpn", "lines");
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  ASSERT_EQ(client.readRun(), kThreeLines);

  std::vector<std::string> args;
  std::istringstream in(ReadFile(h.file("args")));
  for (std::string a; std::getline(in, a);) args.push_back(a);
  // The leak protection's options follow (OpenVpnRunsNoProgramAndLoadsOnlyTheServicesPlugin).
  ASSERT_GE(args.size(), 11u);
  EXPECT_EQ(args[0], "--config");
  EXPECT_EQ(fs::path(args[1]).parent_path(), fs::path(h.profileDir()));
  // Not the TCP port the request names: the run's own socket, for its owner alone.
  ASSERT_EQ(client.endpoints().size(), 1u);
  const std::string socket = client.endpoints()[0];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 11),
            (std::vector<std::string>{"--management", socket, "unix", "--management-client-user",
                                      "root", "--management-hold", "--management-forget-disconnect",
                                      "--management-query-passwords", "--auth-nocache"}));
  // In a directory of the run's own, named by 128 random bits (hex); both go with the run.
  const fs::path runDir = fs::path(socket).parent_path();
  EXPECT_EQ(runDir.parent_path(), fs::path(h.pipeDir() + "/mgmt"));
  EXPECT_EQ(runDir.filename().string().size(), 32u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(runDir)));
  struct stat mgmt {};
  ASSERT_EQ(::stat((h.pipeDir() + "/mgmt").c_str(), &mgmt), 0);
  EXPECT_EQ(mgmt.st_mode & 07777, 0711u);
  EXPECT_EQ(mgmt.st_uid, 0u);
  // The next run gets another name.
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  ASSERT_EQ(client.readRun(), kThreeLines);
  ASSERT_EQ(client.endpoints().size(), 2u);
  EXPECT_NE(client.endpoints()[1], socket);
  EXPECT_EQ(ReadFile(h.file("seen.ovpn")), profile("lines"));
  struct stat st {};
  ASSERT_EQ(::stat(h.profileDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
}

TEST_F(ServiceProtocol, RequestLinesMaySeparateWithCrLfOrCrLfAndEndAtTheNul) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string cmd = h.commandLine(path);
  const std::vector<std::string> requests = {
      "connect\r" + cmd + "\r" + h.appDir() + "\0"s,
      "connect\n" + cmd + "\n" + h.appDir() + "\0"s,
      "connect\r\n" + cmd + "\r\n" + h.appDir() + "\0"s,
      "connect\r" + cmd + "\r" + h.appDir() + "\0\rconnect\r"s + cmd + "\r" + h.appDir(),
      "\xEF\xBB\xBF"
      "connect\r" +
          cmd + "\r" + h.appDir() + "\r\0"s,
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send(requests[i]));
    EXPECT_EQ(client.readRun(), kThreeLines) << "request " << i;
    EXPECT_EQ(startCount(h), static_cast<int>(i + 1)) << "request " << i;
  }
}

// Requests that start nothing and send nothing. Each is followed on the same connection by a
// good request, whose records must be the first to arrive.
TEST_F(ServiceProtocol, IgnoredAndAbandonedRequestsSendNothingAndStartNothing) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string cmd = h.commandLine(path);
  struct Case {
    const char* what;
    std::string request;
    const char* logged;  // what the service must log, or nullptr
  };
  const std::vector<Case> cases = {
      {"Connect in other case", "Connect\r" + cmd + "\r" + h.appDir() + "\0"s, "unknown request"},
      {"CONNECT", "CONNECT\r" + cmd + "\r" + h.appDir() + "\0"s, "unknown request"},
      {"two-line connect", "connect\r" + cmd + "\0"s,
       "abandoned: it lacks the command line or the working directory"},
      {"one-line connect", "connect\0"s, "abandoned: it lacks"},
      {"only a NUL", "\0"s, "empty request"},
      {"1 MiB of garbage", std::string(1 << 20, '\x9c'), "unknown request"},
      {"invalid UTF-8", "\xC3\x28\xFF\xFE\xFD\rconnect\0"s, "unknown request"},
      {"disconnect with nothing running", "disconnect\r\0"s, "ending 0 OpenVPN run(s)"},
  };
  for (const auto& c : cases) {
    const int before = startCount(h);
    const auto logBefore = h.log().size();
    PipeClient client(h.pipePath());
    // Let the 1 MiB message leave as one message.
    if (c.request.size() > 100000) {
      ASSERT_TRUE(client.setSendBuffer(4 << 20));
    }
    ASSERT_TRUE(client.send(c.request)) << c.what;
    ASSERT_TRUE(client.send(h.connectRequest(path))) << c.what;
    EXPECT_EQ(client.readRun(), kThreeLines) << c.what;
    EXPECT_EQ(startCount(h), before + 1) << c.what;
    if (c.logged) {
      EXPECT_NE(h.log().find(c.logged, logBefore), std::string::npos) << c.what << "\n" << h.log();
    }
  }
}

TEST_F(ServiceProtocol, EmptyMessageIsIgnored) {
  const std::string path = writeProfile("p.ovpn", "lines");
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(""));
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  EXPECT_EQ(client.readRun(), kThreeLines);
  EXPECT_EQ(startCount(h), 1);
}

TEST_F(ServiceProtocol, RefusedCommandLineGivesExactlyOneEndRecord) {
  const std::string path = writeProfile("p.ovpn", "lines");
  const std::string tail =
      "\" --management 127.0.0.1 11152 --management-hold --management-forget-disconnect";
  struct Case {
    const char* what;
    std::string commandLine;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {"another program", "/bin/sh --config \"" + path + tail, h.appDir()},
      {"the system's openvpn", "/usr/sbin/openvpn --config \"" + path + tail, h.appDir()},
      {"second program after ;", h.commandLine(path) + "; touch " + h.file("pwned"), h.appDir()},
      {"second program after &&", h.commandLine(path) + " && touch " + h.file("pwned"), h.appDir()},
      {"a quote in the path", h.commandLine(h.file("a\"b.ovpn")), h.appDir()},
      {"other working directory", h.commandLine(path), "/tmp"},
      {"relative profile path", h.commandLine("p.ovpn"), h.appDir()},
  };
  for (const auto& c : cases) {
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send("connect\r" + c.commandLine + "\r" + c.directory + "\0"s));
    const auto first = client.next();
    ASSERT_TRUE(first) << c.what;
    EXPECT_EQ(first->size(), protocol::kRecordSize) << c.what;
    EXPECT_EQ(RecordText(*first), "#END#") << c.what;
    // Still serving, and the refused request left nothing behind on this connection.
    ASSERT_TRUE(client.send(h.connectRequest(path)));
    EXPECT_EQ(client.readRun(), kThreeLines) << c.what;
  }
  // A newline in the path splits the request: the command line is cut short and refused.
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(h.file("new\nline.ovpn"))));
  EXPECT_EQ(RecordText(client.next().value_or("")), "#END#");
  EXPECT_EQ(startCount(h), static_cast<int>(cases.size()));
  EXPECT_FALSE(fs::exists(h.file("pwned")));
}

TEST_F(ServiceProtocol, BadProfilesStartNothingAndTheServiceKeepsServing) {
  const std::string good = profile("lines");
  const std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string content;  // written as the profile unless setup makes the path itself
    std::function<std::string(const std::string& path)> setup = nullptr;
  };
  const auto symlinkTo = [](std::string target) {
    return [target](const std::string& path) {
      fs::create_symlink(target, path);
      return path;
    };
  };
  const std::vector<Case> cases = {
      {"daemon", good + "daemon\n"},
      {"inline auth-user-pass", good + "<auth-user-pass>\nname\nsecret\n</auth-user-pass>\n"},
      {"--management", good + "--management 0.0.0.0 7000\n"},
      {"quoted management", good + "\"management\" 0.0.0.0 7000\n"},
      {"setenv opt management", good + "setenv opt management 0.0.0.0 7000\n"},
      {"setenv LD_PRELOAD", good + "setenv LD_PRELOAD /x.so\n"},
      {"</ca>X then management", good + "<ca>\n" + pem + "</ca>X\nmanagement 0.0.0.0 7000\n"},
      {"connection block", good + "<connection>\nremote 127.0.0.1\nup /bin/touch\n</connection>\n"},
      {"line of 300 bytes", good + "verb 3" + std::string(294, ' ') + "\n"},
      {"embedded NUL", good + "verb 3\0plugin /x.so\n"s},
      {"log file", good + "log /etc/passwd\n"},
      {"ca from a file", good + "ca /etc/ssl/certs/ca-certificates.crt\n"},
      {"management", good + "management 0.0.0.0 7000\n"},
      {"symbolic link", "", symlinkTo("/etc/hostname")},
      {"link to a good profile", "",
       [&](const std::string& path) {
         WriteFile(path + ".real", good);
         fs::create_symlink(path + ".real", path);
         return path;
       }},
      {"directory", "",
       [](const std::string& path) {
         fs::create_directory(path);
         return path;
       }},
      {"another user's file", good,
       [&](const std::string& path) {
         WriteFile(path, good);
         EXPECT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
         return path;
       }},
      {"/etc/shadow", "", [](const std::string&) { return std::string("/etc/shadow"); }},
      {"missing file", "", [](const std::string& path) { return path + ".missing"; }},
      {"FIFO", "",
       [](const std::string& path) {
         EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
         return path;
       }},
      {"too large", good + std::string(300 * 1024, '#') + "\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = h.file("bad" + std::to_string(++n) + ".ovpn");
    if (c.setup) {
      path = c.setup(path);
    } else {
      WriteFile(path, c.content);
    }
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send(h.connectRequest(path))) << c.what;
    const Texts run = client.readRun();
    ASSERT_EQ(run.size(), 3u) << c.what;
    EXPECT_TRUE(run[0].starts_with("tarnwicksvc: profile refused: ")) << c.what << ": " << run[0];
    EXPECT_TRUE(run[0].ends_with("\r")) << c.what;
    EXPECT_EQ(run[1], "#END#") << c.what;
    EXPECT_EQ(run[2], "#END#") << c.what;
  }
  EXPECT_EQ(startCount(h), 0);
  EXPECT_NE(h.log().find("refused the profile of uid 0"), std::string::npos);
  // No profile content reaches the log.
  EXPECT_EQ(h.log().find("/x.so"), std::string::npos);

  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("good.ovpn", "lines"))));
  EXPECT_EQ(client.readRun(), kThreeLines);
  EXPECT_EQ(startCount(h), 1);
}

TEST_F(ServiceProtocol, ProfileSwappedRightAfterTheRequestNeverReachesOpenVpn) {
  const std::string good = profile("lines");
  WriteFile(h.file("evil.ovpn"), profile("lines", "management 0.0.0.0 7000\n"));
  for (int i = 0; i < 5; ++i) {
    const std::string path = h.file("swap" + std::to_string(i) + ".ovpn");
    WriteFile(path, good);
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send(h.connectRequest(path)));
    // Swap in a link to a profile that the allow-list refuses.
    fs::create_symlink(h.file("evil.ovpn"), path + ".link");
    fs::rename(path + ".link", path);
    const Texts run = client.readRun();
    if (run == kThreeLines) {
      // Read before the swap: OpenVPN ran on the copy of what was checked.
      EXPECT_EQ(ReadFile(h.file("seen.ovpn")), good);
    } else {
      ASSERT_EQ(run.size(), 3u);
      EXPECT_TRUE(run[0].starts_with("tarnwicksvc: profile refused: the profile cannot be read"))
          << run[0];
    }
  }
  EXPECT_EQ(ReadFile(h.file("seen.ovpn")).find("management"), std::string::npos);
}

TEST_F(ServiceProtocol, ScriptHooksAreLeftOutOfTheCopyWithANoticeEach) {
  const std::string path = h.file("hooks.ovpn");
  WriteFile(path, profile("lines", "script-security 2\nup /bin/touch\nplugin /x.so\n"));
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  Texts expected = {"tarnwicksvc: line 5: ignored: script-security; the service runs no scripts\r",
                    "tarnwicksvc: line 6: ignored: up script; the service runs no scripts\r",
                    "tarnwicksvc: line 7: ignored: plugin; the service loads no plugins\r"};
  expected.insert(expected.end(), kThreeLines.begin(), kThreeLines.end());
  EXPECT_EQ(client.readRun(), expected);
  // OpenVPN's copy keeps the line numbers and nothing of the hooks.
  EXPECT_EQ(ReadFile(h.file("seen.ovpn")), profile("lines") + "\n\n\n");
}

// OpenVPN loads the service's up plugin as root, which is safe only while no profile can add a
// program or plugin of its own, or an environment that reaches either. Every such directive,
// however written, is absent from the copy OpenVPN reads or refuses the profile, the only
// plugin and hook options OpenVPN gets are the service's, and it may run no script.
TEST_F(ServiceProtocol, OpenVpnRunsNoProgramAndLoadsOnlyTheServicesPlugin) {
  const std::string hooks =
      "up /tmp/x.sh\ndown /tmp/x.sh\nroute-up /tmp/x.sh\nipchange /tmp/x.sh\n"
      "client-connect /tmp/x.sh\nlearn-address /tmp/x.sh\ntls-verify /tmp/x.sh\n"
      "auth-user-pass-verify /tmp/x.sh via-env\nplugin /x.so\nscript-security 3\n"
      "--up /tmp/y.sh\nsetenv opt up /tmp/z.sh\nup-restart\nsetenv-safe PATH /tmp\n";
  const std::string path = h.file("hooks.ovpn");
  WriteFile(path, profile("lines", hooks));
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(path)));
  const auto run = client.readRun();
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.back(), "#END#");

  std::istringstream copy(ReadFile(h.file("seen.ovpn")));
  int lines = 0;
  for (std::string line; std::getline(copy, line); ++lines) {
    if (lines < 4) continue;  // the stand-in's mode, client, dev, remote
    EXPECT_EQ(line, "") << "line " << lines + 1 << " reached OpenVPN";
  }
  EXPECT_EQ(lines, 4 + 14);

  std::vector<std::string> args;
  std::istringstream argText(ReadFile(h.file("args")));
  for (std::string arg; std::getline(argText, arg);) args.push_back(arg);
  const auto count = [&](const std::string& word) {
    return std::count(args.begin(), args.end(), word);
  };
  for (const char* option : {"--plugin", "--script-security", "--mark", "--up-restart"}) {
    EXPECT_EQ(count(option), 1) << option;
  }
  for (const char* option :
       {"--up", "--down", "--route-up", "--setenv", "--ipchange", "--client-connect",
        "--learn-address", "--tls-verify", "--auth-user-pass-verify"}) {
    EXPECT_EQ(count(option), 0) << option;
  }
  const auto plugin = std::find(args.begin(), args.end(), "--plugin");
  ASSERT_NE(plugin, args.end());
  ASSERT_GE(args.end() - plugin, 3);
  EXPECT_EQ(plugin[1], h.appDir() + "/tarnwick-up.so");
  EXPECT_TRUE(plugin[2].starts_with("\"") && plugin[2].ends_with(".up\"")) << plugin[2];
  const auto level = std::find(args.begin(), args.end(), "--script-security");
  ASSERT_NE(std::next(level), args.end());
  EXPECT_EQ(*std::next(level), "1");

  // What removal cannot make safe refuses the whole profile, and OpenVPN is not started.
  const int starts = startCount(h);
  for (const std::string refused :
       {"<connection>\nremote 127.0.0.1\nup /tmp/x.sh\n</connection>\n", "setenv PATH /tmp\n",
        "setenv LD_PRELOAD /tmp/x.so\n", "setenv LD_LIBRARY_PATH /tmp\n",
        "setenv opt setenv PATH /tmp\n"}) {
    WriteFile(path, profile("lines", refused));
    PipeClient other(h.pipePath());
    ASSERT_TRUE(other.send(h.connectRequest(path)));
    const auto answer = other.readRun();
    ASSERT_FALSE(answer.empty()) << refused;
    EXPECT_TRUE(answer[0].starts_with("tarnwicksvc: profile refused: ")) << refused << answer[0];
  }
  EXPECT_EQ(startCount(h), starts);
}

// An up plugin that others could change (or none at all) is never handed to OpenVPN: the run
// fails saying the protection could not be installed, and OpenVPN is not started.
TEST_F(ServiceProtocol, AnUpPluginOthersCouldChangeFailsTheRunBeforeOpenVpnStarts) {
  const std::string plugin = h.appDir() + "/tarnwick-up.so";
  for (const auto& [what, make] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"writable by all", [&] { ::chmod(plugin.c_str(), 0777); }},
           {"missing", [&] { fs::remove(plugin); }}}) {
    make();
    PipeClient client(h.pipePath());
    ASSERT_TRUE(client.send(h.connectRequest(writeProfile("p.ovpn", "lines"))));
    const auto run = client.readRun();
    ASSERT_EQ(run.size(), 3u) << what;
    EXPECT_TRUE(
        run[0].starts_with("tarnwicksvc: the leak protection could not be installed: " + plugin))
        << what << ": " << run[0];
    EXPECT_EQ(startCount(h), 0) << what;
  }
}

TEST_F(ServiceProtocol, DisconnectEndsTheRunAndBothEndRecordsFollowASecondChangesNothing) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("w.ovpn", "wait"))));
  const auto first = client.next();
  ASSERT_TRUE(first);
  const std::string text = RecordText(*first);
  ASSERT_TRUE(text.starts_with("pid ")) << text;
  const pid_t pid = std::stoi(text.substr(4));
  EXPECT_FALSE(processGone(pid));

  ASSERT_TRUE(client.send("disconnect\r\0"s));
  EXPECT_EQ(client.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(fs::is_empty(h.profileDir()));

  // A second disconnect finds nothing to end and sends nothing; the service goes on serving.
  ASSERT_TRUE(client.send("disconnect\r\0"s));
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("p.ovpn", "lines"))));
  EXPECT_EQ(client.readRun(), kThreeLines);
}

TEST_F(ServiceProtocol, OpenVpnThatIgnoresSigtermIsKilledAfterTheGracePeriod) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("s.ovpn", "stubborn"))));
  const std::string pidText = RecordText(client.next().value_or(""));
  ASSERT_TRUE(pidText.starts_with("pid ")) << pidText;
  const pid_t pid = std::stoi(pidText.substr(4));
  ASSERT_TRUE(client.send("disconnect\r\0"s));
  ASSERT_TRUE(client.send("disconnect\r\0"s));  // a repeat does not restart the grace period
  EXPECT_EQ(client.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(processGone(pid));
  EXPECT_NE(h.log().find("OpenVPN (pid " + std::to_string(pid) +
                         ") did not end within the grace period; killed"),
            std::string::npos)
      << h.log();
}

TEST_F(ServiceProtocol, RecordsAndDisconnectsStayWithTheUserWhoAskedForTheRun) {
  // A run of user "nobody", whose profile is theirs.
  const std::string path = h.file("nobody.ovpn");
  WriteFile(path, profile("gate"));
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
  auto asker = PipeClient::AsUser(h.pipePath(), kNobody, kNogroup);
  ASSERT_TRUE(asker.send(h.connectRequest(path)));
  ASSERT_EQ(RecordText(asker.next().value_or("")), "before\r");

  // One user's tunnel at a time: root's connect is refused while nobody's run is wanted.
  PipeClient refused(h.pipePath());
  ASSERT_TRUE(refused.send(h.connectRequest(writeProfile("r.ovpn", "wait"))));
  EXPECT_EQ(refused.readRun(),
            (Texts{"tarnwicksvc: Another user's VPN connection is active on this computer.\r",
                   "#END#", "#END#"}));

  // The asking connection goes (its process lives on); a root client and a new client of the
  // same user connect.
  asker.close();
  ASSERT_TRUE(h.waitForLog("closed"));
  PipeClient other(h.pipePath());
  auto again = PipeClient::AsUser(h.pipePath(), kNobody, kNogroup);
  ASSERT_TRUE(WaitFor([&] { return connectionsOf(h.log(), kNobody) == 2; }, 10s)) << h.log();
  WriteFile(h.file("go"), "");
  // The rest of nobody's run goes to nobody's new connection...
  EXPECT_EQ(again.readRun(), (Texts{"\nafter\r", "#END#", "#END#"}));
  // ...and none of it to root's: the first record there answers root's own refused request.
  ASSERT_TRUE(other.send("connect\r/bin/sh\r/\0"s));
  EXPECT_EQ(RecordText(other.next().value_or("")), "#END#");

  // A run of root's that only root may end: nobody's disconnect leaves it alone.
  PipeClient rootRun(h.pipePath());
  ASSERT_TRUE(rootRun.send(h.connectRequest(writeProfile("w.ovpn", "wait"))));
  const std::string pidText = RecordText(rootRun.next().value_or(""));
  ASSERT_TRUE(pidText.starts_with("pid ")) << pidText;
  const pid_t rootPid = std::stoi(pidText.substr(4));
  ASSERT_TRUE(again.send("disconnect\r\0"s));
  ASSERT_TRUE(h.waitForLog("disconnect request from uid 65534"));
  EXPECT_FALSE(processGone(rootPid));
  ASSERT_TRUE(rootRun.send("disconnect\r\0"s));
  EXPECT_EQ(rootRun.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(processGone(rootPid));
}

// Runs whose OpenVPN lingers after its output has ended (the "stages" stand-in), so that the
// client can go and come back between a run's two end records.
class ServiceRouting : public ServiceProtocol {
 protected:
  void SetUp() override { h.start({{"TARNWICK_STOP_GRACE_MS", "20000"}}); }

  void open(const std::string& gate) { WriteFile(h.file(gate), ""); }
  int logged(const std::string& text) const {
    const std::string log = h.log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // A connection the service has taken: an unknown request is answered by nothing but logged.
  PipeClient connectWithoutRun() {
    const int before = logged("unknown request");
    PipeClient client(h.pipePath());
    EXPECT_TRUE(client.send("hello\0"s));
    EXPECT_TRUE(WaitFor([&] { return logged("unknown request") > before; }, 10s));
    return client;
  }
  // Starts a run of the given mode on client; the OpenVPN pid its first record names.
  pid_t startRun(PipeClient& client, const std::string& mode) {
    EXPECT_TRUE(client.send(h.connectRequest(writeProfile(mode + ".ovpn", mode))));
    const std::string text = RecordText(client.next().value_or(""));
    EXPECT_TRUE(text.starts_with("pid ")) << text;
    return text.starts_with("pid ") ? std::stoi(text.substr(4)) : 0;
  }
  void closeAndWait(std::unique_ptr<PipeClient>& client) {
    const int before = logged(" closed");
    client.reset();
    EXPECT_TRUE(WaitFor([&] { return logged(" closed") > before; }, 10s));
  }
  void endLingeringRun(pid_t pid) {
    open("three");
    EXPECT_TRUE(WaitFor([&] { return processGone(pid); }, 10s));
    EXPECT_TRUE(h.waitForLog("OpenVPN (pid " + std::to_string(pid) + ") of "));
  }
};

// The client reads up to the first end record, closes, and connects again at once for the
// next run (a country change, a double click): the earlier run's second end record must not
// reach the new connection, where it would end the next run before it started.
TEST_F(ServiceRouting, SecondEndRecordOfARunNeverReachesTheNextRunsConnection) {
  auto first = std::make_unique<PipeClient>(h.pipePath());
  const pid_t lingering = startRun(*first, "stages");
  open("one");
  open("two");
  Texts texts;
  while (texts.empty() || texts.back() != "#END#") {
    const auto record = first->next();
    ASSERT_TRUE(record) << ::testing::PrintToString(texts);
    texts.push_back(RecordText(*record));
  }
  EXPECT_EQ(texts, (Texts{"\none\r", "\ntwo\r", "#END#"}));
  closeAndWait(first);

  PipeClient next(h.pipePath());
  startRun(next, "wait");
  endLingeringRun(lingering);
  const auto stray = next.next(1s);
  EXPECT_FALSE(stray) << "received " << RecordText(stray.value_or(""));
  ASSERT_TRUE(next.send("disconnect\r\0"s));
  EXPECT_EQ(next.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_FALSE(next.next(300ms));
}

// A run whose connection has gone sends its records to a connection of the same user without
// a run of its own, and to none that has one.
TEST_F(ServiceRouting, OnlyAConnectionWithoutARunTakesOverTheRecordsOfARunWhoseAskerWent) {
  auto asker = std::make_unique<PipeClient>(h.pipePath());
  const pid_t lingering = startRun(*asker, "stages");
  closeAndWait(asker);

  // A connection without a run takes over...
  PipeClient taker = connectWithoutRun();
  open("one");
  EXPECT_EQ(RecordText(taker.next().value_or("")), "\none\r");
  // ...until it asks for a run of its own; a later connection without a run takes over the
  // rest, both end records included.
  startRun(taker, "wait");
  PipeClient late = connectWithoutRun();
  open("two");
  endLingeringRun(lingering);
  EXPECT_EQ(late.readRun(), (Texts{"\ntwo\r", "#END#", "#END#"}));

  ASSERT_TRUE(taker.send("disconnect\r\0"s));
  EXPECT_EQ(taker.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_FALSE(taker.next(300ms));
}

// The client sends disconnect requests on its connection until its run's first end record; the
// last of them can reach the service after the client's next connection has asked for the next
// run. A disconnect ends only the runs of the connection that asks; one from a connection
// without a run still ends every run of its user.
TEST_F(ServiceProtocol, DisconnectFromAConnectionWithARunEndsOnlyThatConnectionsRuns) {
  PipeClient previous(h.pipePath());
  ASSERT_TRUE(previous.send(h.connectRequest(writeProfile("a.ovpn", "wait"))));
  const std::string first = RecordText(previous.next().value_or(""));
  ASSERT_TRUE(first.starts_with("pid ")) << first;
  PipeClient next(h.pipePath());
  ASSERT_TRUE(next.send(h.connectRequest(writeProfile("b.ovpn", "wait"))));
  const std::string second = RecordText(next.next().value_or(""));
  ASSERT_TRUE(second.starts_with("pid ")) << second;

  ASSERT_TRUE(previous.send("disconnect\r\0"s));
  EXPECT_EQ(previous.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(processGone(std::stoi(first.substr(4))));
  EXPECT_FALSE(next.next(300ms));
  EXPECT_FALSE(processGone(std::stoi(second.substr(4))));

  PipeClient runless(h.pipePath());
  ASSERT_TRUE(runless.send("disconnect\r\0"s));
  EXPECT_EQ(next.readRun(), (Texts{"#END#", "#END#"}));
  EXPECT_TRUE(processGone(std::stoi(second.substr(4))));
}

TEST_F(ServiceProtocol, StopSignalEndsOpenVpnGentlyBeforeTheServiceExits) {
  PipeClient client(h.pipePath());
  ASSERT_TRUE(client.send(h.connectRequest(writeProfile("t.ovpn", "trap"))));
  const std::string pidText = RecordText(client.next().value_or(""));
  ASSERT_TRUE(pidText.starts_with("pid ")) << pidText;
  const pid_t pid = std::stoi(pidText.substr(4));

  ASSERT_TRUE(h.process().signal(SIGTERM));
  // The stand-in saw SIGTERM (not SIGKILL) and its last words and both end records still
  // reached the client: the service ended it before going.
  EXPECT_EQ(client.readRun(), (Texts{"\ngot TERM\r", "#END#", "#END#"}));
  const int status = h.process().wait(30s);
  ASSERT_NE(status, -1) << h.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
  const std::string log = h.log();
  EXPECT_LT(log.find("has ended"), log.find("stopped")) << log;
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

TEST(ServiceStart, RemovesProfileCopiesLeftByAnEarlierRunAndLocksTheirDirectory) {
  ServiceHarness h(kStandIn);
  fs::create_directories(h.profileDir());
  ::chmod(h.profileDir().c_str(), 0755);
  WriteFile(h.profileDir() + "/profile-1-1.ovpn", "<key>\nsecret\n</key>\n", 0600);
  h.start();
  EXPECT_TRUE(fs::is_empty(h.profileDir()));
  struct stat st {};
  ASSERT_EQ(::stat(h.profileDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tarnwick::test

namespace tarnwick::test {
namespace {

// OpenVPN runs of an earlier instance (their profile copy lies in the profile directory) are
// ended at start-up; a process that only looks alike is left alone. The stand-ins are copies
// of sh named `openvpn`, so the sweep finds them by their executable's name.
TEST(ServiceStart, EndsOpenVpnLeftByAnEarlierInstanceAndNothingElse) {
  ServiceHarness h(kStandIn);
  fs::create_directories(h.file("old"));
  fs::copy_file("/bin/sh", h.file("old/openvpn"));
  ::chmod(h.file("old/openvpn").c_str(), 0755);
  const auto fake = [&](const std::string& config) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        h.file("old/openvpn"), "-c", "while :; do sleep 0.1; done", "--config", config});
  };
  auto leftover = fake(h.profileDir() + "/profile-1-1.ovpn");
  auto lookalike = fake(h.file("elsewhere/profile-1-1.ovpn"));
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile("/proc/" + std::to_string(leftover->pid()) + "/cmdline").find("--config") !=
               std::string::npos;
      },
      5s));
  h.start();
  EXPECT_TRUE(h.waitForLog("ending OpenVPN left by an earlier run, pid " +
                           std::to_string(leftover->pid())));
  EXPECT_NE(leftover->wait(10s), -1) << "the leftover still runs";
  EXPECT_TRUE(lookalike->running());
}

// The pipe directory holds the socket every user trusts; one that another user owns or may
// write to could have the socket replaced, so the service does not start from it.
TEST(ServiceStart, RefusesAPipeDirectoryThatOthersCouldChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> make;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"owned by nobody",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
         EXPECT_EQ(::chown(dir.c_str(), kNobody, kNogroup), 0);
       },
       "belongs to uid 65534"},
      {"writable by all",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       },
       "may be written by other users"},
      {"writable by its group",
       [](const std::string& dir) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0775);
       },
       "may be written by other users"},
      {"a link to a good directory",
       [](const std::string& dir) {
         fs::create_directory(dir + ".real");
         ::chmod((dir + ".real").c_str(), 0755);
         fs::create_directory_symlink(dir + ".real", dir);
       },
       "is not a directory"},
  };
  for (const auto& c : cases) {
    ServiceHarness h(kStandIn);
    c.make(h.pipeDir());
    ChildProcess service({h.appDir() + "/tarnwicksvc"},
                         {{"TARNWICK_PIPE_DIR", h.pipeDir()}, {"TARNWICK_LOG_STDERR", "1"}},
                         h.file("service.log"));
    const int status = service.wait(10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    EXPECT_NE(h.log().find("cannot serve: the pipe directory " + h.pipeDir()), std::string::npos)
        << c.what << ": " << h.log();
    EXPECT_NE(h.log().find(c.logged), std::string::npos) << c.what << ": " << h.log();
    EXPECT_FALSE(fs::exists(h.pipePath())) << c.what;
  }

  // A missing one is made root's with mode 0755, and the socket is 0666 from the start.
  ServiceHarness h(kStandIn);
  h.start();
  struct stat st {};
  ASSERT_EQ(::lstat(h.pipeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(h.pipePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace tarnwick::test
