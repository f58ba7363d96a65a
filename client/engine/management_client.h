#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/account_login.h"
#include "client/engine/management_line.h"
#include "platform/main_loop.h"
#include "protocol/record_codec.h"

namespace tarnwick::platform {
class TcpClient;
}

namespace tarnwick::engine {

class ManagementClient;
using TOnManagementConnected = std::function<void(ManagementClient& Sender)>;

// What became of one of OpenVPN's password requests on the run's endpoint.
struct PasswordEvent {
  enum class Kind {
    Answered,      // the account's user name and password were sent
    Refused,       // the server refused them; OpenVPN was told to end (SIGTERM)
    Unanswerable,  // it asked for something the client cannot give; OpenVPN was told to end
    Unsendable,    // the account's user name is empty or a value holds a line break; ditto
  };
  Kind kind = Kind::Answered;
  std::string line;  // OpenVPN's notification as received; it carries no secret
  // Answered: the user name command as sent. Unanswerable: what OpenVPN asked for.
  std::string detail;
};

// The client of OpenVPN's management interface (TdmManagementLogic): releases OpenVPN's hold,
// turns on its state notifications, and later sends "exit". On the run's own endpoint it also
// answers OpenVPN's request for the account's user name and password, and only there: that
// endpoint is for this user alone (a socket served by root, or a port whose password only this
// user was given). After each command sent through Connect it reads at most one waiting reply
// line and writes it to the debug output; no password reaches any output. Main thread only.
// Connect blocks while it works (at most three connection attempts 500 ms apart, and a 500 ms
// reply wait per command); ConnectInBackground does the same work on a worker thread and
// reports back through the main loop, so the window stays responsive.
class ManagementClient {
 public:
  ManagementClient();
  ~ManagementClient();
  ManagementClient(const ManagementClient&) = delete;
  ManagementClient& operator=(const ManagementClient&) = delete;

  // Connects (up to three attempts, 500 ms after each failed one), then sends "hold release"
  // and "state on". Returns false when the client could not be prepared; throws
  // std::runtime_error("error not connected") when no attempt succeeded.
  bool Connect(const std::string& AHost, int APort);
  // Connect's work on a worker thread: done(error) is posted to the main thread when it is
  // over, with an empty error once the hold is released, else why not (OnConnected is posted
  // too when the TCP connection came). Commands, Disconnect and the destructor wait for the
  // worker first; Disconnect and the destructor also stop it (between its blocking calls).
  void ConnectInBackground(platform::MainLoop& loop, const std::string& AHost, int APort,
                           std::function<void(const std::string& error)> done);
  // The run's own endpoint: connects to its Unix socket or its port on 127.0.0.1 (up to three
  // attempts, 500 ms apart). A socket's listener that is not root is refused before anything
  // is sent; on a port, OpenVPN's password prompt is answered with the endpoint's password
  // first, and a refused password ends the connection with an error. Then it sends
  // "state on" and "hold release" and keeps reading the connection on a worker thread until
  // Disconnect. Each state notification reaches onState on the main thread; done(error) is
  // posted once the hold is released (empty error) or the connection failed or went away
  // before (the reason). A line over ManagementLineReader::kMaxLine ends the connection with
  // an error. Commands sent meanwhile go out on the worker, in order.
  // `Need 'Auth' username/password` is answered with login (the worker's own copy, wiped when
  // it ends) at once, on the worker; every password request reaches onPassword on the main
  // thread. After a refusal, or a request it cannot answer, the worker sends "signal SIGTERM"
  // and answers no request again: OpenVPN never retries the same wrong credentials.
  void ConnectToEndpoint(platform::MainLoop& loop, const protocol::ManagementEndpoint& endpoint,
                         const AccountLogin& login,
                         std::function<void(const ManagementState& state)> onState,
                         std::function<void(const PasswordEvent& event)> onPassword,
                         std::function<void(const std::string& error)> done);
  // Writes the command and CR LF; waits up to 500 ms for a reply and echoes one line of it to
  // the debug output. Throws "error not connected" without an open connection.
  void SendCommand(const std::string& ACmd);
  // Closes and releases the connection when there is an open one.
  void Disconnect();

  // Fired on the main thread when the TCP connection is established.
  void SetOnConnected(TOnManagementConnected h) { onConnected_ = std::move(h); }
  // True while a connection object is held (after Connect, until Disconnect releases it): how
  // a caller sees that Disconnect released the connection and a refused port held none.
  bool HasClient() const { return socket_ != nullptr; }

  static constexpr int kAttempts = 3;
  static constexpr std::chrono::milliseconds kRetryDelay{500};
  static constexpr std::chrono::milliseconds kReplyWait{500};

 private:
  void tcpClientConnected();
  bool Prepare(int APort);
  bool Attach(const std::string& AHost, int APort, std::stop_token stop);
  void Send(const std::string& ACmd);
  void StopWorker();
  // The endpoint worker's work; the reason it ended, empty when it was stopped.
  struct EndpointRun;
  std::string Serve(const protocol::ManagementEndpoint& endpoint, EndpointRun& run,
                    std::stop_token stop);
  // Answers a TCP endpoint's password prompt; the reason it failed, empty on success or when
  // stopped.
  std::string LogIn(const std::string& password, std::stop_token stop);
  // Handles one `>PASSWORD:` line; false when the connection failed.
  bool AnswerPassword(std::string_view line, const PasswordRequest& request, EndpointRun& run);
  bool SendQueued();

  TOnManagementConnected onConnected_;
  std::unique_ptr<platform::TcpClient> socket_;  // the worker's alone while it runs
  platform::Lifetime lifetime_;
  // Commands for the endpoint worker, sent in order on its thread.
  std::mutex queueMutex_;
  std::vector<std::string> queue_;
  bool serving_ = false;  // main thread: an endpoint worker owns the connection
  std::jthread worker_;
};

}  // namespace tarnwick::engine
