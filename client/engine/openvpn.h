#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/engine/log_sink.h"
#include "client/engine/types.h"
#include "platform/main_loop.h"

namespace tarnwick::engine {

class TOpenVPNConf;
class TOpenVPN;
class TOpenVPNProcTh;
struct ServiceChannel;

using TOnStateChange = std::function<void(TOpenVPNState AState)>;
// Sender is the runner that fired the event.
using TOnRunnerEvent = std::function<void(TOpenVPN& Sender)>;
using TOnLineAvailable = std::function<void(const std::string& ALine, TOpenVPNProcTh& AThd)>;

// The OpenVPN command line's options for a profile at path: --config "<path>" and the
// management options.
std::string OpenVPNParameters(const std::string& profilePath);
// The connect request's text (without its NUL): "connect", CR, the command line, CR, the
// working folder. binFilePath is the folder of the openvpn executable, without a final '/'.
std::string ConnectRequest(const std::string& binFilePath, const std::string& profilePath);

// The process thread of one run: opens the service's socket, checks that root or this user
// serves it, sends the connect request, and hands every record's line to the main thread
// synchronously, one at a time, in order. While a stop is in progress it sends a disconnect
// request after each handled line. It ends after the end record, a failed or empty read, or an
// error in the exchange (including one raised by the main thread while it handled a line);
// then it posts its termination to the owner. It keeps itself alive while it runs, so the
// owner may let go of it at any time.
class TOpenVPNProcTh : public std::enable_shared_from_this<TOpenVPNProcTh> {
 public:
  // The thread's copy of the run state: written by the owner's SetState on the main thread and
  // by the thread itself (opsStopped at the end record).
  std::atomic<TOpenVPNState> FState;
  // Set by the owner's Stop and never cleared: a stop in progress survives any later state
  // change (for example OpenVPN reporting that its management client went away), so the
  // service is always asked to end OpenVPN once a stop began.
  std::atomic<bool> FStopRequested{false};
  TOnLineAvailable FOnLineAvailable;
  std::string FLine;
  std::string FMsg;
  const std::string FBinFilePath;

  // Main thread: owner alive-token, the loop, the owner's log, the run's parameters.
  TOpenVPNProcTh(platform::MainLoop& loop, platform::ReceiverToken owner, ILogSink* log,
                 std::string binFilePath, std::string confFilePath, TOpenVPNState state);
  ~TOpenVPNProcTh();
  TOpenVPNProcTh(const TOpenVPNProcTh&) = delete;
  TOpenVPNProcTh& operator=(const TOpenVPNProcTh&) = delete;

  // Main thread, before Resume: what the thread posts to the owner as its last act.
  void SetOnTerminate(std::function<void()> f) { onTerminate_ = std::move(f); }
  // Starts the thread (detached; it holds itself).
  void Resume();
  // Main thread: sends a disconnect request now when the connection is open. Best effort.
  void SendStopRequest();
  // Main thread: the owner lets go. Nothing of the owner is called any more; the connection is
  // shut down (after a last disconnect request) so a blocked read returns at once.
  void Abandon(bool askServiceToStop);
  // True once the thread has made its last call into the main loop.
  bool Finished() const { return finished_.load(); }
  // True while the main thread runs one of this thread's synchronous steps.
  bool InStep() const { return inStep_; }

  // Fixed record and request texts of the exchange.
  static constexpr std::chrono::milliseconds kBusyWait{20000};

 private:
  void Execute();
  void Exchange();
  void DoLogMsg();
  void DoLineAvailable();
  void Synchronized(const std::function<void()>& step);
  void SendDisconnect();

  platform::MainLoop& loop_;
  platform::ReceiverToken owner_;
  ILogSink* log_;
  std::function<void()> onTerminate_;
  const std::string confFilePath_;
  std::shared_ptr<ServiceChannel> channel_;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> finished_{false};
  bool inStep_ = false;  // main thread only
};

// Runs OpenVPN once per connection attempt through the service and keeps the state of that
// run. Main thread only; every event is raised on the main thread:
// - OnStateChange after every real change of state (never for the silent change of Start);
// - OnManagementReady when OpenVPN waits for its management client to release the hold;
// - OnAuthNeeded when OpenVPN asks for credentials.
// A run ends only when its process thread ends (state opsStopped).
class TOpenVPN {
 public:
  // log may be null.
  TOpenVPN(platform::MainLoop& loop, ILogSink* log);
  // Safe while a run's thread still runs: the thread is let go, the service is asked to end
  // OpenVPN, and the thread is waited for (the loop is served meanwhile) unless this is called
  // from inside one of the thread's own line handlers, in which case the thread ends on its own
  // without touching anything freed.
  ~TOpenVPN();
  TOpenVPN(const TOpenVPN&) = delete;
  TOpenVPN& operator=(const TOpenVPN&) = delete;

  // Ends stray OpenVPN processes, then starts a run with the profile unless one is starting or
  // up. Errors: "must has OPENVPNCONFIG", "Error openvpn.exe file not found",
  // "OpenVPN Thread already started" (std::runtime_error).
  void Start(TOpenVPNConf* AConf);
  // Marks the run as stopping; the service is asked to end OpenVPN at once and again after
  // every line handled until the run has ended.
  void Stop();
  // Ends the run from the client side without waiting for the service: the thread is let go,
  // the service is asked to end OpenVPN, and the state becomes opsStopped at once.
  void Abort();

  TOpenVPNState State() const { return FState; }
  const std::string& BinFilePath() const { return FBinFilePath; }
  void SetBinFilePath(std::string path) { FBinFilePath = std::move(path); }
  TOpenVPNConf* ConnectedConfig() const { return FConf; }
  const std::string& AssignedIP() const { return FAssignedIP; }
  // The running process thread, or null.
  const std::shared_ptr<TOpenVPNProcTh>& Thread() const { return FTh; }

  void SetOnStateChange(TOnStateChange h) { FOnStateChange = std::move(h); }
  void SetOnManagementReady(TOnRunnerEvent h) { FOnManagementReady = std::move(h); }
  void SetOnAuthNeeded(TOnRunnerEvent h) { FAuthNeeded = std::move(h); }
  // What Start runs first to end stray OpenVPN processes; by default it ends every process
  // named openvpn.
  void SetStrayKiller(std::function<void()> kill) { strayKiller_ = std::move(kill); }

  // The output interpreter: judges one OpenVPN output line by itself and moves the state,
  // stops the run, records the tunnel address or fires an event.
  void ParseLine(const std::string& ALine);

 private:
  void SetState(TOpenVPNState AState);
  void ThreadTerminated(std::uint64_t run);
  void LineAvailable(const std::string& ALine, TOpenVPNProcTh& AThd);
  void AddLog(const std::string& text);
  void LetGo(std::shared_ptr<TOpenVPNProcTh> thread);

  platform::MainLoop& loop_;
  ILogSink* log_;
  std::string FBinFilePath;
  TOpenVPNState FState = TOpenVPNState::opsStopped;
  TOpenVPNConf* FConf = nullptr;
  std::string FAssignedIP;
  TOnRunnerEvent FOnManagementReady;
  TOnStateChange FOnStateChange;
  TOnRunnerEvent FAuthNeeded;
  std::shared_ptr<TOpenVPNProcTh> FTh;
  std::uint64_t runSerial_ = 0;  // names the run of FTh
  // Threads let go of by Abort that may still be finishing; waited for by the destructor.
  std::vector<std::shared_ptr<TOpenVPNProcTh>> letGo_;
  std::function<void()> strayKiller_;
  platform::Lifetime lifetime_;
};

}  // namespace tarnwick::engine
