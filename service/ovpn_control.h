#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "pipes/pipe_server.h"
#include "platform/checked_files.h"
#include "platform/main_loop.h"
#include "service/ovpn_thread.h"

namespace tarnwick::service {

// The service's control module: serves the pipe, answers connect and disconnect requests, and
// sends every record. Everything here runs on the main thread of the loop it is given.
//
// Records of a run go to the connection that asked for it; when that connection has gone, to
// the newest connection of the same user, and otherwise nowhere. A disconnect request ends
// the runs of the user who sends it (every run, when root sends it), never other processes.
class TdmOvpnControl {
 public:
  struct Settings {
    // The directory of tarnwicksvc and its `openvpn`.
    std::string programDir;
    // Root-only directory for validated profile copies.
    std::string profileDir;
    std::chrono::milliseconds grace{10000};
    std::chrono::milliseconds killWait{5000};
    // How long destruction serves the loop while the runs end.
    std::chrono::milliseconds destroyWait{30000};
    // How long destruction lets records already queued leave before the pipe server stops.
    std::chrono::milliseconds flushWait{2000};
  };

  // Makes the pipe server active; throws when it cannot serve (another server holds the pipe,
  // or the directories cannot be made).
  TdmOvpnControl(platform::MainLoop& loop, Settings settings);
  // Ends every OpenVPN run (SIGTERM, SIGKILL after the grace period) and waits for the runs'
  // end records to be sent, then stops the pipe server.
  ~TdmOvpnControl();
  TdmOvpnControl(const TdmOvpnControl&) = delete;
  TdmOvpnControl& operator=(const TdmOvpnControl&) = delete;

  pipes::TPipeServer PipeServer1;

  // Runs not yet finished.
  std::size_t RunCount() const { return runs_.size(); }

 private:
  void DataModuleCreate();
  void EndLeftoverRuns() const;
  void DataModuleDestroy();
  void PipeServer1PipeConnect(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe);
  void PipeServer1PipeDisconnect(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe);
  void PipeServer1PipeSent(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe,
                           std::uint32_t Size);
  void PipeServer1PipeMessage(pipes::TPipeComponent& Sender, pipes::PipeHandle Pipe,
                              std::span<const std::uint8_t> Stream);
  void Connect(const Requester& who, const std::string& commandLine, const std::string& directory);
  void Disconnect(const Requester& who);
  void SendLine(TOvpnThread& run, const std::string& Aline);
  void SendEnd(TOvpnThread& run);
  void RunEnded(TOvpnThread* run);
  pipes::PipeHandle ReplyPipeOf(TOvpnThread& run);
  Requester RequesterOf(pipes::PipeHandle pipe) const;

  platform::MainLoop& loop_;
  Settings settings_;
  std::unique_ptr<platform::PrivateDirectory> profileDir_;
  LaunchSettings launch_;
  // The newest connection; 0 while none has connected.
  pipes::PipeHandle FReturnPipe = 0;
  // The most recently started run while it runs, else nullptr.
  TOvpnThread* FTh = nullptr;
  std::list<std::unique_ptr<TOvpnThread>> runs_;
  // Records queued and not yet sent, per connection, so a stop can let them leave first.
  std::map<pipes::PipeHandle, int> unsent_;
};

}  // namespace tarnwick::service
