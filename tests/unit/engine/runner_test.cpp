// The runner's side of the service exchange, against a stand-in service that can produce on
// demand what the real one cannot: exact bytes, a silent service, a peer of another user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/engine/openvpn_facade.h"
#include "client/engine/openvpn_runner.h"
#include "client/engine/ovpn_profile.h"
#include "platform/event_loop.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "tests/support/recording_log.h"
#include "tests/support/test_support.h"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;
using S = TOpenVPNState;
using P = TOVPNProgressStatus;

// The stop request as the test's service receives it: the word, CR and a closing NUL as one
// message. StopRequests counts only exact matches of these bytes.
const std::string kStop = std::string("disconnect\r") + '\0';

// Pads with NULs up to kRecordSize, the fixed size of each record the service sends. A longer text
// is cut to exactly kRecordSize bytes and is left without a closing NUL.
std::string Record(const std::string& text) {
  std::string r = text;
  r.resize(protocol::kRecordSize, '\0');
  return r;
}

// Listens where the runner looks for the service; everything non-blocking, driven from the
// test's main thread while it serves the loop.
class StandInService {
 public:
  // Binds a sequenced-packet socket at the service's name, inside the folder the runner is pointed
  // at through kPipeDirVariable. Each message keeps its boundaries, so one send is one record.
  // Every socket is non-blocking, so looking at it between loop turns never stalls the test.
  explicit StandInService(const std::string& dir) {
    path_ = dir + "/" + std::string(protocol::kPipeName);
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
  }
  ~StandInService() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  // Accepts at most one connection. Once conn_ is set, later calls return true without accepting,
  // so a second runner in the same folder would stay queued and never be read.
  bool TryAccept() {
    if (conn_ >= 0) return true;
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn_ >= 0) ++accepted_;
    return conn_ >= 0;
  }
  // Counts the connections accepted so far, taking one that is waiting before it counts.
  int Accepted() {
    TryAccept(), TryAccept();
    return accepted_;
  }
  // Takes every waiting message; true when the peer has closed.
  bool Drain() {
    // On a seqpacket socket recv returns 0 both for an empty message and when the peer has closed,
    // so a zero read is judged by poll. HUP or RDHUP marks the close; otherwise the empty message
    // is skipped and reading goes on. A negative recv means nothing is waiting and ends the loop.
    // Empty messages are never stored.
    if (!TryAccept()) return false;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n > 0) {
        messages_.emplace_back(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        pollfd p{conn_, POLLIN | POLLRDHUP, 0};
        ::poll(&p, 1, 0);
        if (p.revents & (POLLHUP | POLLRDHUP)) closed_ = true;
        if (!closed_) continue;  // an empty message
      }
      return closed_;
    }
  }
  // Send pads text into a record; SendRaw sends bytes unchanged as one message and expects all of
  // them to be taken.
  void Send(const std::string& text) { SendRaw(Record(text)); }
  void SendRaw(const std::string& m) {
    EXPECT_EQ(::send(conn_, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
  }
  const std::vector<std::string>& Messages() {
    Drain();
    return messages_;
  }
  // Messages() drains first, so the count includes every stop request that has arrived since the
  // last look.
  std::size_t StopRequests() {
    std::size_t n = 0;
    for (const auto& m : Messages()) n += m == kStop;
    return n;
  }
  bool Closed() {
    Drain();
    return closed_;
  }

 private:
  std::string path_;
  int listen_ = -1;
  int conn_ = -1;
  int accepted_ = 0;
  bool closed_ = false;
  std::vector<std::string> messages_;
};

using test::RecordingLog;

class RunnerTest : public testing::Test {
 protected:
  // Points the runner at this test's own temporary folder and writes a minimal profile whose
  // remote line lets OvpnProfile open it. A StandInService built on dir_ therefore sits exactly
  // where the runner connects.
  void SetUp() override {
    ::setenv(protocol::kPipeDirVariable, dir_.path().c_str(), 1);
    test::WriteFile(profilePath_, "client\nremote 127.0.0.1 1194\n");
    conf_ = std::make_unique<OvpnProfile>(profilePath_);
  }
  // Without unsetenv a later test would be pointed at a folder that no longer exists.
  void TearDown() override { ::unsetenv(protocol::kPipeDirVariable); }

  // The folder goes into the request sent to the service; an empty one makes Start refuse.
  std::unique_ptr<OpenVpnRunner> NewRunner(const std::string& bin = "/opt/tarnwick") {
    auto r = std::make_unique<OpenVpnRunner>(loop_, &log_);
    r->SetBinFilePath(bin);
    r->SetOnStateChange([this](S s) { events_.push_back(s); });
    return r;
  }
  // Serves the loop until done; done may also depend on the stand-in, which the loop does not
  // watch, so it is looked at between short turns too.
  bool Serve(const std::function<bool()>& done, std::chrono::milliseconds t = 10s) {
    // processUntil returns after at most 5 ms, so WaitFor checks done again between turns until t
    // runs out. This also catches state that only reading the service's socket can change.
    return test::WaitFor([&] { return loop_.processUntil(done, 5ms); }, t);
  }

  test::TempDir dir_;
  // Declared after dir_, so by member order it is initialised from a folder that already exists.
  std::string profilePath_ = dir_.file("523.ovpn");
  std::unique_ptr<OvpnProfile> conf_;
  platform::EventLoop loop_;
  RecordingLog log_;
  std::vector<S> events_;
};

// A 300-character folder name after "/opt/" makes the request more than 256 bytes long, and the
// exact comparison below fails unless it arrives as one whole message.
TEST_F(RunnerTest, ExchangeSendsTheWholeRequestAndHandsOverEachRecord) {
  StandInService service(dir_.path());
  // A program folder long enough that the request is far beyond 256 bytes.
  const std::string bin = "/opt/" + std::string(300, 'd');
  auto runner = NewRunner(bin);
  runner->Start(conf_.get());
  EXPECT_EQ(runner->State(), S::opsStarting);
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  // Expected request: "connect", CR, the openvpn command line with the profile path in quotes and
  // the management options, CR, the program folder, and a closing NUL.
  const std::string expected = "connect\r" + bin + "/openvpn --config \"" + profilePath_ +
                               "\" --management 127.0.0.1 11152 --management-hold "
                               "--management-forget-disconnect\r" +
                               bin + '\0';
  EXPECT_EQ(service.Messages().front(), expected);

  // Three records waiting at once still arrive one per read, whole and in order.
  service.Send("first\r");
  // The runner logs each line without the leading LF and trailing CR the relay gave it, as the
  // expected log shows.
  service.Send("\nsecond\r");
  service.Send("#END#");
  // The end record ends the worker. Thread() is false once the runner has let it go, and
  // opsStopped is the only state event of the whole run.
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  // Each line without the line ends the relay gave it: shown once in the log window.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Thread started.", "first", "second", "#END#",
                                                  " OpenVPN Thread exit"}));
  EXPECT_EQ(events_, std::vector<S>{S::opsStopped});
  EXPECT_TRUE(Serve([&] { return service.Closed(); }));
  // After the end record the runner closes its connection, and since nothing stopped the run no
  // stop request was sent.
  EXPECT_EQ(service.Messages().size(), 1u) << "no stop request in a run that was not stopped";
}

// A line the interpreter judges fatal stops the run during its handling, and the worker sends the
// stop request right after that line. Each later line is followed by one more request, including
// the management disconnect that raises opsManageDisconnected. No request follows "#END#".
TEST_F(RunnerTest, StopSurvivesTheManagementLineAndRepeatsAfterEveryLine) {
  StandInService service(dir_.path());
  auto runner = NewRunner();
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  // The interpreter stops the run inside the line's handling: the thread asks right after it.
  service.Send("Exiting due to fatal error\r");
  ASSERT_TRUE(Serve([&] { return service.StopRequests() == 1; }));
  // OpenVPN reports the closed management connection: the stop must survive it.
  service.Send("\nMANAGEMENT: Client disconnected\r");
  ASSERT_TRUE(Serve([&] { return service.StopRequests() == 2; }));
  service.Send("\nSIGTERM[hard,] received, process exiting\r");
  ASSERT_TRUE(Serve([&] { return service.StopRequests() == 3; }));
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  EXPECT_TRUE(Serve([&] { return service.Closed(); }));
  EXPECT_EQ(events_,
            (std::vector<S>{S::opsError, S::opsStopping, S::opsManageDisconnected, S::opsStopped}));
  EXPECT_EQ(service.StopRequests(), 3u) << "none after the end record";
}

TEST_F(RunnerTest, StopOutsideALineAsksTheServiceAtOnce) {
  StandInService service(dir_.path());
  auto runner = NewRunner();
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.Send("a line\r");
  ASSERT_TRUE(Serve([&] { return log_.lines.size() == 2; }));
  // The second Stop adds no state event: the events show one opsStopping.
  runner->Stop();
  runner->Stop();
  // No further line comes, yet the service is asked.
  ASSERT_TRUE(Serve([&] { return service.StopRequests() >= 1; }));
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  EXPECT_EQ(events_, (std::vector<S>{S::opsStopping, S::opsStopped}));
}

// The client ends no process: another program's OpenVPN outlives every start, and a second
// start while the first is starting does nothing.
TEST_F(RunnerTest, StartsLeaveAnotherProgramsOpenVpnAlone) {
  // A process from test::ForeignOpenVpnCommand is running in the test folder; it must still be
  // running after both Starts.
  test::ChildProcess foreign(test::ForeignOpenVpnCommand(dir_.path()));
  StandInService service(dir_.path());
  auto runner = NewRunner();
  runner->Start(conf_.get());
  // A Start while the run is starting returns quietly and does not connect again, as Accepted() ==
  // 1 shows. A Start while the run is stopping throws instead, as StartRefusals shows.
  runner->Start(conf_.get());
  EXPECT_TRUE(foreign.running());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  EXPECT_EQ(service.Accepted(), 1);
}

// Each refusal throws before the runner changes: no profile, an empty program folder, or a Start
// while a stopping run still holds its thread. Each refused runner stays opsStopped, and the first
// one can still start properly afterwards.
TEST_F(RunnerTest, StartRefusals) {
  StandInService service(dir_.path());
  auto runner = NewRunner();
  try {
    runner->Start(nullptr);
    ADD_FAILURE() << "started without a profile";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "must has OPENVPNCONFIG");
  }
  EXPECT_EQ(runner->State(), S::opsStopped) << "a refused start leaves the runner as it was";

  auto noBin = NewRunner("");
  try {
    noBin->Start(conf_.get());
    ADD_FAILURE() << "started without a program folder";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error openvpn.exe file not found");
  }
  EXPECT_EQ(noBin->State(), S::opsStopped);

  // A run that is stopping still has its thread.
  auto busy = NewRunner();
  busy->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  busy->Stop();
  try {
    busy->Start(conf_.get());
    ADD_FAILURE() << "second thread started";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenVPN Thread already started");
  }
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !busy->Thread(); }));
  EXPECT_EQ(busy->State(), S::opsStopped);

  // After a refusal a valid start runs: its worker sends the request.
  test::TempDir next;
  ::setenv(protocol::kPipeDirVariable, next.path().c_str(), 1);
  // A fresh folder and service are needed because the first StandInService keeps its one accepted
  // connection and never accepts another.
  StandInService nextService(next.path());
  runner->Start(conf_.get());
  EXPECT_TRUE(runner->Thread());
  ASSERT_TRUE(Serve([&] { return nextService.Messages().size() == 1; }));
  EXPECT_EQ(nextService.Messages().front().rfind("connect\r", 0), 0u);
}

// Nothing is bound at the service's path, so the connect fails. The run ends stopped, and between
// the thread's start and exit lines the log holds the path with the system's error text.
TEST_F(RunnerTest, NoServiceEndsTheRunStoppedSayingSo) {
  auto runner = NewRunner();
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  EXPECT_EQ(events_, std::vector<S>{S::opsStopped});
  const std::string path = dir_.path() + "/" + std::string(protocol::kPipeName);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"Thread started.",
                                                  "cannot connect to the service at " + path +
                                                      ": No such file or directory",
                                                  " OpenVPN Thread exit"}));
}

TEST_F(RunnerTest, FailedSendEndsTheRunWithItsReason) {
  StandInService service(dir_.path());
  // A request larger than a socket's send buffer cannot go out as one message.
  auto runner = NewRunner("/opt/" + std::string(600000, 'd'));
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  EXPECT_EQ(events_, std::vector<S>{S::opsStopped});
  ASSERT_EQ(log_.lines.size(), 3u);
  EXPECT_EQ(log_.lines[1], "cannot send the connect request to the service: Message too long");
}

// Three shapes a record must not take: shorter than kRecordSize, full size with no NUL, and one
// byte over. Each ends the run with a log line about a malformed record, and each still sends
// exactly one stop request before the connection closes.
TEST_F(RunnerTest, MalformedRecordEndsTheRunAndAsksTheServiceToStop) {
  struct Case {
    const char* what;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", std::string("line\r") + '\0'},
      {"no NUL", std::string(protocol::kRecordSize, 'x')},
      {"long", Record("line\r") + "x"},
  };
  for (const auto& c : cases) {
    // Every case needs its own folder and service, since StandInService accepts only one
    // connection.
    test::TempDir dir;
    ::setenv(protocol::kPipeDirVariable, dir.path().c_str(), 1);
    StandInService service(dir.path());
    log_.lines.clear();
    events_.clear();
    auto runner = NewRunner();
    runner->Start(conf_.get());
    ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); })) << c.what;
    service.SendRaw(c.message);
    ASSERT_TRUE(Serve([&] { return !runner->Thread(); })) << c.what;
    EXPECT_EQ(events_, std::vector<S>{S::opsStopped}) << c.what;
    ASSERT_EQ(log_.lines.size(), 3u) << c.what;
    EXPECT_EQ(log_.lines[1].rfind("the service sent a malformed record (", 0), 0u) << c.what;
    EXPECT_TRUE(Serve([&] { return service.Closed(); })) << c.what;
    EXPECT_EQ(service.StopRequests(), 1u) << c.what;
  }
}

// The child drops to uid and gid 65534 and listens at the service's path. It reports on the pipe
// that it is ready, then whether any byte reached it. The runner must judge its peer's user and
// close without writing, so the child's recv sees 0 and reports 'n'. Exit codes 3 to 6 mark which
// of the child's steps failed.
TEST_F(RunnerTest, ServiceOfAnotherUserIsNeverSentTheRequest) {
  // The stand-in runs as nobody; the client here runs as root, so only root or itself passes.
  ASSERT_EQ(::geteuid(), 0u) << "needs root to start a peer of another user";
  ::chmod(dir_.path().c_str(), 0777);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int l = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir_.path().c_str(),
                  protocol::kPipeName.data());
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0)
      ::_exit(4);
    char ready = 'r';
    if (::write(report[1], &ready, 1) != 1) ::_exit(5);
    const int c = ::accept(l, nullptr, nullptr);
    char buf[4096];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    const char got = n > 0 ? 'y' : 'n';
    if (::write(report[1], &got, 1) != 1) ::_exit(6);
    ::_exit(0);
  }
  ::close(report[1]);
  char ready = 0;
  // The parent closed its write end above, so a child that dies before writing makes this read
  // return 0 instead of hanging.
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  auto runner = NewRunner();
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !runner->Thread(); }));
  char got = 0;
  EXPECT_EQ(::read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'n') << "the request went to a service of another user";
  EXPECT_EQ(events_, std::vector<S>{S::opsStopped});
  ASSERT_EQ(log_.lines.size(), 3u);
  EXPECT_EQ(log_.lines[1], "refused the service at " + dir_.path() + "/" +
                               std::string(protocol::kPipeName) +
                               ": it is served by a user who is neither the system nor this user");
  ::close(report[0]);
  // Reaps the child, which has exited after its second report.
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST_F(RunnerTest, FreeingTheRunnerMidRunAsksTheServiceToStopAndLetsGo) {
  StandInService service(dir_.path());
  auto runner = NewRunner();
  runner->Start(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.Send("a line\r");
  ASSERT_TRUE(Serve([&] { return log_.lines.size() == 2; }));
  // Destroying the runner while its worker is blocked in recv must still send one stop request and
  // release the connection.
  runner.reset();  // the thread is blocked in its read
  EXPECT_TRUE(Serve([&] { return service.Closed(); }));
  EXPECT_EQ(service.StopRequests(), 1u);
  // A record that arrives now reaches nobody.
  loop_.processPending();
  // After the reset no callback runs for anything the worker left queued, so the log keeps its two
  // lines.
  EXPECT_EQ(log_.lines.size(), 2u);
}

class FacadeTest : public RunnerTest {
 protected:
  // The facade's progress reports are kept in order in reports_ for comparison.
  std::unique_ptr<OpenVpnFacade> NewFacade() {
    auto f = std::make_unique<OpenVpnFacade>(loop_, &log_);
    f->SetOpenVPNBin("/opt/tarnwick");
    f->SetOnProgressStatus([this](P p) { reports_.push_back(p); });
    return f;
  }
  std::vector<P> reports_;
};

// A fatal line gives the reports Connecting, Error, Disconnected and the reason drsError. The
// password handed to Connect appears in no message sent to the service.
TEST_F(FacadeTest, ErrorLineReportsErrorThenDisconnected) {
  StandInService service(dir_.path());
  auto facade = NewFacade();
  facade->Connect(conf_.get(), "user", "secret");
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.Send("Exiting due to fatal error\r");
  ASSERT_TRUE(Serve([&] { return service.StopRequests() >= 1; }));
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !facade->OpenVPN().Thread(); }));
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpError, P::opvpDisconnected}));
  EXPECT_EQ(facade->DisconnectedReason(), TDisconnectedReason::drsError);
  for (const auto& m : service.Messages()) EXPECT_EQ(m.find("secret"), std::string::npos);
}

// With a 300 ms wait and a service that never answers the stop request, CancelConnect still
// returns with the runner stopped and its thread let go. The reports show no error, and none
// arrives late in the next 100 ms.
TEST_F(FacadeTest, DisconnectWhileStartingIsBoundedWhenTheServiceIsSilent) {
  StandInService service(dir_.path());
  auto facade = NewFacade();
  facade->SetDisconnectWait(300ms);
  facade->Connect(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  facade->CancelConnect();  // the stand-in never answers the stop request
  EXPECT_EQ(facade->OpenVPN().State(), S::opsStopped);
  EXPECT_FALSE(facade->OpenVPN().Thread());
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpDisconnected}));
  EXPECT_NE(facade->DisconnectedReason(), TDisconnectedReason::drsError);
  EXPECT_TRUE(Serve([&] { return service.Closed(); }));
  EXPECT_GE(service.StopRequests(), 1u);
  // The thread let go of leaves no late report behind.
  loop_.processUntil([] { return false; }, 100ms);
  EXPECT_EQ(reports_.size(), 2u);
}

TEST_F(FacadeTest, DisconnectWhileStartingReturnsOnceTheRunHasEnded) {
  StandInService service(dir_.path());
  auto facade = NewFacade();
  facade->Connect(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  // Answers a stop request as the service does: OpenVPN's last line, then the end record.
  bool answered = false;
  // Disconnect serves the loop while it waits, so the service's answer is a loop task. It looks
  // every 5 ms for a stop request, then sends OpenVPN's last line and the end record, and it stops
  // rescheduling itself once it has answered.
  std::function<void()> answer = [&] {
    if (!answered && service.StopRequests() >= 1) {
      answered = true;
      service.Send("\nSIGTERM[hard,] received, process exiting\r");
      service.Send("#END#");
    }
    if (!answered) loop_.runAfter(5ms, answer);
  };
  loop_.runAfter(5ms, answer);
  facade->Disconnect();
  // answered is already true when Disconnect returns, which shows that Disconnect waited until the
  // run had ended.
  EXPECT_TRUE(answered);
  EXPECT_FALSE(facade->OpenVPN().Thread());
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpDisconnected}));
  facade->Disconnect();  // stopped: nothing
  EXPECT_EQ(reports_.size(), 2u);
}

// OpenVPN's management interface as far as the facade sees it: a local stream socket that
// answers what the test tells it. Made by root (this test), or, with listenAs, by a child
// that binds it as root and listens as that user: the kernel records the listener's user at
// listen time.
class StandInManagement {
 public:
  // Without listenAs the parent listens itself. With it, the parent binds, and a forked child
  // drops its groups, gid and uid to listenAs before calling listen on the inherited socket; it
  // then pauses until killed. The parent waits up to 5 s for SO_ACCEPTCONN to show that the socket
  // listens. Exit code 1 marks a failed step in the child.
  explicit StandInManagement(std::string path, uid_t listenAs = 0) : path_(std::move(path)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listenAs == 0) {
      EXPECT_EQ(::listen(listen_, 4), 0);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(listenAs, listenAs, listenAs) != 0 ||
          ::setresuid(listenAs, listenAs, listenAs) != 0 || ::listen(listen_, 4) != 0) {
        _exit(1);
      }
      ::pause();
      _exit(0);
    }
    EXPECT_TRUE(test::WaitFor([&] { return ListensNow(); }, 5s));
  }
  // The child that listens is killed and reaped so that it does not outlive the case.
  ~StandInManagement() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  const std::string& path() const { return path_; }
  // Everything received so far on the accepted connection.
  const std::string& Received() {
    // Accepts on first use and then reads, without blocking, whatever is waiting. received_ grows
    // across calls, so callers compare everything received so far.
    if (conn_ < 0) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while (conn_ >= 0 && (n = ::recv(conn_, buf, sizeof buf, 0)) > 0) received_.append(buf, n);
    return received_;
  }
  bool Accepted() {
    Received();
    return conn_ >= 0;
  }
  void Send(const std::string& text) {
    // ASSERT in a void function only returns from Send; the failure is still recorded against the
    // test.
    ASSERT_GE(conn_, 0);
    ASSERT_EQ(::send(conn_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }

 private:
  bool ListensNow() {
    int accepting = 0;
    socklen_t len = sizeof accepting;
    return ::getsockopt(listen_, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting;
  }
  std::string path_;
  int listen_ = -1;
  int conn_ = -1;
  pid_t child_ = 0;
  std::string received_;
};

// An endpoint record that names the management socket's path, as the service sends it before
// OpenVPN's lines.
std::string EndpointRecord(const std::string& path) {
  const auto r = protocol::BuildEndpointRecord(protocol::ManagementEndpoint::Socket(path));
  return std::string(r.begin(), r.end());
}

// OpenVPN's hold line in relayed form. The tests send it after the endpoint record so that the
// facade connects to the named management socket and releases the hold.
const std::string kHoldLine = "\nNeed hold release from management interface, waiting...\r";

// Text in the service's output that claims CONNECTED never brings the run up. Only a >STATE
// notification on the management connection with CONNECTED and SUCCESS does, and the address comes
// from its fourth field. The facade answers the hold line with "state on" then "hold release".
// CONNECTED,ERROR and WAIT leave the run Connecting.
TEST_F(FacadeTest, UpOnlyWhenTheRunsManagementConnectionSaysSo) {
  StandInService service(dir_.path());
  StandInManagement management(dir_.file("run.sock"));
  auto facade = NewFacade();
  facade->Connect(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.SendRaw(EndpointRecord(management.path()));
  // What anyone can get into OpenVPN's output never brings the run up.
  service.Send("\n>STATE:1,CONNECTED,SUCCESS,10.66.6.6\r");
  service.Send("\nMANAGEMENT: CMD 'CONNECTED,SUCCESS,10.66.6.6'\r");
  service.Send(kHoldLine);
  ASSERT_TRUE(Serve([&] { return management.Received() == "state on\r\nhold release\r\n"; }));
  EXPECT_FALSE(facade->Connected());
  management.Send(
      "SUCCESS: real-time state notification set to ON\r\n"
      "SUCCESS: hold release succeeded\r\n"
      ">STATE:1765867000,CONNECTED,ERROR,10.77.9.2,127.0.0.1,1194,,\r\n"
      ">STATE:1765867000,WAIT,,,,,,\r\n");
  loop_.processUntil([] { return false; }, 300ms);
  EXPECT_FALSE(facade->Connected());
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting}));
  management.Send(">STATE:1765867001,CONNECTED,SUCCESS,10.77.9.2,127.0.0.1,1194,,\r\n");
  ASSERT_TRUE(Serve([&] { return facade->Connected(); }));
  EXPECT_EQ(facade->OpenVPN().AssignedIP(), "10.77.9.2");
  // Connect while up sends nothing and adds no report.
  facade->Connect(conf_.get());  // up: nothing
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected}));
  facade->Disconnect();
  // Disconnect leaves the run opsStopping; the service then gets a stop request and the management
  // connection gets "exit".
  EXPECT_EQ(facade->OpenVPN().State(), S::opsStopping);
  ASSERT_TRUE(Serve([&] { return service.StopRequests() >= 1; }));
  EXPECT_TRUE(Serve([&] { return management.Received().ends_with("exit\r\n"); }));
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !facade->OpenVPN().Thread(); }));
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpDisconnected}));
}

// After a resume or a network change OpenVPN restarts its connection: the run shows Connecting
// (no error, no end) through RECONNECTING and the states that follow, and Connected again at the
// next CONNECTED; a RECONNECTING before the first CONNECTED or after a stop changes nothing.
TEST_F(FacadeTest, AReconnectIsConnectingThenConnectedAgainAndNoFailure) {
  // A RECONNECTING before the first CONNECTED adds no report. After it, RECONNECTING sets
  // opsStarting and clears the address, and one Connecting report covers WAIT, AUTH, GET_CONFIG
  // and ASSIGN_IP. The next HOLD is released again, and OnConnected fires for each CONNECTED,
  // twice here.
  StandInService service(dir_.path());
  StandInManagement management(dir_.file("run.sock"));
  auto facade = NewFacade();
  int upCount = 0;
  facade->SetOnConnected([&](OpenVpnFacade&) { ++upCount; });
  facade->Connect(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.SendRaw(EndpointRecord(management.path()));
  service.Send(kHoldLine);
  ASSERT_TRUE(Serve([&] { return management.Received() == "state on\r\nhold release\r\n"; }));
  management.Send(
      "SUCCESS: hold release succeeded\r\n"
      ">STATE:1765867000,RECONNECTING,init_instance,,,,,\r\n"
      ">STATE:1765867001,CONNECTED,SUCCESS,10.77.9.2,127.0.0.1,1194,,\r\n");
  ASSERT_TRUE(Serve([&] { return facade->Connected(); }));
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected}));

  management.Send(">STATE:1765867010,RECONNECTING,SIGUSR1,,,,,\r\n");
  ASSERT_TRUE(Serve([&] { return !facade->Connected(); }));
  EXPECT_EQ(facade->OpenVPN().State(), S::opsStarting);
  EXPECT_EQ(facade->OpenVPN().AssignedIP(), "");
  // OpenVPN holds again as it restarts; the run's client releases it.
  management.Send(">HOLD:Waiting for hold release:1\r\n");
  ASSERT_TRUE(Serve(
      [&] { return management.Received() == "state on\r\nhold release\r\nhold release\r\n"; }));
  management.Send(
      "SUCCESS: hold release succeeded\r\n"
      ">STATE:1765867010,WAIT,,,,,,\r\n"
      ">STATE:1765867011,AUTH,,,,,,\r\n"
      ">STATE:1765867011,GET_CONFIG,,,,,,\r\n"
      ">STATE:1765867011,ASSIGN_IP,,10.77.9.3,,,,\r\n");
  loop_.processUntil([] { return false; }, 300ms);
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpConnecting}));
  management.Send(">STATE:1765867012,CONNECTED,SUCCESS,10.77.9.3,127.0.0.1,1194,,\r\n");
  ASSERT_TRUE(Serve([&] { return facade->Connected(); }));
  EXPECT_EQ(facade->OpenVPN().AssignedIP(), "10.77.9.3");
  EXPECT_EQ(upCount, 2);
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpConnected, P::opvpConnecting,
                                      P::opvpConnected}));
  EXPECT_NE(facade->DisconnectedReason(), TDisconnectedReason::drsError);

  facade->Disconnect();
  // Once Disconnect has been called, a RECONNECTING leaves the state at opsStopping and reports
  // nothing.
  management.Send(">STATE:1765867020,RECONNECTING,SIGUSR1,,,,,\r\n");
  loop_.processUntil([] { return false; }, 300ms);
  EXPECT_EQ(facade->OpenVPN().State(), S::opsStopping);
  service.Send("#END#");
  ASSERT_TRUE(Serve([&] { return !facade->OpenVPN().Thread(); }));
  EXPECT_EQ(reports_.back(), P::opvpDisconnected);
  EXPECT_EQ(std::count(reports_.begin(), reports_.end(), P::opvpError), 0);
}

// A management socket that is not root's is not the service's OpenVPN; and one that sends an
// endless line is cut off. Both end the run before the hold is released.
TEST_F(FacadeTest, ManagementEndpointThatIsNotRootsOrRunsOnIsLeft) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t listenAs;
    std::string sent;
    std::string logged;
  };
  // 64 * 1024 + 1 is 65537 bytes with no line end, one byte over the 65536 named in the expected
  // log.
  const Case cases[] = {
      {"listener of another user", kNobody, "", "it is not served by root"},
      {"line without end", 0, std::string(64 * 1024 + 1, 'x'), "ran over 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(protocol::PipePath(protocol::kPipeName).c_str());
    ::unlink(dir_.file("run.sock").c_str());
    // The unlinks above remove the previous case's socket files, because both StandInService and
    // StandInManagement bind fixed paths.
    StandInService service(dir_.path());
    StandInManagement management(dir_.file("run.sock"), c.listenAs);
    auto facade = NewFacade();
    log_.lines.clear();
    reports_.clear();
    facade->Connect(conf_.get());
    ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
    service.SendRaw(EndpointRecord(management.path()));
    service.Send(kHoldLine);
    if (!c.sent.empty()) {
      ASSERT_TRUE(Serve([&] { return management.Accepted(); }));
      management.Send(c.sent);
    }
    // Either case ends the run stopped with a stop request to the service, before any hold
    // release, so the reports are only Connecting and Disconnected.
    ASSERT_TRUE(Serve([&] { return facade->OpenVPN().State() == S::opsStopped; }));
    EXPECT_TRUE(Serve([&] { return service.StopRequests() >= 1; }));
    bool logged = false;
    for (const auto& line : log_.lines) logged |= line.find(c.logged) != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpDisconnected}));
    if (c.listenAs != 0) {
      // For a listener of another user the facade judges the peer before writing, so even "state
      // on" never reaches it.
      EXPECT_EQ(management.Received(), "");  // not one byte to a stranger
    }
  }
}

// A run whose service names no management socket cannot be managed: it ends.
TEST_F(FacadeTest, HoldWithoutAnEndpointEndsTheRun) {
  // A hold line with no endpoint record before it leaves nothing to release the hold through. The
  // run ends stopped, with a stop request and only Connecting then Disconnected reported.
  StandInService service(dir_.path());
  auto facade = NewFacade();
  facade->Connect(conf_.get());
  ASSERT_TRUE(Serve([&] { return !service.Messages().empty(); }));
  service.Send(kHoldLine);
  ASSERT_TRUE(Serve([&] { return facade->OpenVPN().State() == S::opsStopped; }));
  EXPECT_TRUE(Serve([&] { return service.StopRequests() >= 1; }));
  EXPECT_EQ(reports_, (std::vector<P>{P::opvpConnecting, P::opvpDisconnected}));
}

}  // namespace
}  // namespace tarnwick::engine
