#pragma once

// OpenVPN's management protocol as the client reads it: lines of bounded length and the
// fields of its real-time state notifications. Pure text handling, no I/O.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarnwick::engine
