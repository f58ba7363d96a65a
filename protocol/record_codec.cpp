/*
 * Builds and reads the fixed-size records the service sends to the client: line records with
 * OpenVPN's output, and endpoint records naming the run's management interface. A line record's
 * text starts at byte 0, while an endpoint record's byte 0 is NUL with more text after it, so
 * ParseRecord and ParseEndpointRecord each accept only their own kind. OutputLineCutter cuts the
 * raw output into the texts that BuildRecord packs.
 */
#include "protocol/record_codec.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace tarnwick::protocol {

Record BuildRecord(std::string_view text) {
  // Value-initialised, so every byte past the text is already zero.
  Record record{};
  // Longer text is cut (for example, 1030 bytes keep the first 1024), so byte 1024 stays NUL.
  const std::size_t n = std::min(text.size(), kRecordTextMax);
  std::replace_copy(text.begin(), text.begin() + static_cast<long>(n), record.begin(), '\0', '?');
  return record;
}

namespace {

bool IsPasswordText(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// "<port> <password>" as a tcp endpoint's body names them.
std::optional<ManagementEndpoint> ParseTcpBody(std::string_view body) {
  const auto space = body.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto portText = body.substr(0, space);
  int port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Each port has one spelling: "080", "80x" and "-1" are all refused.
  if (error != std::errc() || end != portText.data() + portText.size() || portText[0] == '0' ||
      port < 1 || port > 65535) {
    return std::nullopt;
  }
  const auto password = body.substr(space + 1);
  if (!IsPasswordText(password)) return std::nullopt;
  return ManagementEndpoint::Tcp(port, std::string(password));
}

}  // namespace

Record BuildEndpointRecord(const ManagementEndpoint& endpoint) {
  std::string text;
  // Port 0 selects the socket form.
  if (endpoint.port == 0) {
    if (endpoint.socketPath.empty()) throw std::invalid_argument("endpoint names nothing");
    text = std::string(kEndpointTag) + endpoint.socketPath;
  } else {
    if (endpoint.port < 0 || endpoint.port > 65535 || !IsPasswordText(endpoint.password)) {
      throw std::invalid_argument("endpoint port or password not usable");
    }
    text = std::string(kTcpEndpointTag) + std::to_string(endpoint.port) + ' ' + endpoint.password;
  }
  // Byte 0 NUL, the text, then at least one NUL.
  if (text.find('\0') != std::string::npos || 1 + text.size() + 1 > kRecordSize) {
    throw std::length_error("management endpoint does not fit an endpoint record");
  }
  Record record{};
  std::copy(text.begin(), text.end(), record.begin() + 1);
  return record;
}

std::optional<ManagementEndpoint> ParseEndpointRecord(std::span<const char> message) {
  if (message.size() != kRecordSize || message[0] != '\0') return std::nullopt;
  const auto body = message.subspan(1);
  const auto nul = std::find(body.begin(), body.end(), '\0');
  if (nul == body.end()) return std::nullopt;
  if (std::any_of(nul, body.end(), [](char c) { return c != '\0'; })) return std::nullopt;
  const std::string_view text(body.data(), static_cast<std::size_t>(nul - body.begin()));
  if (text.starts_with(kTcpEndpointTag)) return ParseTcpBody(text.substr(kTcpEndpointTag.size()));
  if (!text.starts_with(kEndpointTag) || text.size() == kEndpointTag.size()) return std::nullopt;
  return ManagementEndpoint::Socket(std::string(text.substr(kEndpointTag.size())));
}

void OutputLineCutter::feed(std::string_view bytes, const Emit& emit) {
  for (const char c : bytes) push(c, emit);
}

void OutputLineCutter::push(char c, const Emit& emit) {
  // lastWasCr_ spans feed calls, so a CR ending one chunk and an LF opening the next still count
  // as CR LF.
  const bool bareLf = c == '\n' && !lastWasCr_;
  lastWasCr_ = c == '\r';
  if (bareLf) {
    // A Linux line end: end the line as CR LF would.
    line_ += '\r';
    emit(line_);
    // For example, "a\nb\n" emits "a\r" and "\nb\r" and leaves "\n", which finish drops.
    line_.assign(1, '\n');
    return;
  }
  line_ += c;
  // Between pushes line_ holds at most kRecordTextMax - 1 bytes, so the CR added for a bare LF
  // still fits.
  if (c == '\r' || line_.size() == kRecordTextMax) {
    emit(line_);
    line_.clear();
  }
}

std::optional<std::string> OutputLineCutter::finish() {
  // Empties the buffer, so a second call returns nullopt.
  std::string rest = std::exchange(line_, {});
  if (rest.empty() || rest == "\n") return std::nullopt;
  return rest + '\r';
}

std::optional<std::string> ParseRecord(std::span<const char> message) {
  if (message.size() != kRecordSize) return std::nullopt;
  const auto nul = std::find(message.begin(), message.end(), '\0');
  if (nul == message.end()) return std::nullopt;
  if (std::any_of(nul, message.end(), [](char c) { return c != '\0'; })) return std::nullopt;
  return std::string(message.begin(), nul);
}

}  // namespace tarnwick::protocol
