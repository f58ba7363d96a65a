// The service against an unprivileged local user who means harm: the real tarnwicksvc with a
// scripted stand-in `openvpn`, attacked by uid "nobody" (and a second unprivileged uid) from
// forked children that drop root before they connect.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/service/service_harness.h"

namespace tarnwick::test {
namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// A second unprivileged local user. It needs an account: OpenVPN's management socket is
// given to its owner by user name.
constexpr uid_t kOtherUser = 1;  // daemon

// How much the service may grow while it is attacked. Without the bounds it grew by 512 MiB
// within seconds in each case; with them it holds about 1 MiB of records per connection, a
// quarter MiB of unhandled requests per connection, and at most 8 connections per user.
constexpr long kMaxGrowthKiB = 48 * 1024;

const char* const kStandIn = R"(#!/bin/sh
# Stand-in for OpenVPN: prints what the profile's "# standin:" comment says.
mode=$(sed -n 's/^# standin: //p' "$2")
case "$mode" in
  lines) printf 'one\r\ntwo\r\nthree\r\n' ;;
  wait) printf 'pid %s\r\n' "$$"; exec sleep 600 ;;
  chatty) printf 'pid %s\r\n' "$$"; exec yes 'a chatty line of OpenVPN output' ;;
  *) printf 'unknown mode\r\n' ;;
esac
)";

const Texts kThreeLines = {"one\r", "\ntwo\r", "\nthree\r", "#END#", "#END#"};

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A local group that "nobody" is not in; the service is told that it is the allowed group, and
// the test's children join it, as a user does once an administrator has added them.
struct AllowedGroup {
  std::string name = "users";
  gid_t gid = 100;
  AllowedGroup() {
    if (const group* g = ::getgrnam(name.c_str())) gid = g->gr_gid;
  }
};

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const Texts kAnotherUsersTunnel = {
    "tarnwicksvc: Another user's VPN connection is active on this computer.\r", "#END#", "#END#"};

class ServiceHostile : public ::testing::Test {
 protected:
  // How long a connection may stay without a request; long enough here that none of a test's
  // own connections meets it.
  virtual std::string idleLimitMs() const { return "30000"; }

  void SetUp() override {
    // ASan keeps freed memory for a while; a small quarantine keeps RSS about what is in use.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    h.start({{"TARNWICK_ALLOWED_GROUP", allowed.name},
             {"TARNWICK_IDLE_LIMIT_MS", idleLimitMs()},
             {"TARNWICK_STOP_GRACE_MS", "300"},
             {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1"}});
  }

  // A profile of the given mode owned by uid.
  std::string profileOf(uid_t uid, const std::string& mode) {
    const std::string path = h.file(mode + "-" + std::to_string(uid) + ".ovpn");
    WriteFile(path, "# standin: " + mode + "\nclient\ndev tun\nremote 127.0.0.1 1194\n", 0600);
    EXPECT_EQ(::chown(path.c_str(), uid, kNogroup), 0);
    return path;
  }
  PipeClient member(uid_t uid) {
    return PipeClient::AsUser(h.pipePath(), uid, kNogroup, {allowed.gid});
  }
  // Other users are still answered at once while the attack goes on: a whole run, or, while a
  // run of nobody's is wanted, the refusal (one user's tunnel at a time).
  void expectOthersAnswered(const Texts& answer) {
    auto other = member(kOtherUser);
    ASSERT_TRUE(other.send(h.connectRequest(profileOf(kOtherUser, "lines"))));
    EXPECT_EQ(other.readRun(), answer);
    PipeClient root(h.pipePath());
    ASSERT_TRUE(root.send(h.connectRequest(profileOf(0, "lines"))));
    EXPECT_EQ(root.readRun(), answer);
  }
  long growthKiB() { return residentKiB(h.process().pid()) - baselineKiB; }
  void noteBaseline() { baselineKiB = residentKiB(h.process().pid()); }

  AllowedGroup allowed;
  ServiceHarness h{kStandIn};
  long baselineKiB = 0;
};

TEST_F(ServiceHostile, OnlyRootLocalSessionsAndTheAllowedGroupAreServed) {
  // "nobody" has no session (its connecting process is a background child) and is not in the
  // group: one record says why, and the connection ends.
  auto stranger = PipeClient::AsUser(h.pipePath(), kNobody, kNogroup);
  stranger.send(h.connectRequest(profileOf(kNobody, "lines")));
  const std::string text = RecordText(stranger.next().value_or(""));
  EXPECT_EQ(text,
            "tarnwicksvc: this user is not allowed to use the Tarnwick service; ask an "
            "administrator to add you to the group " +
                allowed.name + "\r");
  EXPECT_TRUE(stranger.ended());
  EXPECT_TRUE(h.waitForLog("from uid 65534 pid"));
  EXPECT_TRUE(
      h.waitForLog("refused: the user is not root, has no active local session and is "
                   "not in the group " +
                   allowed.name));
  EXPECT_EQ(h.log().find("started OpenVPN"), std::string::npos) << h.log();

  // The same user once in the group is served.
  auto joined = member(kNobody);
  ASSERT_TRUE(joined.send(h.connectRequest(profileOf(kNobody, "lines"))));
  EXPECT_EQ(joined.readRun(), kThreeLines);
  // Root always is.
  PipeClient root(h.pipePath());
  ASSERT_TRUE(root.send(h.connectRequest(profileOf(0, "lines"))));
  EXPECT_EQ(root.readRun(), kThreeLines);
}

TEST_F(ServiceHostile, OneActiveRunPerUserRootExcepted) {
  auto first = member(kNobody);
  ASSERT_TRUE(first.send(h.connectRequest(profileOf(kNobody, "wait"))));
  ASSERT_TRUE(RecordText(first.next().value_or("")).starts_with("pid "));

  auto second = member(kNobody);
  ASSERT_TRUE(second.send(h.connectRequest(profileOf(kNobody, "lines"))));
  EXPECT_EQ(second.readRun(),
            (Texts{"tarnwicksvc: another connection of this user has a VPN connection in "
                   "progress; disconnect it first\r",
                   "#END#", "#END#"}));
  expectOthersAnswered(kAnotherUsersTunnel);

  // Once the run has ended, the user may start the next.
  ASSERT_TRUE(first.send("disconnect\r\0"s));
  EXPECT_EQ(first.readRun(), (Texts{"#END#", "#END#"}));
  auto third = member(kNobody);
  ASSERT_TRUE(third.send(h.connectRequest(profileOf(kNobody, "lines"))));
  EXPECT_EQ(third.readRun(), kThreeLines);
  // Root may have runs of its own beside each other.
  PipeClient rootWait(h.pipePath());
  ASSERT_TRUE(rootWait.send(h.connectRequest(profileOf(0, "wait"))));
  ASSERT_TRUE(RecordText(rootWait.next().value_or("")).starts_with("pid "));
  PipeClient root(h.pipePath());
  ASSERT_TRUE(root.send(h.connectRequest(profileOf(0, "lines"))));
  EXPECT_EQ(root.readRun(), kThreeLines);
  ASSERT_TRUE(rootWait.send("disconnect\r\0"s));
  EXPECT_EQ(rootWait.readRun(), (Texts{"#END#", "#END#"}));
}

TEST_F(ServiceHostile, TwoHundredConnectionsOfOneUserKeepEightAndNobodyElseWaits) {
  noteBaseline();
  std::vector<PipeClient> held;
  for (int i = 0; i < 200; ++i) held.push_back(member(kNobody));
  // Those over the cap are closed at once, unserved.
  EXPECT_TRUE(WaitFor(
      [&] { return countOf(h.log(), "closed: that user has too many connections") == 192; }, 20s))
      << countOf(h.log(), "closed: that user has too many connections");
  int open = 0;
  for (auto& c : held) open += c.ended(20ms) ? 0 : 1;
  EXPECT_EQ(open, 8);
  expectOthersAnswered(kThreeLines);
  const long grown = growthKiB();
  RecordProperty("rss_growth_kib_200_connections", std::to_string(grown));
  EXPECT_LT(grown, kMaxGrowthKiB);
}

class ServiceIdle : public ServiceHostile {
 protected:
  std::string idleLimitMs() const override { return "1000"; }
};

// Connections that never ask for anything end after the idle limit; one that asked stays.
TEST_F(ServiceIdle, ConnectionsThatNeverAskEndAfterTheIdleLimit) {
  std::vector<PipeClient> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(member(kNobody));
  for (auto& c : idle) EXPECT_TRUE(c.ended(5s));
  EXPECT_TRUE(h.waitForLog("Connection timed out"));
  auto asking = member(kNobody);
  ASSERT_TRUE(asking.send("hello\0"s));
  EXPECT_FALSE(asking.ended(2500ms));
  // The places are free again.
  expectOthersAnswered(kThreeLines);
  auto again = member(kNobody);
  ASSERT_TRUE(again.send(h.connectRequest(profileOf(kNobody, "lines"))));
  EXPECT_EQ(again.readRun(), kThreeLines);
}

TEST_F(ServiceHostile, AClientThatNeverReadsIsDroppedAndItsRunGoesToTheOwnersNextConnection) {
  noteBaseline();
  auto silent = member(kNobody);
  ASSERT_TRUE(silent.send(h.connectRequest(profileOf(kNobody, "chatty"))));
  // The stand-in writes as fast as it can; the client reads nothing.
  long peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, growthKiB());
  }
  RecordProperty("rss_growth_kib_never_reads", std::to_string(peak));
  EXPECT_LT(peak, kMaxGrowthKiB);
  EXPECT_TRUE(h.waitForLog("No buffer space available")) << h.log();
  EXPECT_TRUE(silent.ended());
  expectOthersAnswered(kAnotherUsersTunnel);

  // The run goes on: its records reach the owner's next connection without a run, from its
  // first moment (it need not ask for anything; under this flood it may be dropped before it
  // could, its records already waiting for it).
  auto next = member(kNobody);
  bool chatty = false;
  for (int i = 0; i < 50 && !chatty; ++i) {
    chatty = RecordText(next.next().value_or("")).find("a chatty line") != std::string::npos;
  }
  EXPECT_TRUE(chatty) << h.log();
  // Root's disconnect ends the run. Not the owner's: each connection of the owner gets the
  // run's flood as it opens and, read more slowly than the stand-in writes, is dropped like
  // the first, a request not yet read with it.
  next.close();
  PipeClient root(h.pipePath());
  ASSERT_TRUE(root.send("disconnect\r\0"s));
  EXPECT_TRUE(h.waitForLog("has ended")) << h.log();
}

TEST_F(ServiceHostile, ARequestFloodStaysInTheFloodersSocket) {
  noteBaseline();
  auto flooder = member(kNobody);
  ASSERT_TRUE(flooder.setSendBuffer(4 << 20));
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  // Large unknown requests, as fast as the socket takes them.
  const std::string junk = "x" + std::string(60 * 1024, 'j');
  std::thread flood([&] {
    while (!stop) {
      if (flooder.send(junk)) ++sent;
    }
  });
  long peak = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, growthKiB());
  }
  expectOthersAnswered(kThreeLines);
  stop = true;
  flood.join();
  RecordProperty("rss_growth_kib_flood", std::to_string(peak));
  RecordProperty("flood_requests_sent", std::to_string(sent.load()));
  EXPECT_GT(sent.load(), 100);
  EXPECT_LT(peak, kMaxGrowthKiB);
}

TEST_F(ServiceHostile, RequestTextReachesTheLogEscapedAndCut) {
  PipeClient root(h.pipePath());
  const std::string forged = "x\x1b[31mforged\nentry\x7f";
  ASSERT_TRUE(root.send(forged + std::string(1000, 'z') + "\0tail"s));
  ASSERT_TRUE(h.waitForLog("unknown request"));
  const std::string log = h.log();
  EXPECT_NE(log.find("x\\x1b[31mforged\\x0aentry\\x7f"), std::string::npos) << log;
  EXPECT_EQ(log.find("forged\nentry"), std::string::npos);
  // 256 bytes of the request are kept.
  const std::size_t zs = 256 - forged.size();
  EXPECT_NE(
      log.find(std::string(zs, 'z') + "... (" + std::to_string(1000 - zs + 5) + " more bytes)"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(std::string(300, 'z')), std::string::npos);
}

// Paths that exist and paths that do not, in a directory only root may enter, read the same
// to a user who asks for them.
TEST_F(ServiceHostile, RefusedPathsTellNothingAboutWhatTheUserCannotSee) {
  const std::string secret = h.file("secret");
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  WriteFile(secret + "/exists.ovpn", "client\n", 0600);
  ASSERT_EQ(::chown((secret + "/exists.ovpn").c_str(), kNobody, kNogroup), 0);
  WriteFile(secret + "/roots.ovpn", "client\n", 0600);
  ASSERT_EQ(::mkdir((secret + "/dir.ovpn").c_str(), 0700), 0);
  std::vector<Texts> answers;
  for (const char* name : {"exists.ovpn", "roots.ovpn", "dir.ovpn", "missing.ovpn"}) {
    auto asker = member(kNobody);
    ASSERT_TRUE(asker.send(h.connectRequest(secret + "/" + name)));
    answers.push_back(asker.readRun());
  }
  // Also outside it: a file of root's the user may read, and a link.
  const std::string link = h.file("link.ovpn");
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  for (const std::string& path : {std::string("/etc/hostname"), link}) {
    auto asker = member(kNobody);
    ASSERT_TRUE(asker.send(h.connectRequest(path)));
    answers.push_back(asker.readRun());
  }
  ASSERT_EQ(answers[0].size(), 3u);
  EXPECT_TRUE(answers[0][0].starts_with("tarnwicksvc: profile refused: the profile cannot be read"))
      << answers[0][0];
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
}

}  // namespace
}  // namespace tarnwick::test
