#include "service/service_control.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/system_log.h"
#include "platform/user_access.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"
#include "protocol/request_codec.h"
#include "service/log_text.h"

namespace tarnwick::service {

namespace {

constexpr const char* kRunActiveLine =
    "tarnwicksvc: another connection of this user has a VPN connection in progress; "
    "disconnect it first\r";

}  // namespace

bool SessionChangeEndsRun(const Requester& owner, const platform::SessionChange& change) {
  if (change.kind != platform::SessionChange::Kind::Logoff) return false;
  // Session 0 holds the services, never a user's log-on.
  if (!owner.session || change.session == 0) return false;
  return *owner.session == change.session;
}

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
    platform::LogError("connection from " + Describe(peer) +
                       " closed: that user has too many connections");
  };
  // The pipes report errno values on every system, never Windows error codes.
  PipeServer1.OnPipeError = [](auto&, auto pipe, auto context, int code) {
    platform::LogError(std::string(context == pipes::pcListener ? "listener" : "connection") +
                       " error on pipe " + std::to_string(pipe) + ": " +
                       std::generic_category().message(code));
  };
  DataModuleCreate();
}

ServiceControl::~ServiceControl() {
  DataModuleDestroy();
}

void ServiceControl::DataModuleCreate() {
  RunSystem::Hooks hooks;
  hooks.sendLine = [this](auto id, auto line) { SendLineOf(id, line); };
  hooks.restart = [this](auto id, const auto& reason) { RestartRun(id, reason); };
  hooks.end = [this](auto id) { EndRunOfGoneClient(id); };
  system_ = MakeRunSystem(loop_, settings_, std::move(hooks));
  system_->EndLeftoverRuns();
  PipeServer1.SetActive(true);
  // The pipe directory exists now (the server makes it); the copies live in a private one.
  profileDir_ = std::make_unique<platform::PrivateDirectory>(settings_.profileDir);
  profileDir_->removeLeftovers();
  launch_.programDir = settings_.programDir;
  launch_.profileDir = profileDir_.get();
  launch_.managementDir = protocol::ManagementDirectory();
  launch_.managementPort = settings_.managementPort;
  launch_.grace = settings_.grace;
  launch_.killWait = settings_.killWait;
  system_->Start();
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
    who.sid = peer->sid;
    who.session = peer->session;
    who.token = peer->token;
  }
  const auto privileged = privileged_.find(pipe);
  who.privileged = privileged != privileged_.end() && privileged->second;
  return who;
}

void ServiceControl::Refuse(pipes::PipeHandle pipe, const Requester& who, const std::string& line,
                            const std::string& reason) {
  platform::LogError("connection " + std::to_string(pipe) + " from " + Describe(who) +
                     " refused: " + reason);
  closing_.insert(pipe);
  Write(pipe, line);
  if (!unsent_.contains(pipe)) PipeServer1.DropClient(pipe);
}

void ServiceControl::PipeServer1PipeConnect(pipes::TPipeComponent&, pipes::PipeHandle Pipe) {
  // Read once, while the peer process surely is the one that connected.
  if (const auto peer = PipeServer1.ClientCredentials(Pipe)) {
    privileged_[Pipe] = platform::IsPrivilegedPeer(*peer);
  }
  const Requester who = RequesterOf(Pipe);
  platform::LogNotice("connection " + std::to_string(Pipe) + " from " + Describe(who) +
                      (who.privileged ? " (privileged)" : ""));
  std::string reason;
  if (const auto line = system_->Refusal(who, reason); !line.empty()) {
    Refuse(Pipe, who, line, reason);
  }
}

void ServiceControl::PipeServer1PipeDisconnect(pipes::TPipeComponent&, pipes::PipeHandle Pipe) {
  unsent_.erase(Pipe);
  askers_.erase(Pipe);
  closing_.erase(Pipe);
  privileged_.erase(Pipe);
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
    platform::LogError("empty request from " + Describe(who) + " abandoned");
    return;
  }
  if (lines[0] == protocol::kConnect) {
    if (lines.size() < 3) {
      platform::LogError("connect request from " + Describe(who) +
                         " abandoned: it lacks the command line or the working directory");
      return;
    }
    Connect(who, lines[1], lines[2]);
  } else if (lines[0] == protocol::kDisconnect) {
    Disconnect(who, lines.size() > 1 && lines[1] == protocol::kSwitching);
  } else if (lines[0] == protocol::kSettings) {
    AnswerSettings(who, lines);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(Stream.data()), Stream.size());
    platform::LogNotice("unknown request \"" + LogText(text) + "\" from " + Describe(who) +
                        " ignored");
  }
}

void ServiceControl::Connect(const Requester& who, const std::string& commandLine,
                             const std::string& directory) {
  platform::LogNotice("connect request from " + Describe(who));
  if (!who.Known()) {
    platform::LogError("connect request on connection " + std::to_string(who.pipe) +
                       " abandoned: the peer is unknown");
    return;
  }
  if (AnotherUsersTunnel(who)) {
    platform::LogError("connect request from " + Describe(who) +
                       " refused: another user's tunnel is wanted");
    // A machine has one routing table and one resolver: one user's tunnel at a time.
    RefuseRun(who.pipe, "tarnwicksvc: " + std::string(protocol::kAnotherUsersTunnel) + "\r");
    return;
  }
  if (!who.privileged && HasActiveRun(who)) {
    // One run per user: a second tunnel of the same user would fight the first over routes,
    // and runs are what costs the machine most.
    platform::LogError("connect request from " + Describe(who) +
                       " refused: that user has a run in progress");
    RefuseRun(who.pipe, kRunActiveLine);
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
  system_->RunAdded(run.id);
  run.asker = who.pipe;
  run.replyPipe = who.pipe;
  Launcher& th = *run.thread;
  th.OnLine = [this, r = &run](const std::string& line) {
    system_->NoteOutput(r->id, line);
    SendLine(*r, line);
  };
  th.OnTerminate = [this, r = &run] { RunEnded(r); };
  th.OnManagementEndpoint = [this, r = &run](const protocol::ManagementEndpoint&) {
    // Before any line of OpenVPN: where the owner's client reaches it.
    r->endpointSent = true;
    if (const auto pipe = ReplyPipeOf(*r)) WriteEndpoint(pipe, *r->thread);
  };
  th.OnPrepare = [this, id = run.id, who](std::string& copy) {
    return system_->Prepare(id, who, copy);
  };
  th.Start(commandLine, directory);
}

void ServiceControl::SendLineOf(std::uint64_t runId, const std::string& line) {
  loop_.post(lifetime_.token(), [this, runId, line] {
    for (auto& run : runs_) {
      if (run.id == runId && !run.ended) SendLine(run, line);
    }
  });
}

// A run refused before it started: the line, then both end records, as a run that ended.
void ServiceControl::RefuseRun(pipes::PipeHandle pipe, std::string_view line) {
  Write(pipe, line);
  Write(pipe, protocol::kEndMarker);
  Write(pipe, protocol::kEndMarker);
}

// The settings hold for every user of the machine: only a user allowed to use the service
// changes them (asked again here, as a login session may have ended since the connection was
// made), and every change is logged with who asked.
void ServiceControl::AnswerSettings(const Requester& who, const std::vector<std::string>& lines) {
  const auto request = protocol::ParseSettingsRequest(lines);
  std::string reason;
  if (!who.Known()) {
    reason = "the peer is unknown";
  } else if (!request) {
    reason = "it is not a settings request this service knows";
  } else if (std::string why; !system_->Refusal(who, why).empty()) {
    reason = why.empty() ? "the user may not use the service" : why;
  }
  if (!reason.empty()) {
    platform::LogError("settings request from " + Describe(who) + " refused: " + reason);
    Write(who.pipe, protocol::kSettingsRefused);
    return;
  }
  std::string error;
  const auto inForce = system_->Settings(*request, error);
  const std::string answer = protocol::SettingsAnswer(inForce);
  if (*request) {
    const std::string asked = lines[1];
    if (error.empty()) {
      platform::LogNotice("settings changed by " + Describe(who) + " (" + asked +
                          "): " + LogText(answer));
    } else {
      platform::LogError("settings change by " + Describe(who) + " (" + asked +
                         ") failed: " + error + "; " + LogText(answer));
    }
  }
  Write(who.pipe, answer);
}

void ServiceControl::Disconnect(const Requester& who, bool switching) {
  // A connection that has asked for a run ends only the runs it asked for: the client sends
  // disconnect requests until its run's first end record, and one of them can arrive after
  // the client's next connection has started the next run. A connection without a run of its
  // own ends every run of its user.
  const bool asker = askers_.contains(who.pipe);
  const auto ends = [&](const Run& run) {
    if (asker) return run.asker == who.pipe || run.replyPipe == who.pipe;
    return who.privileged || run.thread->Owner().SameUser(who);
  };
  int count = 0;
  for (auto& run : runs_) {
    if (ends(run)) {
      run.end = switching ? RunSystem::RunEnd::Switching : RunSystem::RunEnd::Disconnect;
      run.thread->StopProcess();
      ++count;
    }
  }
  // A tunnel that ended unasked, or a switch whose next run never came, left its kill switch
  // for this user to lift.
  if (count == 0 && !switching) system_->UserDisconnected(who);
  platform::LogNotice("disconnect request from " + Describe(who) + ": ending " +
                      std::to_string(count) + " OpenVPN run(s)");
}

bool ServiceControl::AnotherUsersTunnel(const Requester& who) const {
  const bool runOfOther = std::any_of(runs_.begin(), runs_.end(), [&who](const Run& run) {
    return !run.ended && !run.thread->Owner().SameUser(who);
  });
  return runOfOther || system_->HeldByAnotherUser(who);
}

bool ServiceControl::HasActiveRun(const Requester& who) const {
  return std::any_of(runs_.begin(), runs_.end(), [&who](const Run& run) {
    return !run.ended && run.thread->Owner().SameUser(who);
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
  const Requester& owner = run.thread->Owner();
  for (int i = PipeServer1.ClientCount() - 1; i >= 0; --i) {
    const auto pipe = PipeServer1.GetClient(i);
    if (askers_.contains(pipe)) continue;
    if (PipeServer1.ClientCredentials(pipe) && RequesterOf(pipe).SameUser(owner)) {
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
  const auto record = protocol::BuildEndpointRecord(run.Endpoint());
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
    platform::LogNotice(reason + ": OpenVPN of " + Describe(run.thread->Owner()) +
                        " reconnects now");
    run.thread->RestartProcess();
  }
}

void ServiceControl::SessionChanged(const platform::SessionChange& change) {
  for (auto& run : runs_) {
    if (run.ended || !SessionChangeEndsRun(run.thread->Owner(), change)) continue;
    platform::LogNotice("session " + std::to_string(change.session) +
                        " has logged off; ending the OpenVPN run of " +
                        Describe(run.thread->Owner()));
    run.end = RunSystem::RunEnd::Disconnect;
    run.thread->StopProcess();
  }
}

// The client that asked for the run has ended: nobody manages its OpenVPN any more.
void ServiceControl::EndRunOfGoneClient(std::uint64_t id) {
  for (auto& run : runs_) {
    if (run.id != id || run.ended) continue;
    platform::LogNotice("the client of " + Describe(run.thread->Owner()) +
                        " has ended; ending its OpenVPN run");
    run.end = RunSystem::RunEnd::Disconnect;
    run.thread->StopProcess();
  }
}

void ServiceControl::RunEnded(Run* run) {
  system_->RunEnded(run->id, run->end);
  SendEnd(*run);
  // The thread has done its work; destroying it only joins it.
  runs_.remove_if([run](const Run& r) { return &r == run; });
}

}  // namespace tarnwick::service
