/*
 * Pure text functions for OpenVPN's management protocol: a reader that cuts the connection's bytes
 * into bounded lines, parsers for state, password and hold notifications, and builders for the
 * quoted commands that answer a password request. Only ManagementLineReader keeps state. Its
 * partial_ holds an unfinished line between feed calls, and failed_ stays set once a line has run
 * over kMaxLine. Every other function works only on its arguments.
 */
#include "client/engine/management_line.h"

#include <algorithm>
#include <vector>

namespace tarnwick::engine {

// Bytes may stop mid-line; the tail waits in partial_ for a later call. For example, feeding
// "AB\r\nC" emits "AB" and holds "C", and a later "D\n" emits "CD".
bool ManagementLineReader::feed(std::string_view bytes, const Emit& emit) {
  if (failed_) return false;
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    // The check comes before the append and counts a CR that is still to be dropped. A line of
    // exactly kMaxLine bytes passes; one byte more fails it.
    if (partial_.size() + piece.size() > kMaxLine) {
      // A line this long is no management output; holding more would grow without bound.
      failed_ = true;
      partial_.clear();
      partial_.shrink_to_fit();
      return false;
    }
    partial_.append(piece);
    if (lf == std::string_view::npos) break;
    // A CR is dropped only just before the LF, so a CR inside a line stays.
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    emit(partial_);
    partial_.clear();
    // This skips the LF too, so the next turn starts on the next line.
    bytes.remove_prefix(lf + 1);
  }
  return true;
}

namespace {

// Empty fields are kept: "a,,b" gives three fields and "" gives one empty field, so indexes match
// OpenVPN's field positions.
std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// Eighteen digits at most keep std::stoll below its range, so the parse at 570 cannot throw.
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

namespace {

// The type OpenVPN names in `Need 'TYPE' ...`.
std::string_view QuotedType(std::string_view text) {
  // This returns the text between the first two single quotes, or empty when there are fewer than
  // two.
  const auto open = text.find('\'');
  if (open == std::string_view::npos) return {};
  const auto close = text.find('\'', open + 1);
  if (close == std::string_view::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

PasswordRequest Unanswerable(std::string what) {
  return {PasswordRequestKind::Unanswerable, std::move(what)};
}

PasswordRequest Need(std::string_view rest) {
  const std::string_view type = QuotedType(rest);
  if (type == "Auth") {
    // A static challenge (" SC:<echo>,<text>") wants a one-time code beside the password.
    if (rest.find(" SC:") != std::string_view::npos)
      return Unanswerable("a one-time code beside the password (a static challenge)");
    return {PasswordRequestKind::NeedAuth, {}};
  }
  if (type == "Private Key") return Unanswerable("the passphrase of a private key");
  if (type == "HTTP Proxy") return Unanswerable("a user name and password for an HTTP proxy");
  return Unanswerable("a password of a kind it does not know");
}

}  // namespace

std::optional<PasswordRequest> ParsePasswordLine(std::string_view line) {
  constexpr std::string_view kPrefix = ">PASSWORD:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = line.substr(kPrefix.size());
  if (rest.starts_with("Need ")) return Need(rest);
  if (rest.starts_with("Verification Failed: ")) {
    // A failure notice for any other type needs nothing and is Ignored.
    if (QuotedType(rest) != "Auth") return PasswordRequest{};
    // A dynamic challenge arrives as a failure that carries the challenge.
    if (rest.find("CRV1:") != std::string_view::npos)
      return Unanswerable("an answer to the server's challenge");
    return PasswordRequest{PasswordRequestKind::AuthRefused, {}};
  }
  return PasswordRequest{};
}

std::optional<std::string> QuoteManagementArg(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    // Any of these would end the command early and start another, so the whole value is refused,
    // not escaped.
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::optional<std::vector<std::string>> AuthAnswer(std::string_view user,
                                                   std::string_view password) {
  if (user.empty()) return std::nullopt;
  const auto quotedUser = QuoteManagementArg(user);
  const auto quotedPassword = QuoteManagementArg(password);
  if (!quotedUser || !quotedPassword) return std::nullopt;
  return std::vector<std::string>{"username \"Auth\" " + *quotedUser,
                                  "password \"Auth\" " + *quotedPassword};
}

std::optional<std::chrono::seconds> HoldPause(std::string_view line) {
  constexpr std::string_view kHold = ">HOLD:";
  if (!line.starts_with(kHold)) return std::nullopt;
  // The prefix's own colon is at index 5, so rfind always finds one. A last colon below index 6
  // means no count follows, as in ">HOLD:x", giving no pause.
  const auto colon = line.rfind(':');
  if (colon < kHold.size()) return std::chrono::seconds(0);
  long seconds = 0;
  for (char c : line.substr(colon + 1)) {
    if (c < '0' || c > '9') break;
    // Clamping at each digit keeps the sum from overflowing however many digits come.
    seconds = std::min<long>(seconds * 10 + (c - '0'), kLongestHoldPause.count());
  }
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds HoldReleaseDelay(std::chrono::seconds asked,
                                           std::chrono::milliseconds sinceLastRelease) {
  // Example: asked 0 s, 300 ms since the last release gives a gap of 700 ms, so 700 ms. Asked 10 s
  // gives 10 s. After 5 s of calm the gap is 0 and the asked pause alone is used.
  const std::chrono::milliseconds gap = sinceLastRelease < kRestartGap
                                            ? kRestartGap - sinceLastRelease
                                            : std::chrono::milliseconds(0);
  return std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(asked, gap),
                                             kLongestHoldPause);
}

}  // namespace tarnwick::engine
