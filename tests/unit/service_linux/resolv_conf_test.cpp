#include "service/linux/resolv_conf.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

namespace tarnwick::service::linux_system {
namespace {

PushedDns TunnelDns() {
  PushedDns dns;
  dns.servers = {"10.8.0.1", "fd00:8::1", "10.8.0.2", "10.8.0.3"};
  dns.search_domains = {"corp.example", "lab.example"};
  return dns;
}

const char* kOriginal = "nameserver 192.168.1.1\nsearch home.arpa\n";

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

mode_t ModeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  lstat(path.c_str(), &status);
  return status.st_ino;
}

class ResolvConfTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = dir.file("resolv.conf");
  std::string backup = dir.file("state/resolv.conf.backup");
  ResolvConf resolv{path, backup};
};

TEST(ResolvConfText, AtMostThreeServersThenSearch) {
  EXPECT_EQ(ResolvConfText(TunnelDns()),
            std::string(kResolvConfMarker) +
                "\nnameserver 10.8.0.1\nnameserver fd00:8::1\nnameserver 10.8.0.2\n"
                "search corp.example lab.example\n");
}

// The file is written where it is, never replaced: the sandbox makes it writable as a mount of
// its own, which a rename could not replace.
TEST_F(ResolvConfTest, FileIsWrittenInPlaceAndComesBack) {
  test::WriteFile(path, kOriginal, 0640);
  const ino_t inode = InodeOf(path);
  ASSERT_EQ(resolv.Apply(TunnelDns()), "");
  EXPECT_EQ(test::ReadFile(path), ResolvConfText(TunnelDns()));
  EXPECT_EQ(InodeOf(path), inode);
  // A reconnect with new settings keeps the first backup.
  PushedDns other;
  other.servers = {"10.9.0.1"};
  ASSERT_EQ(resolv.Apply(other), "");
  EXPECT_EQ(test::ReadFile(path), ResolvConfText(other));
  ASSERT_EQ(resolv.Restore(), "");
  EXPECT_EQ(test::ReadFile(path), kOriginal);
  EXPECT_EQ(InodeOf(path), inode);
  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(access(backup.c_str(), F_OK), -1);
  // Restoring again with no backup changes nothing.
  EXPECT_EQ(resolv.Restore(), "");
  EXPECT_EQ(test::ReadFile(path), kOriginal);
}

// A link (resolvconf's into /run) stays a link: its target is written and comes back.
TEST_F(ResolvConfTest, LinkStaysAndItsTargetIsWrittenAndComesBack) {
  const std::string target = dir.file("managed-resolv.conf");
  test::WriteFile(target, kOriginal);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(resolv.Apply(TunnelDns()), "");
  EXPECT_EQ(LinkTarget(path), target);
  EXPECT_EQ(test::ReadFile(target), ResolvConfText(TunnelDns()));
  ASSERT_EQ(resolv.Restore(), "");
  EXPECT_EQ(LinkTarget(path), target);
  EXPECT_EQ(test::ReadFile(target), kOriginal);
}

// A system without resolv.conf gets one every user can read, whatever the service's umask;
// the C library reads an empty file as it reads none.
TEST_F(ResolvConfTest, MissingFileIsMadeReadableAndComesBackEmpty) {
  const mode_t before = umask(077);
  const std::string applied = resolv.Apply(TunnelDns());
  umask(before);
  ASSERT_EQ(applied, "");
  EXPECT_EQ(test::ReadFile(path), ResolvConfText(TunnelDns()));
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_EQ(resolv.Restore(), "");
  EXPECT_EQ(test::ReadFile(path), "");
}

TEST_F(ResolvConfTest, NoPushedServersChangesNothing) {
  test::WriteFile(path, kOriginal);
  PushedDns domains_only;
  domains_only.search_domains = {"corp.example"};
  ASSERT_EQ(resolv.Apply(domains_only), "");
  EXPECT_EQ(test::ReadFile(path), kOriginal);
  EXPECT_EQ(access(backup.c_str(), F_OK), -1);
}

// A service that crashed while connected left its file and the backup; the next start's
// restore brings the original back. If the network's own manager wrote a newer file
// meanwhile, that one stays.
TEST_F(ResolvConfTest, RestoreAtStartAfterACrash) {
  test::WriteFile(path, kOriginal);
  ASSERT_EQ(ResolvConf(path, backup).Apply(TunnelDns()), "");
  ASSERT_EQ(ResolvConf(path, backup).Restore(), "");
  EXPECT_EQ(test::ReadFile(path), kOriginal);

  ASSERT_EQ(ResolvConf(path, backup).Apply(TunnelDns()), "");
  const char* newer = "nameserver 192.168.7.1\n";
  test::WriteFile(path, newer);
  ASSERT_EQ(ResolvConf(path, backup).Restore(), "");
  EXPECT_EQ(test::ReadFile(path), newer);
  EXPECT_EQ(access(backup.c_str(), F_OK), -1);
}

TEST_F(ResolvConfTest, RecognisesSystemdResolved) {
  struct Case {
    const char* what;
    const char* link;
    const char* content;
    bool resolved;
  };
  const Case cases[] = {
      {"stub link", "../run/systemd/resolve/stub-resolv.conf", nullptr, true},
      {"uplink list link", "/run/systemd/resolve/resolv.conf", nullptr, true},
      {"resolvconf link", "/run/resolvconf/resolv.conf", nullptr, false},
      {"stub in a file", nullptr, "# managed\nnameserver 127.0.0.53\noptions edns0\n", true},
      {"router in a file", nullptr, kOriginal, false},
      {"stub and router", nullptr, "nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    if (c.link) {
      ASSERT_EQ(symlink(c.link, path.c_str()), 0);
    } else {
      test::WriteFile(path, c.content);
    }
    EXPECT_EQ(ResolvedManagesResolvConf(path), c.resolved);
  }
}

// The real /etc/resolv.conf path, in a private mount namespace laid out as the service's
// sandbox lays it out: /etc read-only but for resolv.conf itself (a bind mount of the file), or
// resolv.conf a link into a directory that is writable (/run/resolvconf), and the state
// directory writable. /etc and the state directory are empty file systems of the test's own:
// the host's files are never touched. Returns what failed, or "" when all held.
std::string RoundTripInSandboxedEtc(bool link) {
  if (unshare(CLONE_NEWNS) != 0) return "unshare";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make private";
  if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return "mount /etc";
  mkdir("/var/lib/tarnwick", 0700);
  if (mount("tmpfs", "/var/lib/tarnwick", "tmpfs", 0, "mode=0700") != 0) return "mount state";
  const std::string file = link ? "/etc/resolvconf/resolv.conf" : "/etc/resolv.conf";
  if (link) {
    mkdir("/etc/resolvconf", 0755);
    if (mount("tmpfs", "/etc/resolvconf", "tmpfs", 0, "mode=0755") != 0) return "mount run";
    if (symlink("resolvconf/resolv.conf", "/etc/resolv.conf") != 0) return "symlink";
  }
  test::WriteFile(file, kOriginal);
  if (!link && mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind";
  if (mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return "read-only /etc";
  }
  if (mkdir("/etc/cron.d", 0755) == 0 || errno != EROFS) return "/etc still writable";
  ResolvConf resolv;
  if (std::string error = resolv.Apply(TunnelDns()); !error.empty()) return "apply: " + error;
  if (test::ReadFile("/etc/resolv.conf") != ResolvConfText(TunnelDns())) return "content";
  if (link && LinkTarget("/etc/resolv.conf") != "resolvconf/resolv.conf") return "link replaced";
  // A fresh object, as a service starting after a crash would make.
  if (std::string error = ResolvConf().Restore(); !error.empty()) return "restore: " + error;
  if (test::ReadFile(file) != kOriginal) return "not restored";
  if (access("/var/lib/tarnwick/resolv.conf.backup", F_OK) == 0) return "backup left";
  return {};
}

TEST(ResolvConfSystem, EtcResolvConfRoundTripInTheServiceSandbox) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string before = test::ReadFile("/etc/resolv.conf");
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link into a writable directory" : "file writable alone");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      std::string failure = RoundTripInSandboxedEtc(link);
      (void)!write(pipe_fds[1], failure.data(), failure.size());
      _exit(failure.empty() ? 0 : 1);
    }
    close(pipe_fds[1]);
    char buffer[256];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "failed at: " << std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  EXPECT_EQ(test::ReadFile("/etc/resolv.conf"), before);
}

}  // namespace
}  // namespace tarnwick::service::linux_system
