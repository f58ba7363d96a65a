#include "protocol/record_codec.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarnwick::protocol {

Record BuildRecord(std::string_view text) {
  Record record{};
  const std::size_t n = std::min(text.size(), kRecordTextMax);
  std::replace_copy(text.begin(), text.begin() + static_cast<long>(n), record.begin(), '\0', '?');
  return record;
}

Record BuildEndpointRecord(std::string_view socketPath) {
  // Byte 0 NUL, the tag and the path, then at least one NUL.
  if (socketPath.empty() || socketPath.find('\0') != std::string_view::npos ||
      1 + kEndpointTag.size() + socketPath.size() + 1 > kRecordSize) {
    throw std::length_error("management socket path does not fit an endpoint record");
  }
  Record record{};
  auto out = std::copy(kEndpointTag.begin(), kEndpointTag.end(), record.begin() + 1);
  std::copy(socketPath.begin(), socketPath.end(), out);
  return record;
}

std::optional<std::string> ParseEndpointRecord(std::span<const char> message) {
  if (message.size() != kRecordSize || message[0] != '\0') return std::nullopt;
  const auto body = message.subspan(1);
  const auto nul = std::find(body.begin(), body.end(), '\0');
  if (nul == body.end()) return std::nullopt;
  if (std::any_of(nul, body.end(), [](char c) { return c != '\0'; })) return std::nullopt;
  const std::string_view text(body.data(), static_cast<std::size_t>(nul - body.begin()));
  if (!text.starts_with(kEndpointTag) || text.size() == kEndpointTag.size()) return std::nullopt;
  return std::string(text.substr(kEndpointTag.size()));
}

void OutputLineCutter::feed(std::string_view bytes, const Emit& emit) {
  for (const char c : bytes) push(c, emit);
}

void OutputLineCutter::push(char c, const Emit& emit) {
  const bool bareLf = c == '\n' && !lastWasCr_;
  lastWasCr_ = c == '\r';
  if (bareLf) {
    // A Linux line end: end the line as CR LF would.
    line_ += '\r';
    emit(line_);
    line_.assign(1, '\n');
    return;
  }
  line_ += c;
  if (c == '\r' || line_.size() == kRecordTextMax) {
    emit(line_);
    line_.clear();
  }
}

std::optional<std::string> OutputLineCutter::finish() {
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
