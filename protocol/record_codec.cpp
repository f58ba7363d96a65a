#include "protocol/record_codec.h"

#include <algorithm>
#include <utility>

namespace tarnwick::protocol {

Record BuildRecord(std::string_view text) {
  Record record{};
  const std::size_t n = std::min(text.size(), kRecordTextMax);
  std::replace_copy(text.begin(), text.begin() + static_cast<long>(n), record.begin(), '\0', '?');
  return record;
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
