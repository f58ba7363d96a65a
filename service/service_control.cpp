#include "service/service_control.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/identity.h"
#include "platform/process_list.h"
#include "platform/system_log.h"
#include "platform/user_access.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"
#include "service/linux/remote_pin.h"
#include "service/log_text.h"

namespace tarnwick::service {

namespace {

std::string describe(const Requester& who) {
  return "uid " + std::to_string(who.uid) + " pid " + std::to_string(who.pid);
}

constexpr uid_t kRoot = 0;

std::string notAllowedLine(const std::string& group) {
  return "tarnwicksvc: this user is not allowed to use the Tarnwick service; ask an "
         "administrator to add you to the group " +
         group + "\r";
}

// The program OpenVPN runs when the tunnel is up; it lies beside the service.
constexpr const char* kUpHelper = "tarnwick-up";

// One word of OpenVPN's --up command, which OpenVPN splits like a profile line.
std::string quotedWord(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Root runs it: only root may change it, or (a build tree) the owner of the directory it lies
// in, who could replace it there anyway; never a group or everybody.
bool isTrustedProgram(const std::string& path, const std::string& directory) {
  struct stat info {};
  struct stat dir {};
  if (::stat(path.c_str(), &info) != 0 || ::stat(directory.c_str(), &dir) != 0) return false;
  return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == dir.st_uid) &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (info.st_mode & S_IXUSR) != 0;
}

constexpr const char* kRunActiveLine =
    "tarnwicksvc: another connection of this user has a VPN connection in progress; "
    "disconnect it first\r";

}  // namespace

ServiceControl::ServiceControl(platform::MainLoop& loop, Settings settings)
    : PipeServer1(loop), loop_(loop), settings_(std::move(settings)) {
  PipeServer1.SetPipeName(std::string(protocol::kPipeName));
  PipeServer1.OnPipeConnect = [this](auto& sender, auto pipe) {
    PipeServer1PipeConnect(sender, pipe);
  };
  PipeServer1.OnPipeDisconnect = [this](auto& sender, auto pipe) {
    PipeServer1PipeDisconnect(sender, pipe);
  };
  PipeServer1.OnPipeSent = [this](auto& sender, auto pipe, auto size) {
    PipeServer1PipeSent(sender, pipe, size);
  };
  PipeServer1.OnPipeMessage = [this](auto& sender, auto pipe, auto message) {
    PipeServer1PipeMessage(sender, pipe, message);
  };
  PipeServer1.MaxClientsPerUser = settings_.maxConnectionsPerUser;
  PipeServer1.IdleLimit = settings_.idleLimit;
  PipeServer1.MaxQueuedBytes = settings_.maxQueuedBytes;
  PipeServer1.OnClientRefused = [](const platform::PeerCredentials& peer) {
    platform::LogError("connection from uid " + std::to_string(peer.uid) + " pid " +
                       std::to_string(peer.pid) + " closed: that user has too many connections");
  };
  PipeServer1.OnPipeError = [](auto&, auto pipe, auto context, int code) {
    platform::LogError(std::string(context == pipes::pcListener ? "listener" : "connection") +
                       " error on pipe " + std::to_string(pipe) + ": " +
                       std::system_category().message(code));
  };
  DataModuleCreate();
}

ServiceControl::~ServiceControl() {
  DataModuleDestroy();
}

// An OpenVPN run of an earlier instance of this service that ended without stopping it (killed,
// crashed) still holds the management port; its command line names a copy in our profile
// directory. Ended before serving, so that the next connect does not run into it.
void ServiceControl::EndLeftoverRuns() const {
  const std::string copies = settings_.profileDir + "/";
  // Checked again, through the process itself, right before each signal: a pid number alone
  // may have been given to another process by then.
  const auto isLeftover = [&](const std::vector<std::string>& args) {
    const auto config = std::find(args.begin(), args.end(), "--config");
    return config != args.end() && std::next(config) != args.end() &&
           std::next(config)->rfind(copies, 0) == 0;
  };
  std::vector<int> leftovers;
  for (const auto& process : platform::ListProcesses()) {
    if (process.exeName != protocol::kOpenVpnExe) continue;
    if (platform::SignalIfStill(process.pid, SIGTERM, isLeftover)) {
      platform::LogNotice("ending OpenVPN left by an earlier run, pid " +
                          std::to_string(process.pid));
      leftovers.push_back(process.pid);
    }
  }
  const auto stillRunning = [&] {
    const auto now = platform::ListProcesses();
    return std::any_of(leftovers.begin(), leftovers.end(), [&](int pid) {
      return std::any_of(now.begin(), now.end(), [&](const auto& p) { return p.pid == pid; });
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + settings_.grace;
  while (stillRunning() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stillRunning()) {
    for (int pid : leftovers) platform::SignalIfStill(pid, SIGKILL, isLeftover);
  }
}

void ServiceControl::DataModuleCreate() {
  EndLeftoverRuns();
  PipeServer1.SetActive(true);
  // The pipe directory exists now (the server makes it); the copies live in a private one.
  profileDir_ = std::make_unique<platform::PrivateDirectory>(settings_.profileDir);
  profileDir_->removeLeftovers();
  launch_.programDir = settings_.programDir;
  launch_.profileDir = profileDir_.get();
  launch_.managementDir = protocol::ManagementDirectory();
  launch_.grace = settings_.grace;
  launch_.killWait = settings_.killWait;
  linux_system::ReconnectWatcher::Settings watch;
  watch.busAddress = settings_.sleepBus;
  reconnect_ = std::make_unique<linux_system::ReconnectWatcher>(
      loop_, watch, [this](auto id, const auto& reason) { RestartRun(id, reason); });
  linux_system::ProtectionSettings protection;
  protection.leakGuard = settings_.leakGuard;
  protection.stateFile = settings_.protectionState.empty()
                             ? protocol::PipeDirectory() + "/protection.state"
                             : settings_.protectionState;
  protection_ = std::make_unique<linux_system::Protection>(loop_, protection);
  if (!settings_.leakGuard) {
    platform::LogNotice("the leak guard is off (TARNWICK_LEAK_GUARD=off)");
  }
}

void ServiceControl::DataModuleDestroy() {
  for (auto& run : runs_) run.thread->StopProcess();
  // Serve the loop meanwhile: the runs hand over their last lines and end records.
  if (!loop_.processUntil([this] { return runs_.empty(); }, settings_.destroyWait)) {
    platform::LogError("OpenVPN runs are slow to end; still waiting");
    // Each run ends by itself once SIGKILL has been given; it only needs the loop served.
    loop_.processUntil([this] { return runs_.empty(); }, std::chrono::hours(24));
  }
  // The last records (end records among them) leave before the pipe server stops.
  loop_.processUntil([this] { return unsent_.empty(); }, settings_.flushWait);
}

Requester ServiceControl::RequesterOf(pipes::PipeHandle pipe) const {
  Requester who;
  who.pipe = pipe;
  if (const auto peer = PipeServer1.ClientCredentials(pipe)) {
    who.uid = peer->uid;
    who.pid = peer->pid;
    who.gid = peer->gid;
    who.groups = peer->groups;
  }
  return who;
}

bool ServiceControl::MayUse(const Requester& who) const {
  if (who.uid == kRoot) return true;
  if (const auto group = platform::GroupId(settings_.allowedGroup)) {
    if (who.gid == *group ||
        std::find(who.groups.begin(), who.groups.end(), *group) != who.groups.end()) {
      return true;
    }
  }
  return platform::InActiveLocalSession(who.pid, who.uid);
}

void ServiceControl::Refuse(pipes::PipeHandle pipe, const Requester& who) {
  platform::LogError("connection " + std::to_string(pipe) + " from " + describe(who) +
                     " refused: the user is not root, has no active local session and is not "
                     "in the group " +
                     settings_.allowedGroup);
  closing_.insert(pipe);
  Write(pipe, notAllowedLine(settings_.allowedGroup));
  if (!unsent_.contains(pipe)) PipeServer1.DropClient(pipe);
}

void ServiceControl::PipeServer1PipeConnect(pipes::TPipeComponent&, pipes::PipeHandle Pipe) {
  const Requester who = RequesterOf(Pipe);
  platform::LogNotice("connection " + std::to_string(Pipe) + " from " + describe(who));
  if (!MayUse(who)) Refuse(Pipe, who);
}

void ServiceControl::PipeServer1PipeDisconnect(pipes::TPipeComponent&, pipes::PipeHandle Pipe) {
  unsent_.erase(Pipe);
  askers_.erase(Pipe);
  closing_.erase(Pipe);
  platform::LogNotice("connection " + std::to_string(Pipe) + " closed");
}

void ServiceControl::PipeServer1PipeSent(pipes::TPipeComponent&, pipes::PipeHandle Pipe,
                                         std::uint32_t) {
  const auto it = unsent_.find(Pipe);
  if (it != unsent_.end() && --it->second <= 0) {
    unsent_.erase(it);
    if (closing_.contains(Pipe)) PipeServer1.DropClient(Pipe);
  }
}

void ServiceControl::PipeServer1PipeMessage(pipes::TPipeComponent&, pipes::PipeHandle Pipe,
                                            std::span<const std::uint8_t> Stream) {
  // A refused connection is not heard.
  if (closing_.contains(Pipe)) return;
  const Requester who = RequesterOf(Pipe);
  const auto lines = protocol::ParseRequestLines(Stream);
  if (lines.empty()) {
    platform::LogError("empty request from " + describe(who) + " abandoned");
    return;
  }
  if (lines[0] == protocol::kConnect) {
    if (lines.size() < 3) {
      platform::LogError("connect request from " + describe(who) +
                         " abandoned: it lacks the command line or the working directory");
      return;
    }
    Connect(who, lines[1], lines[2]);
  } else if (lines[0] == protocol::kDisconnect) {
    Disconnect(who);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(Stream.data()), Stream.size());
    platform::LogNotice("unknown request \"" + LogText(text) + "\" from " + describe(who) +
                        " ignored");
  }
}

void ServiceControl::Connect(const Requester& who, const std::string& commandLine,
                             const std::string& directory) {
  platform::LogNotice("connect request from " + describe(who));
  if (who.uid == static_cast<uid_t>(-1)) {
    platform::LogError("connect request on connection " + std::to_string(who.pipe) +
                       " abandoned: the peer is unknown");
    return;
  }
  if (who.uid != kRoot && HasActiveRun(who.uid)) {
    // One run per user: a second tunnel of the same user would fight the first over routes,
    // and runs are what costs the machine most.
    platform::LogError("connect request from " + describe(who) +
                       " refused: that user has a run in progress");
    Write(who.pipe, kRunActiveLine);
    Write(who.pipe, protocol::kEndMarker);
    Write(who.pipe, protocol::kEndMarker);
    return;
  }
  // From now on this connection has a run of its own: it gives up the records of any other
  // run it took over, which would otherwise mix with its own (and end it early).
  askers_.insert(who.pipe);
  for (auto& run : runs_) {
    if (run.replyPipe == who.pipe && run.asker != who.pipe) run.replyPipe = 0;
  }
  Run& run = runs_.emplace_back();
  run.id = ++lastRunId_;
  run.thread = std::make_unique<Launcher>(loop_, launch_, who);
  reconnect_->AddRun(run.id);
  run.asker = who.pipe;
  run.replyPipe = who.pipe;
  Launcher& th = *run.thread;
  th.OnLine = [this, r = &run](const std::string& line) {
    reconnect_->NoteOutput(r->id, line);
    SendLine(*r, line);
  };
  th.OnTerminate = [this, r = &run] { RunEnded(r); };
  th.OnManagementEndpoint = [this, r = &run](const std::string&) {
    // Before any line of OpenVPN: where the owner's client reaches it.
    r->endpointSent = true;
    if (const auto pipe = ReplyPipeOf(*r)) WriteEndpoint(pipe, *r->thread);
  };
  th.OnPrepare = [this, r = &run](std::string& copy) { return Prepare(*r, copy); };
  th.Start(commandLine, directory);
}

// Launcher thread. The servers are looked up while lookups still leave (a kill switch left by
// an earlier run of the user is lifted by this connect), then pinned and only they are let
// through; OpenVPN reports the tunnel through the up helper.
Launcher::Preparation ServiceControl::Prepare(Run& run, std::string& copy) {
  Launcher::Preparation prepared;
  const Requester& who = run.thread->Owner();
  const std::string helper = settings_.programDir + "/" + kUpHelper;
  if (!isTrustedProgram(helper, settings_.programDir)) {
    prepared.failure = "the leak protection could not be installed: " + helper +
                       " is missing or others could change it";
    return prepared;
  }
  protection_->UserDisconnected(who.uid);
  const auto pinned = linux_system::PinRemotes(copy, linux_system::ResolveHost);
  if (!pinned.ok) {
    prepared.failure = "the VPN server could not be reached: " + pinned.error;
    return prepared;
  }
  try {
    platform::EnsureRootDirectory(launch_.managementDir, 0711);
    run.up = std::make_unique<linux_system::UpListener>(
        launch_.managementDir + "/" + platform::RandomHex(16) + ".up",
        [this, id = run.id](const auto& environment) { return TunnelUp(id, environment); });
  } catch (const std::exception& e) {
    prepared.failure = std::string("the leak protection could not be installed: ") + e.what();
    return prepared;
  }
  const linux_system::TunnelWanter wanter{who.uid, who.pid};
  if (auto error = protection_->Begin(run.id, wanter, pinned.servers); !error.empty()) {
    prepared.failure = error;
    return prepared;
  }
  copy = pinned.copy;
  prepared.arguments = {"--script-security",
                        "2",
                        "--up",
                        quotedWord(helper) + " " + quotedWord(run.up->path()),
                        "--up-restart",
                        "--mark",
                        std::to_string(linux_system::kOpenVpnMark)};
  return prepared;
}

// The up helper's thread, while OpenVPN waits for it.
std::string ServiceControl::TunnelUp(std::uint64_t runId,
                                     const std::map<std::string, std::string>& environment) {
  std::string summary;
  const std::string error = protection_->TunnelUp(runId, environment, summary);
  SendLineOf(runId, "tarnwicksvc: " + (error.empty() ? summary : error) + "\r");
  if (!error.empty()) {
    platform::LogError("run " + std::to_string(runId) + ": " + error);
  } else {
    platform::LogNotice("run " + std::to_string(runId) + ": " + summary);
  }
  return error;
}

void ServiceControl::SendLineOf(std::uint64_t runId, const std::string& line) {
  loop_.post(lifetime_.token(), [this, runId, line] {
    for (auto& run : runs_) {
      if (run.id == runId && !run.ended) SendLine(run, line);
    }
  });
}

void ServiceControl::Disconnect(const Requester& who) {
  // A connection that has asked for a run ends only the runs it asked for: the client sends
  // disconnect requests until its run's first end record, and one of them can arrive after
  // the client's next connection has started the next run. A connection without a run of its
  // own ends every run of its user.
  const bool asker = askers_.contains(who.pipe);
  const auto ends = [&](const Run& run) {
    if (asker) return run.asker == who.pipe || run.replyPipe == who.pipe;
    return who.uid == 0 || run.thread->Owner().uid == who.uid;
  };
  int count = 0;
  for (auto& run : runs_) {
    if (ends(run)) {
      run.userAsked = true;
      run.thread->StopProcess();
      ++count;
    }
  }
  // A tunnel that ended unasked left its kill switch for this user to lift.
  if (!asker && count == 0) protection_->UserDisconnected(who.uid);
  platform::LogNotice("disconnect request from " + describe(who) + ": ending " +
                      std::to_string(count) + " OpenVPN run(s)");
}

bool ServiceControl::HasActiveRun(uid_t uid) const {
  return std::any_of(runs_.begin(), runs_.end(), [uid](const Run& run) {
    return !run.ended && run.thread->Owner().uid == uid;
  });
}

bool ServiceControl::IsConnected(pipes::PipeHandle pipe) const {
  return pipe != 0 && PipeServer1.ClientCredentials(pipe).has_value();
}

pipes::PipeHandle ServiceControl::ReplyPipeOf(Run& run) {
  if (IsConnected(run.replyPipe)) return run.replyPipe;
  // Once the first end record has gone out the run is over for whoever reads it; what follows
  // must not reach a connection that came later.
  if (run.ended) return 0;
  const uid_t owner = run.thread->Owner().uid;
  for (int i = PipeServer1.ClientCount() - 1; i >= 0; --i) {
    const auto pipe = PipeServer1.GetClient(i);
    if (askers_.contains(pipe)) continue;
    const auto peer = PipeServer1.ClientCredentials(pipe);
    if (peer && peer->uid == owner) {
      run.replyPipe = pipe;
      if (run.endpointSent) WriteEndpoint(pipe, *run.thread);
      return pipe;
    }
  }
  return 0;
}

void ServiceControl::Write(pipes::PipeHandle pipe, std::string_view text) {
  const auto record = protocol::BuildRecord(text);
  if (PipeServer1.Write(pipe, record.data(), record.size())) ++unsent_[pipe];
}

void ServiceControl::WriteEndpoint(pipes::PipeHandle pipe, const Launcher& run) {
  const auto record =
      protocol::BuildEndpointRecord(protocol::ManagementEndpoint::Socket(run.ManagementSocket()));
  if (PipeServer1.Write(pipe, record.data(), record.size())) ++unsent_[pipe];
}

void ServiceControl::SendLine(Run& run, const std::string& Aline) {
  const auto pipe = ReplyPipeOf(run);
  if (Aline == protocol::kEndMarker) run.ended = true;
  if (pipe == 0) return;
  // Split what does not fit one record; a launcher never hands over more, but a record must
  // never be written past its end.
  std::string_view rest = Aline;
  do {
    Write(pipe, rest.substr(0, protocol::kRecordTextMax));
    rest.remove_prefix(std::min(rest.size(), protocol::kRecordTextMax));
  } while (!rest.empty());
}

// The second end record, for a client that still reads: only on the connection that had the
// run's records, never on one taken over now.
void ServiceControl::SendEnd(Run& run) {
  if (IsConnected(run.replyPipe)) Write(run.replyPipe, protocol::kEndMarker);
}

// Only ever OpenVPN that this service started, through the launcher that holds it: the client
// holds the run's one management connection, so the service cannot ask there.
void ServiceControl::RestartRun(std::uint64_t id, const std::string& reason) {
  for (auto& run : runs_) {
    if (run.id != id || run.ended) continue;
    platform::LogNotice(reason + ": OpenVPN of " + describe(run.thread->Owner()) +
                        " reconnects now");
    run.thread->RestartProcess();
  }
}

void ServiceControl::RunEnded(Run* run) {
  reconnect_->RemoveRun(run->id);
  protection_->RunEnded(run->id, run->userAsked);
  SendEnd(*run);
  // The thread has done its work; destroying it only joins it.
  runs_.remove_if([run](const Run& r) { return &r == run; });
}

}  // namespace tarnwick::service
