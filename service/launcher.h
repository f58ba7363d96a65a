#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipes/pipe_types.h"
#include "platform/checked_files.h"
#include "platform/event.h"
#include "platform/local_socket.h"
#include "platform/main_loop.h"
#include "platform/unique_fd.h"
#include "protocol/record_codec.h"

namespace tarnwick::platform {
class Process;
}  // namespace tarnwick::platform

namespace tarnwick::service {

class RunEndpoint;

// Who asked for a run: the connection and the peer process behind it.
struct Requester {
  pipes::PipeHandle pipe = 0;
  platform::UserNumber uid = platform::kNoUser;
  platform::ProcessId pid = 0;
  platform::GroupNumber gid = platform::kNoGroup;
  // Supplementary groups of the peer when it connected.
  std::vector<platform::GroupNumber> groups;
  // Windows: the peer's user SID; empty on Linux.
  std::string sid;
  // Root on Linux; LocalSystem or an elevated member of Administrators on Windows.
  bool privileged = false;
  // Windows: the session the peer ran in; unset on Linux.
  std::optional<std::uint32_t> session;
  // Windows: the connection's token, to open the profile as the peer (WithFileIdentity).
  std::shared_ptr<const platform::CallerToken> token;

  // Whether the peer could be told at all.
  bool Known() const { return !sid.empty() || uid != platform::kNoUser; }
  // Users are told apart by SID where the system names them so (Windows), else by uid.
  bool SameUser(const Requester& other) const {
    return sid.empty() && other.sid.empty() ? uid == other.uid : sid == other.sid;
  }
  platform::PeerCredentials Credentials() const;
};

// "uid 1000 pid 4242" (Linux) or "SID S-1-5-21-... pid 4242" (Windows), for the log.
std::string Describe(const Requester& who);
std::string Describe(const platform::PeerCredentials& peer);

// What every launcher of one service shares.
struct LaunchSettings {
  // The directory of tarnwicksvc; its `openvpn` is the only program a launcher starts, and
  // the only working directory a request may name.
  std::string programDir;
  // Where validated profile copies are written (root only); must outlive the launchers.
  const platform::PrivateDirectory* profileDir = nullptr;
  // Linux: where the runs' management sockets are made (root's, mode 0711; made when missing,
  // its parent must exist).
  std::string managementDir;
  // Windows: the management port, or 0 to pick a free one per run.
  int managementPort = 0;
  // Time OpenVPN gets after SIGTERM to restore routes and end, before SIGKILL.
  std::chrono::milliseconds grace{10000};
  // Time allowed after SIGKILL.
  std::chrono::milliseconds killWait{5000};
};

// The launcher (TOvpnThread) of one OpenVPN run: checks the request, starts OpenVPN on a validated
// copy of the user's profile with its output on a pipe, and hands each output line to the main
// thread.
//
// Line hand-overs (OnLine) run on the main thread while the launcher waits, so they arrive in
// output order; the first end record "#END#" is handed over the same way when the output has
// ended. OnTerminate is posted to the main thread after the thread's work is done (OpenVPN
// gone, profile copy removed); from then on Finished() is true. A refused command line or a
// failed start hands over nothing; a refused profile hands over one line that says why, then
// the end record.
//
// The owner holds the launcher and destroys it on the main thread, normally from OnTerminate.
// Destroying it earlier stops it: no handler runs afterwards, OpenVPN is ended (asked first,
// forced after the grace period) and the thread is joined, which may take that long.
//
// Where OpenVPN is asked to end, and where the owner reaches it, is the system's RunEndpoint.
// OpenVPN starts held (--management-hold) and sends nothing before its hold is released over
// that endpoint, so what the run needs in place (Preparation::protect, the leak protection) is
// put in place while OpenVPN starts; until it is, the owner cannot reach the endpoint and is
// handed nothing. When it fails, OpenVPN is ended and the run is refused with its line, after
// the notices, then the end record. Where the owner may be told the endpoint as soon as the run
// is protected (Linux), the endpoint record comes first, then the service's notices, then
// OpenVPN's output. Otherwise (Windows) the endpoint is announced once it is confirmed as
// OpenVPN's, before the notices and any line of its output; when OpenVPN ends before it serves,
// its output is handed over without an endpoint; when the endpoint is refused, OpenVPN is ended
// and one line says why, then the end record. A run refused before OpenVPN starts hands over
// the notices, its line and the end record.
class Launcher {
 public:
  using TOnline = std::function<void(const std::string& Aline)>;

  Launcher(platform::MainLoop& loop, const LaunchSettings& settings, Requester who);
  // Stops and joins the thread (see above). Main thread.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Set before Start; called on the main thread.
  TOnline OnLine;
  std::function<void()> OnTerminate;
  // Called with Endpoint() once the profile is accepted, before any line of OpenVPN's output is
  // handed over (see above); the launcher waits for it.
  std::function<void(const protocol::ManagementEndpoint& endpoint)> OnManagementEndpoint;
  // What a run needs before OpenVPN starts (its pinned servers, its up plugin), and what must
  // be in place before its hold can be released (the leak protection).
  struct Preparation {
    // Non-empty: the run is refused with this line (then the end records).
    std::string failure;
    // Appended to OpenVPN's command line.
    std::vector<std::string> arguments;
    // Called on the launcher's thread once OpenVPN has started, while it waits for its hold
    // release; nothing of the run reaches the owner before it returns. Empty on success, else
    // the line the run is refused with (OpenVPN is ended first).
    std::function<std::string()> protect;
  };
  // Called on the launcher's thread once the profile is accepted and before OpenVPN starts;
  // it may rewrite the copy OpenVPN runs (line for line).
  std::function<Preparation(std::string& copy)> OnPrepare;
  // Starts the run with the request's command line (its line 2) and working directory (line 3).
  void Start(std::string commandLine, std::string directory);
  // Asks OpenVPN to end at once (SIGTERM; the exit event on Windows), and forces the end after
  // the grace period. Does not wait.
  // Any thread; harmless when OpenVPN has gone or never started.
  void StopProcess();
  // Asks OpenVPN to reconnect at once (SIGUSR1 to the process this launcher started, through
  // its pidfd), instead of waiting for its ping time-out. Does not wait. Any thread; harmless
  // when OpenVPN has gone, never started, or is being stopped.
  void RestartProcess();
  bool Finished() const { return finished_.isSet(); }

  const Requester& Owner() const { return owner_; }
  // Where the owner reaches the run's OpenVPN; main thread, once OnManagementEndpoint has been
  // called.
  const protocol::ManagementEndpoint& Endpoint() const { return endpointRecord_; }
  // The OpenVPN process id while it runs, else 0.
  platform::ProcessId ProcessId() const { return pid_.load(); }

 private:
  void Execute(std::stop_token stop);
  // Validates the request and starts OpenVPN with its output on output_; false when the run
  // is refused with a reason line and the end record already handed over. Throws when the
  // command line is refused or the start fails.
  bool StartProcess(std::stop_token stop);
  // Where the endpoint is confirmed only once OpenVPN runs: false when the run was refused
  // (OpenVPN ended, the reason and the end record handed over).
  bool ConfirmEndpoint(const std::vector<std::string>& notices, std::stop_token stop);
  void HandNotices(const std::vector<std::string>& notices, std::stop_token stop);
  // Refuses the run with line (the log gets why): the notices, the line, the end record.
  void RefuseRun(const std::vector<std::string>& notices, const std::string& line,
                 std::stop_token stop);
  void ReadOutput(platform::NativeHandle fd, std::stop_token stop);
  // Hands the waiting lines to the main thread (OnLine, in order) and waits until they have
  // been handled.
  void DoLine(std::stop_token stop);
  void Hand(std::string line, std::stop_token stop);
  void AnnounceEndpoint(std::stop_token stop);
  void EndProcess();
  std::string Who() const;

  platform::MainLoop& loop_;
  const LaunchSettings& settings_;
  Requester owner_;
  // The run's endpoint; launcher thread, and gone once the thread's work is done.
  std::unique_ptr<RunEndpoint> endpoint_;
  // Its record, set on the launcher thread before it is announced.
  protocol::ManagementEndpoint endpointRecord_;

  std::string line_;
  std::string commandLine_;
  std::string directory_;
  // Lines waiting for the next hand-over; the launcher fills it, the main thread empties it
  // while the launcher waits.
  std::vector<std::string> lines_;
  // Set when the thread's work is done.
  platform::Event finished_;
  // Set to wake the thread for a request below.
  platform::Event stopRequest_;
  std::atomic<bool> stopWanted_{false};
  std::atomic<bool> restartWanted_{false};
  std::unique_ptr<platform::Process> process_;  // launcher thread only
  std::atomic<platform::ProcessId> pid_{0};
  bool handingOver_ = true;            // launcher thread only
  platform::UniqueFd output_;          // launcher thread only: OpenVPN's output
  platform::FileRemover profileCopy_;  // launcher thread only; removed when the run ends
  platform::Lifetime lifetime_;
  // lifetime_'s token, taken on the main thread before the thread starts: the thread reads
  // this copy, never lifetime_ itself, which the destructor revokes.
  platform::ReceiverToken receiver_;
  std::jthread thread_;
};

}  // namespace tarnwick::service
