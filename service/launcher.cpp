#include "service/launcher.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/checked_files.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "platform/user_access.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"
#include "service/log_text.h"
#include "service/phase_marks.h"
#include "service/profile_allow_list.h"
#include "service/run_endpoint.h"

namespace tarnwick::service {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes taken from OpenVPN's output per read. Small, so that a burst of short lines reaches the
// client's connection in steps its reader can follow: one read of 4 KiB of short lines became
// over a hundred records at once, and under load a reader was dropped for a full queue before
// it could read any.
constexpr std::size_t kReadSize = 256;

std::string openVpnPath(const LaunchSettings& s) {
  const char separator = protocol::kNativePathStyle == protocol::PathStyle::Windows ? '\\' : '/';
  return s.programDir + separator + std::string(protocol::kOpenVpnExe);
}

// OpenVPN's arguments: the validated copy instead of the user's file, and instead of the
// TCP port the client names (open to every local user, and one for all runs) the run's own
// endpoint (see RunEndpoint).
std::vector<std::string> openVpnArguments(const std::string& program, const std::string& profile,
                                          const RunEndpoint& endpoint) {
  std::vector<std::string> args = {program, "--config", profile};
  const auto management = endpoint.ManagementArguments();
  args.insert(args.end(), management.begin(), management.end());
  args.insert(args.end(), {"--management-hold", "--management-forget-disconnect",
                           "--management-query-passwords", "--auth-nocache"});
  const auto trailing = endpoint.TrailingArguments();
  args.insert(args.end(), trailing.begin(), trailing.end());
  return args;
}

// Every reason a named file cannot serve as the profile reads the same to the requester, so
// that asking tells nothing about files the requester could not look at itself; the log says
// which one it was.
constexpr std::string_view kUnreadableProfile =
    "the profile cannot be read (it must be a regular file of yours that you can read, "
    "at most 256 KiB)";

std::string refusalLine(std::string_view why) {
  return "tarnwicksvc: profile refused: " + std::string(why) + "\r";
}

}  // namespace

platform::PeerCredentials Requester::Credentials() const {
  platform::PeerCredentials peer;
  peer.pid = pid;
  peer.uid = uid;
  peer.gid = gid;
  peer.groups = groups;
  peer.sid = sid;
  peer.session = session;
  peer.token = token;
  return peer;
}

std::string Describe(const platform::PeerCredentials& peer) {
  const std::string user = peer.sid.empty() ? "uid " + std::to_string(peer.uid) : "SID " + peer.sid;
  return user + " pid " + std::to_string(peer.pid);
}

std::string Describe(const Requester& who) {
  return Describe(who.Credentials());
}

Launcher::Launcher(platform::MainLoop& loop, const LaunchSettings& settings, Requester who)
    : loop_(loop), settings_(settings), owner_(who), endpoint_(MakeRunEndpoint(settings, owner_)) {}

Launcher::~Launcher() {
  // Nothing more reaches the handlers; a hand-over the thread waits for is given up.
  lifetime_.revoke();
  stopWanted_ = true;
  stopRequest_.set();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Launcher::Start(std::string commandLine, std::string directory) {
  commandLine_ = std::move(commandLine);
  directory_ = std::move(directory);
  receiver_ = lifetime_.token();
  thread_ = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void Launcher::StopProcess() {
  stopWanted_ = true;
  stopRequest_.set();
}

void Launcher::RestartProcess() {
  restartWanted_ = true;
  stopRequest_.set();
}

std::string Launcher::Who() const {
  return Describe(owner_);
}

void Launcher::Execute(std::stop_token stop) {
  bool started = false;
  try {
    started = StartProcess(stop);
  } catch (const std::exception& e) {
    // A refused command line or a failed start: the run's only record is the owner's second
    // end record.
    platform::LogError("connect request of " + Who() + " failed: " + e.what());
  }
  if (started) {
    try {
      ReadOutput(output_.get(), stop);
    } catch (const std::exception& e) {
      platform::LogError("relaying the output of OpenVPN for " + Who() + " failed: " + e.what());
    }
    try {
      Hand(std::string(protocol::kEndMarker), stop);
    } catch (const std::exception& e) {
      platform::LogError(std::string("handing over the end record failed: ") + e.what());
    }
    EndProcess();
  }
  output_.reset();
  profileCopy_ = platform::FileRemover();
  endpoint_.reset();
  finished_.set();
  loop_.post(receiver_, [this] {
    // A copy: the handler may destroy this launcher, and with it the member.
    const auto handler = OnTerminate;
    if (handler) handler();
  });
}

bool Launcher::StartProcess(std::stop_token stop) {
  PhaseMarks phases;
  const auto profilePath = protocol::ProfilePathOfCommandLine(commandLine_, settings_.programDir);
  if (!profilePath || !protocol::SamePathText(directory_, settings_.programDir)) {
    throw std::runtime_error("unable to execute command " + LogText(commandLine_));
  }
  // Opened with the requester's own file rights (Linux: its uid and groups; Windows: the token
  // its connection lent): the service's would reach what the user cannot, and on Windows would
  // authenticate as the machine to wherever a link in the path leads.
  platform::OwnedFile file;
  const platform::PeerCredentials peer = owner_.Credentials();
  try {
    platform::WithFileIdentity(
        peer, [&] { file = platform::ReadOwnedRegularFile(*profilePath, peer, kMaxProfileBytes); });
  } catch (const std::exception& e) {
    // Not read at all rather than read with the service's own rights.
    file = platform::OwnedFile();
    file.error = e.what();
  }
  std::string why;
  std::string logged;
  ProfileVerdict verdict;
  if (!file.ok) {
    why = kUnreadableProfile;
    logged = LogText(*profilePath) + ": " + file.error;
  } else if (verdict = CheckProfile(file.content); !verdict.accepted) {
    why = verdict.line > 0 ? "line " + std::to_string(verdict.line) + ": " + verdict.reason
                           : verdict.reason;
    logged = why;
  }
  if (!why.empty()) {
    platform::LogError("refused the profile of " + Who() + ": " + logged);
    Hand(refusalLine(why), stop);
    Hand(std::string(protocol::kEndMarker), stop);
    return false;
  }

  phases.Mark("profile read and checked");
  std::vector<std::string> notices;
  for (const auto& notice : verdict.notices) notices.push_back("tarnwicksvc: " + notice + "\r");
  Preparation prepared;
  if (OnPrepare) prepared = OnPrepare(verdict.copy);
  phases.Mark("prepared");
  if (!prepared.failure.empty()) {
    platform::LogError("run of " + Who() + " not started: " + prepared.failure);
    RefuseRun(notices, prepared.failure, stop);
    return false;
  }
  profileCopy_ =
      platform::FileRemover(settings_.profileDir->writeNewFile("profile-", ".ovpn", verdict.copy));
  platform::Pipe output = platform::MakePipe();
  endpoint_->Prepare();
  platform::Process::Options options;
  options.path = openVpnPath(settings_);
  options.argv = openVpnArguments(options.path, profileCopy_.path(), *endpoint_);
  options.argv.insert(options.argv.end(), prepared.arguments.begin(), prepared.arguments.end());
  options.workingDirectory = settings_.programDir;
  options.output = output.write.get();
  // Should the service die, its runs die with it (Windows: a job object; Linux has the
  // leftover search at start).
  options.endWithParent = true;
  try {
    process_ = std::make_unique<platform::Process>(options);
  } catch (const std::system_error& e) {
    throw std::runtime_error("unable to execute command " + LogText(commandLine_) + " (" +
                             e.code().message() + ")");
  }
  pid_ = process_->pid();
  phases.Mark("OpenVPN started");
  platform::LogNotice("started OpenVPN (pid " + std::to_string(pid_.load()) + ") for " + Who());
  // Only OpenVPN holds the write end now, so the output ends when OpenVPN has gone.
  output.write.reset();
  output_ = std::move(output.read);
  // OpenVPN loads and waits for its hold release meanwhile; nobody but root can reach its
  // endpoint yet, and nothing is relayed before the protection is in place.
  std::string failure;
  if (prepared.protect) {
    failure = prepared.protect();
    phases.Mark("protected");
  }
  if (failure.empty()) {
    try {
      endpoint_->Admit();
    } catch (const std::exception& e) {
      failure = std::string("the management endpoint could not be opened: ") + e.what();
    }
  }
  if (!failure.empty()) {
    platform::LogError("run of " + Who() + " ended before its hold release: " + failure);
    EndProcess();
    output_.reset();
    RefuseRun(notices, failure, stop);
    return false;
  }
  platform::LogNotice("start of the run of " + Who() + ": " + phases.Text());
  if (!endpoint_->KnownBeforeStart()) return ConfirmEndpoint(notices, stop);
  endpointRecord_ = endpoint_->Record();
  AnnounceEndpoint(stop);
  HandNotices(notices, stop);
  return true;
}

void Launcher::RefuseRun(const std::vector<std::string>& notices, const std::string& line,
                         std::stop_token stop) {
  HandNotices(notices, stop);
  Hand("tarnwicksvc: " + line + "\r", stop);
  Hand(std::string(protocol::kEndMarker), stop);
}

bool Launcher::ConfirmEndpoint(const std::vector<std::string>& notices, std::stop_token stop) {
  const auto confirmed = endpoint_->Confirm(*process_, stopRequest_);
  if (!confirmed.refusal.empty()) {
    platform::LogError("run of " + Who() + " refused: " + confirmed.refusal);
    EndProcess();
    output_.reset();
    Hand("tarnwicksvc: " + confirmed.refusal + "\r", stop);
    Hand(std::string(protocol::kEndMarker), stop);
    return false;
  }
  if (confirmed.ready) {
    endpointRecord_ = endpoint_->Record();
    AnnounceEndpoint(stop);
  }
  HandNotices(notices, stop);
  return true;
}

void Launcher::HandNotices(const std::vector<std::string>& notices, std::stop_token stop) {
  for (const auto& notice : notices) Hand(notice, stop);
}

void Launcher::ReadOutput(platform::NativeHandle fd, std::stop_token stop) {
  protocol::OutputLineCutter cutter;
  // The lines of one read are handed over together: one wait for the main thread per read.
  const auto emit = [&](std::string_view text) { lines_.emplace_back(text); };
  char buffer[kReadSize];
  auto killAt = Clock::time_point::max();
  for (;;) {
    std::size_t n = 0;
    const auto result = platform::ReadOrStop(fd, buffer, sizeof buffer, stopRequest_, n, killAt);
    if (result == platform::ReadResult::Data) {
      cutter.feed(std::string_view(buffer, n), emit);
      if (!lines_.empty()) DoLine(stop);
      continue;
    }
    if (result != platform::ReadResult::Stopped) break;  // end of output, or a failed read
    if (stopRequest_.isSet()) {
      // Reset before the flags are read: a request made meanwhile sets the event again.
      stopRequest_.reset();
      const bool restart = restartWanted_.exchange(false);
      // Asked to stop: asked now and forced at the deadline; a repeated request changes
      // nothing. A stopping OpenVPN is not asked to reconnect.
      if (stopWanted_ && killAt == Clock::time_point::max()) {
        endpoint_->AskToEnd(*process_);
        killAt = Clock::now() + settings_.grace;
      } else if (restart && killAt == Clock::time_point::max()) {
        platform::LogNotice("asked OpenVPN (pid " + std::to_string(process_->pid()) + ") of " +
                            Who() + " to reconnect");
        process_->requestRestart();
      }
      continue;
    }
    // The grace period has passed; whatever still holds the pipe is not waited for.
    platform::LogError("OpenVPN (pid " + std::to_string(process_->pid()) +
                       ") did not end within the grace period; killed");
    process_->kill();
    break;
  }
  if (auto rest = cutter.finish()) Hand(std::move(*rest), stop);
}

void Launcher::EndProcess() {
  if (!process_) return;
  const auto pid = process_->pid();
  if (process_->running()) endpoint_->AskToEnd(*process_);
  if (!process_->waitExit(settings_.grace)) {
    process_->kill();
    if (!process_->waitExit(settings_.killWait)) {
      platform::LogError("OpenVPN (pid " + std::to_string(pid) + ") did not end when forced");
    }
  }
  process_.reset();
  pid_ = 0;
  platform::LogNotice("OpenVPN (pid " + std::to_string(pid) + ") of " + Who() + " has ended");
}

void Launcher::AnnounceEndpoint(std::stop_token stop) {
  if (!handingOver_) return;
  handingOver_ = loop_.synchronize(
      receiver_,
      [this] {
        if (OnManagementEndpoint) OnManagementEndpoint(endpointRecord_);
      },
      stop);
}

void Launcher::Hand(std::string line, std::stop_token stop) {
  lines_.push_back(std::move(line));
  DoLine(stop);
}

void Launcher::DoLine(std::stop_token stop) {
  // Once a hand-over did not run (this launcher is being destroyed, or the loop has closed),
  // nothing more is handed over; the lines are dropped and OpenVPN is still ended.
  if (handingOver_) {
    handingOver_ = loop_.synchronize(
        receiver_,
        [this] {
          for (auto& line : lines_) {
            line_ = std::move(line);
            if (OnLine) OnLine(line_);
          }
        },
        stop);
  }
  lines_.clear();
}

}  // namespace tarnwick::service
