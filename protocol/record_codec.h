#pragma once

// Records from the service to the client's runner: built by the service, read by the client.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/ovpn_protocol.h"

namespace tarnwick::protocol {

using Record = std::array<char, kRecordSize>;

// One record: text (at most kRecordTextMax bytes; NUL bytes become '?'), NUL, zero padding.
Record BuildRecord(std::string_view text);

// The text of one received message when it is a record: exactly kRecordSize bytes, a NUL
// within them, and nothing but zero bytes after it. nullopt for anything else (a short or long
// message, no NUL, stray bytes in the padding): such a message did not come from the service
// as it should, and its text is not to be trusted.
std::optional<std::string> ParseRecord(std::span<const char> message);

// Where a run's management interface listens, as an endpoint record names it: a Unix
// socket (socketPath), or a port on 127.0.0.1 with the password OpenVPN asks for first.
struct ManagementEndpoint {
  std::string socketPath;
  int port = 0;
  std::string password;
  bool operator==(const ManagementEndpoint&) const = default;

  static ManagementEndpoint Socket(std::string path) {
    ManagementEndpoint endpoint;
    endpoint.socketPath = std::move(path);
    return endpoint;
  }
  static ManagementEndpoint Tcp(int port, std::string password) {
    ManagementEndpoint endpoint;
    endpoint.port = port;
    endpoint.password = std::move(password);
    return endpoint;
  }
};

// The endpoint record (see ovpn_protocol.h) naming endpoint; throws std::length_error when it
// does not fit, or holds a NUL, and std::invalid_argument when it names neither a socket nor
// a port (a port from 1 to 65535 and a password of printable characters without spaces).
Record BuildEndpointRecord(const ManagementEndpoint& endpoint);
// The endpoint an endpoint record names; nullopt for any other message (a line record
// included). A socket path is not empty and holds no NUL; a port is in range with a password.
std::optional<ManagementEndpoint> ParseEndpointRecord(std::span<const char> message);

// True for the text of the end record.
inline bool IsEndRecord(std::string_view text) {
  return text == kEndMarker;
}

// Cuts OpenVPN's output into the texts of line records. A line ends after CR; a bare LF
// counts as CR LF, so every line leaves with CR and the LF starts the next text. A line that
// would not fit one record is sent in pieces of kRecordTextMax bytes. At most kRecordTextMax
// bytes are ever held.
class OutputLineCutter {
 public:
  using Emit = std::function<void(std::string_view text)>;
  void feed(std::string_view bytes, const Emit& emit);
  // At the end of the output: the unfinished last line with a CR added, unless all that is
  // left is the LF of the last line end.
  std::optional<std::string> finish();

 private:
  void push(char c, const Emit& emit);
  std::string line_;
  bool lastWasCr_ = false;
};

}  // namespace tarnwick::protocol
