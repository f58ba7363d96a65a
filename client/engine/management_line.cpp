#include "client/engine/management_line.h"

#include <algorithm>
#include <vector>

namespace tarnwick::engine {

bool ManagementLineReader::feed(std::string_view bytes, const Emit& emit) {
  if (failed_) return false;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (partial_.size() + piece.size() > kMaxLine) {
      // A line this long is no management output; holding more would grow without bound.
      failed_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return false;
    }
    partial_.append(piece);
    if (lf == std::string_view::npos) break;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    emit(partial_);
    partial_.clear();
    bytes.remove_prefix(lf + 1);
  }
  return true;
}

namespace {

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

bool IsNumber(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsStateWord(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

}  // namespace

std::optional<ManagementState> ParseStateLine(std::string_view line) {
  constexpr std::string_view kPrefix = ">STATE:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const auto fields = SplitFields(line.substr(kPrefix.size()));
  if (fields.size() < 2 || !IsNumber(fields[0]) || !IsStateWord(fields[1])) return std::nullopt;
  ManagementState s;
  s.time = std::stoll(std::string(fields[0]));
  s.state = fields[1];
  if (fields.size() > 2) s.detail = fields[2];
  if (fields.size() > 3) s.localAddress = fields[3];
  return s;
}

}  // namespace tarnwick::engine
