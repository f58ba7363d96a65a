/*
 * Opens a connection of its own to the service's local socket, checks who serves it, sends one
 * settings request (with or without a change), reads one message back and turns it into the
 * settings in force. The steps run in order on the one socket: open, peer check, send, one
 * receive, record parse, answer parse. Each step that fails returns nullopt with its reason in
 * error, so the caller gets either settings or a message.
 */
#include "client/engine/service_settings_request.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "platform/local_socket_client.h"
#include "protocol/ovpn_protocol.h"
#include "protocol/record_codec.h"

namespace tarnwick::engine {

std::optional<protocol::SettingsInForce> RequestServiceSettings(
    const std::optional<protocol::SettingChange>& change, std::string& error) {
  using Client = platform::LocalMessageClient;
  // The socket path comes from the protocol's pipe directory and name, and appears in every
  // connect error.
  const std::string path =
      Client::PathOf(protocol::PipeDirectory(), std::string(protocol::kPipeName));
  Client socket;
  const auto opened = socket.Open(path, std::chrono::seconds(20));
  // A busy timeout gets its own wording; any other open failure reports the socket's own error
  // text.
  if (opened != Client::OpenResult::Opened) {
    error = "cannot connect to the service at " + path + ": " +
            (opened == Client::OpenResult::BusyTimedOut ? "it stayed busy for 20 seconds"
                                                        : socket.OpenError());
    return std::nullopt;
  }
  // Only the system's service speaks for the machine's settings.
  if (!socket.PeerIsSystemOrSelf()) {
    error = "refused the service at " + path + ": it is served by another user";
    return std::nullopt;
  }
  const std::string request = protocol::SettingsRequest(change);
  if (!socket.Send(request.data(), request.size())) {
    error = std::string("cannot send the settings request: ") + std::strerror(errno);
    return std::nullopt;
  }
  // One byte more than a record, so a longer message shows as one.
  std::vector<char> buffer(protocol::kRecordSize + 1);
  // A single Receive is made, so the answer must arrive as one message; 0 means the service
  // closed, a negative count is a failure read from errno.
  const long n = socket.Receive(buffer.data(), buffer.size());
  if (n <= 0) {
    error = n == 0 ? "the service closed the connection without an answer"
                   : std::string("reading from the service failed: ") + std::strerror(errno);
    return std::nullopt;
  }
  const auto text = protocol::ParseRecord(std::span<const char>(buffer.data(), std::size_t(n)));
  if (!text) {
    error = "the service sent a malformed record";
    return std::nullopt;
  }
  // Text that parses as a record but not as a settings answer is the service's refusal line,
  // passed on as the error with trailing CR and LF stripped.
  if (auto settings = protocol::ParseSettingsAnswer(*text)) return settings;
  error = *text;
  while (!error.empty() && (error.back() == '\r' || error.back() == '\n')) error.pop_back();
  return std::nullopt;
}

}  // namespace tarnwick::engine
