#pragma once

// OpenVPN's management protocol as the client reads it: lines of bounded length and the
// fields of its real-time state notifications. Pure text handling, no I/O.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::engine {

// Cuts the bytes of a management connection into lines (LF ends a line; a CR before it is
// dropped). A line is at most kMaxLine bytes: once that many bytes are held without an LF, the
// reader has failed for good and feed returns false; nothing more is held.
class ManagementLineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;
  using Emit = std::function<void(std::string_view line)>;
  // Emits each completed line; false once a line has run over kMaxLine.
  bool feed(std::string_view bytes, const Emit& emit);
  bool failed() const { return failed_; }
  std::size_t held() const { return partial_.size(); }

 private:
  std::string partial_;
  bool failed_ = false;
};

// One real-time state notification, `>STATE:<time>,<state>,<detail>,<local address>,...`.
struct ManagementState {
  long long time = 0;
  std::string state;         // CONNECTING, WAIT, AUTH, GET_CONFIG, ASSIGN_IP, CONNECTED, ...
  std::string detail;        // for CONNECTED: SUCCESS or ERROR
  std::string localAddress;  // the tunnel address, when given
};

// The fields of a state notification; nullopt for any other line, and for one whose time is
// not a number or whose state is not an upper-case word.
std::optional<ManagementState> ParseStateLine(std::string_view line);

// True for the notification that the tunnel is up: state CONNECTED with result SUCCESS.
inline bool IsConnectedSuccess(const ManagementState& s) {
  return s.state == "CONNECTED" && s.detail == "SUCCESS";
}

// True for the notification that OpenVPN is restarting its connection (after a SIGUSR1 from
// the service on a resume or a network change, or its own ping time-out): the tunnel is down
// until the next CONNECTED.
inline bool IsReconnecting(const ManagementState& s) {
  return s.state == "RECONNECTING";
}

// The pause OpenVPN asks for in `>HOLD:Waiting for hold release:N` (N seconds; none named is no
// pause); nullopt for any other line.
std::optional<std::chrono::seconds> HoldPause(std::string_view line);

// How long to wait before releasing a hold that came back after a restart. OpenVPN leaves its
// pause between restarts to whoever holds it, so without one a run whose network is gone would
// restart hundreds of times a second. The pause it names is kept; restarts that follow each
// other closely are also spaced by kRestartGap, while the first after a calm spell (a resume,
// a route change) goes at once. Never above kLongestHoldPause.
inline constexpr std::chrono::milliseconds kRestartGap{1000};
inline constexpr std::chrono::seconds kLongestHoldPause{60};
std::chrono::milliseconds HoldReleaseDelay(std::chrono::seconds asked,
                                           std::chrono::milliseconds sinceLastRelease);

// What a `>PASSWORD:` notification asks of the client.
enum class PasswordRequestKind {
  NeedAuth,      // the user name and password of the account
  AuthRefused,   // the server refused the user name and password it was given
  Unanswerable,  // something the client cannot give (key passphrase, challenge, proxy login)
  Ignored,       // needs nothing (an auth token the server hands out, a later failure notice)
};

struct PasswordRequest {
  PasswordRequestKind kind = PasswordRequestKind::Ignored;
  // Unanswerable: what is asked for, in plain words ("the passphrase of a private key").
  std::string what;
};

// The request of a `>PASSWORD:` line; nullopt for any other line.
std::optional<PasswordRequest> ParsePasswordLine(std::string_view line);

// The value as one quoted argument of a management command: in double quotes, with backslash
// and double quote escaped by a backslash. nullopt when it holds a CR, LF or NUL, which would
// end the command early and start another.
std::optional<std::string> QuoteManagementArg(std::string_view value);

// The two commands that answer `Need 'Auth' username/password`, without their line ends;
// nullopt when the user name is empty or either value cannot be quoted.
std::optional<std::vector<std::string>> AuthAnswer(std::string_view user,
                                                   std::string_view password);

// The password command as the log shows it: the password never appears.
inline constexpr std::string_view kMaskedPasswordCommand = "password \"Auth\" ********";

}  // namespace tarnwick::engine
