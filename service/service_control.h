#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "pipes/pipe_server.h"
#include "platform/checked_files.h"
#include "platform/main_loop.h"
#include "platform/service_manager.h"
#include "service/launcher.h"
#include "service/run_system.h"
#include "service/service_settings.h"

namespace tarnwick::service {

// The service's control module (TdmOvpnControl): serves the pipe, answers connect and disconnect
// requests, and sends every record. Everything here runs on the main thread of the loop it is
// given.
//
// A connection receives only the records of its own run. When the connection that asked for a
// run has gone, the newest connection of the same user that has not asked for a run of its own
// takes over the rest of the run's records, until it asks for one itself; a run whose first end
// record has been handed over is taken over by none, so its second end record goes to the
// connection that has its records by then, or nowhere. A disconnect request ends the runs its
// connection asked for; from a connection that has asked for none, the runs of its user (every
// run, when root or, on Windows, LocalSystem or an elevated Administrator sends it). It never
// ends other processes. One user's tunnel at a time: while another user's run is wanted (or its
// kill switch holds), a connect is refused with a line, root's included; root may end it.
// Whether a change of a session ends a run of owner: the log-off of the session its client
// ran in (Windows, read from the connection's token). Every process of a session ends with its
// log-off whatever user it runs as (an elevated "run as" client too), so the session decides,
// not the SID; the same user's other sessions keep their tunnel. Where the owner's session is
// unknown (Linux) no change ends a run.
bool SessionChangeEndsRun(const Requester& owner, const platform::SessionChange& change);

class ServiceControl {
 public:
  using Settings = ServiceSettings;

  // Makes the pipe server active; throws when it cannot serve (another server holds the pipe,
  // or the directories cannot be made).
  ServiceControl(platform::MainLoop& loop, Settings settings);
  // Ends every OpenVPN run (asked first, forced after the grace period) and waits for the runs'
  // end records to be sent, then stops the pipe server.
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  pipes::TPipeServer PipeServer1;

  // Runs not yet finished.
  std::size_t RunCount() const { return runs_.size(); }

  // A user's session has changed (see SessionChangeEndsRun): a log-off ends the runs asked
  // from that session, as a disconnect would, also when its client was killed or hangs.
  void SessionChanged(const platform::SessionChange& change);

 private:
  void DataModuleCreate();
  void DataModuleDestroy();
  void PipeServer1PipeConnect(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe);
  void PipeServer1PipeDisconnect(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe);
  void PipeServer1PipeSent(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe,
                           std::uint32_t Size);
  void PipeServer1PipeMessage(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe,
                              std::span<const std::uint8_t> Stream);
  void Refuse(pipes::PipeHandle pipe, const Requester& who, const std::string& line,
              const std::string& reason);
  bool HasActiveRun(const Requester& who) const;
  bool AnotherUsersTunnel(const Requester& who) const;
  void RefuseRun(pipes::PipeHandle pipe, std::string_view line);
  void EndRunOfGoneClient(std::uint64_t id);
  void Connect(const Requester& who, const std::string& commandLine, const std::string& directory);
  void AnswerSettings(const Requester& who, const std::vector<std::string>& lines);
  void Disconnect(const Requester& who, bool switching);
  struct Run;
  void SendLine(Run& run, const std::string& Aline);
  void SendEnd(Run& run);
  void RunEnded(Run* run);
  void Write(pipes::PipeHandle pipe, std::string_view text);
  // The endpoint record of a run, to its asker first and to a connection that takes it over.
  void WriteEndpoint(pipes::PipeHandle pipe, const Launcher& run);
  bool IsConnected(pipes::PipeHandle pipe) const;
  pipes::PipeHandle ReplyPipeOf(Run& run);
  void SendLineOf(std::uint64_t runId, const std::string& line);
  Requester RequesterOf(pipes::PipeHandle pipe) const;
  void RestartRun(std::uint64_t id, const std::string& reason);

  platform::MainLoop& loop_;
  Settings settings_;
  std::unique_ptr<platform::PrivateDirectory> profileDir_;
  LaunchSettings launch_;
  // What the system adds around the runs (see RunSystem).
  std::unique_ptr<RunSystem> system_;
  struct Run {
    // The run's name for the system's additions (Linux: the up plugin, the leak protection
    // and the reconnect watcher).
    std::uint64_t id = 0;
    // Set by a disconnect request: whether the run's kill switch goes with it.
    RunSystem::RunEnd end = RunSystem::RunEnd::Unasked;
    std::unique_ptr<Launcher> thread;
    // The connection that asked for the run.
    pipes::PipeHandle asker = 0;
    // The connection that receives its records: the asker, one that took over, or 0.
    pipes::PipeHandle replyPipe = 0;
    // Set once the first end record has been handed over.
    bool ended = false;
    // Set once the launcher has named the management endpoint; a connection that takes over
    // the run is told it first.
    bool endpointSent = false;
  };
  std::list<Run> runs_;
  // Posts from the up listeners' threads reach this object only while it lives.
  platform::Lifetime lifetime_;
  // Connections that have asked for a run; they never take over another run's records.
  std::set<pipes::PipeHandle> askers_;
  // Records queued and not yet sent, per connection, so a stop can let them leave first.
  std::map<pipes::PipeHandle, int> unsent_;
  // Refused connections, closed once their refusal record has left.
  std::set<pipes::PipeHandle> closing_;
  // Whether each connection's peer was privileged when it connected (see Requester).
  std::map<pipes::PipeHandle, bool> privileged_;
  std::uint64_t lastRunId_ = 0;
};

}  // namespace tarnwick::service
