/*
 * Rewrites an OpenVPN profile's text so that each server and proxy host is replaced by one
 * resolved address, and collects those addresses with their ports and protocols. PinRemotes splits
 * the text on newlines into Lines, each carrying its words from SplitWords. A Pinner then walks
 * the lines, pinning top-level lines with the profile's proto and port defaults and each
 * <connection> block's lines with that block's own defaults. Pin edits a Line's words and text in
 * place, and the copy is rebuilt only after the whole walk succeeds. The first name that cannot be
 * resolved stops the walk and leaves copy empty and ok false.
 */
#include "service/linux/remote_pin.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <optional>

namespace tarnwick::service::linux_system {
namespace {

struct Line {
  std::string text;
  std::vector<std::string> words;
};

// Words as OpenVPN splits a checked profile's line: blanks separate, quotes group, '#' or ';'
// at the start of a word ends the line; a leading "--" and "setenv opt" are dropped.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
        // Inside double quotes a backslash takes the next character literally; inside single
        // quotes it stays as written.
        word += text[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    // A comment mark counts only at the start of a word, so "a#b" stays one word.
    if (!inWord && (c == '#' || c == ';')) break;
    inWord = true;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (inWord) words.push_back(word);
  // The size check keeps a bare "--" as it is, while "--remote" becomes "remote".
  if (!words.empty() && words[0].starts_with("--") && words[0].size() > 2) {
    words[0].erase(0, 2);
  }
  // At least three words are required, so a line holding only "setenv opt" is left unchanged.
  if (words.size() >= 3 && words[0] == "setenv" && words[1] == "opt") {
    words.erase(words.begin(), words.begin() + 2);
  }
  return words;
}

std::optional<std::uint16_t> PortOf(const std::string& word) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Trailing text ("80x"), 0 and values above 65535 all give no port.
  if (error != std::errc() || end != word.data() + word.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct Transport {
  TransportProtocol protocol = TransportProtocol::Udp;
  AddressFamily family = AddressFamily::Any;
};

Transport TransportOf(const std::string& proto) {
  Transport t;
  t.protocol = proto.starts_with("tcp") ? TransportProtocol::Tcp : TransportProtocol::Udp;
  // '6' is checked after '4', so a word holding both gives V6; words such as "udp" or "tcp-client"
  // keep Any.
  if (proto.find('4') != std::string::npos) t.family = AddressFamily::V4;
  if (proto.find('6') != std::string::npos) t.family = AddressFamily::V6;
  return t;
}

// The defaults a remote falls back on: the profile's, or a <connection> block's over them.
struct Defaults {
  std::optional<std::string> proto;
  std::optional<std::uint16_t> port;
};

void TakeDefault(const std::vector<std::string>& words, Defaults& defaults) {
  if (words.size() < 2) return;
  // Later lines overwrite earlier ones, so the last proto or port in scope wins; a port that does
  // not parse keeps the earlier one.
  if (words[0] == "proto") defaults.proto = words[1];
  if (words[0] == "port" || words[0] == "rport") {
    if (auto port = PortOf(words[1])) defaults.port = port;
  }
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class Pinner {
 public:
  Pinner(std::vector<Line>& lines, const HostResolver& resolve)
      : lines_(lines), resolve_(resolve) {}

  bool Run(PinnedProfile& out) {
    Defaults top;
    // Defaults are gathered from the whole profile before any line is pinned, so a `port` written
    // after a `remote` still applies to it.
    ForEachLine([&](Line& line) { TakeDefault(line.words, top); });
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (Is(i, "<connection>")) {
        const std::size_t end = BlockEnd(i);
        // A block starts from the profile's defaults, and its own lines override them for its
        // remotes only.
        Defaults block = top;
        for (std::size_t j = i + 1; j < end; ++j) TakeDefault(lines_[j].words, block);
        for (std::size_t j = i + 1; j < end; ++j) {
          if (!Pin(lines_[j], block, out)) return false;
        }
        // Jumps to the closing line, which the loop's ++i then steps past; an unclosed block runs
        // to the end of the profile.
        i = end;
        continue;
      }
      if (InsideOtherBlock(i)) continue;
      if (!Pin(lines_[i], top, out)) return false;
    }
    return true;
  }

 private:
  bool Is(std::size_t i, std::string_view word) const {
    return lines_[i].words.size() == 1 && lines_[i].words[0] == word;
  }

  std::size_t BlockEnd(std::size_t open) const {
    for (std::size_t j = open + 1; j < lines_.size(); ++j) {
      // The closing tag is matched by a text prefix, not by words.
      if (lines_[j].text.starts_with("</connection>")) return j;
    }
    return lines_.size();
  }

  // Inline blocks (keys, certificates) hold no directives.
  bool InsideOtherBlock(std::size_t i) {
    // blockEnd_ is one past the closing tag, so the closing line is skipped along with the block's
    // content.
    if (blockEnd_ && i < *blockEnd_) return true;
    blockEnd_.reset();
    const auto& w = lines_[i].words;
    // For example, "<ca>" looks for a line starting with "</ca>"; a tag that is never closed is
    // treated as an ordinary line.
    if (w.size() == 1 && w[0].size() > 2 && w[0].front() == '<' && w[0].back() == '>') {
      const std::string close = "</" + w[0].substr(1);
      for (std::size_t j = i + 1; j < lines_.size(); ++j) {
        if (lines_[j].text.starts_with(close)) {
          blockEnd_ = j + 1;
          return true;
        }
      }
    }
    return false;
  }

  // The profile's own lines: neither <connection> blocks nor inline blocks.
  template <typename F>
  void ForEachLine(F each) {
    // Resetting before and after lets both this pass and Run's later walk start with no inline
    // block open.
    blockEnd_.reset();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (Is(i, "<connection>")) {
        i = BlockEnd(i);
        continue;
      }
      if (InsideOtherBlock(i)) continue;
      each(lines_[i]);
    }
    blockEnd_.reset();
  }

  bool Pin(Line& line, const Defaults& defaults, PinnedProfile& out) {
    auto& w = line.words;
    if (w.empty()) return true;
    if (w[0] == "remote-random-hostname") {
      // Clearing the text, rather than removing the line, keeps every later line at its number.
      line.text.clear();
      return true;
    }
    const bool remote = w[0] == "remote" && w.size() >= 2;
    const bool proxy = w[0] == "http-proxy" && w.size() >= 3;
    if (!remote && !proxy) return true;
    Transport transport = TransportOf(defaults.proto.value_or("udp"));
    // Example: with `proto tcp4` and `port 443` in scope, `remote host 1195` gets port 1195,
    // protocol Tcp and family V4.
    std::uint16_t port = defaults.port.value_or(1194);
    if (remote) {
      if (w.size() >= 3) port = PortOf(w[2]).value_or(port);
      // A remote's own protocol word replaces the whole transport, family included.
      if (w.size() >= 4) transport = TransportOf(w[3]);
    } else {
      port = PortOf(w[2]).value_or(port);
      // A proxy is always reached over TCP, but its address family still comes from the defaults.
      transport.protocol = TransportProtocol::Tcp;
    }
    const auto addresses = resolve_(w[1], transport.family);
    if (addresses.empty()) {
      out.error = "the name " + w[1] + " could not be resolved";
      return false;
    }
    // Only the first, most preferred address is kept; rebuilding the line from its words drops
    // quotes, extra blanks and any trailing comment.
    w[1] = addresses.front();
    line.text = Join(w);
    out.servers.push_back({addresses.front(), port, transport.protocol});
    return true;
  }

  std::vector<Line>& lines_;
  const HostResolver& resolve_;
  std::optional<std::size_t> blockEnd_;
};

}  // namespace

PinnedProfile PinRemotes(std::string_view copy, const HostResolver& resolve) {
  std::vector<Line> lines;
  std::size_t start = 0;
  // `<=` lets an empty input, or one ending in a newline, still produce a last empty line, so the
  // rejoined copy has as many lines as the input.
  while (start <= copy.size()) {
    const auto end = copy.find('\n', start);
    const auto length = (end == std::string_view::npos ? copy.size() : end) - start;
    Line line{std::string(copy.substr(start, length)), {}};
    line.words = SplitWords(line.text);
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  PinnedProfile pinned;
  Pinner pinner(lines, resolve);
  if (!pinner.Run(pinned)) return pinned;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    pinned.copy += lines[i].text;
    if (i + 1 < lines.size()) pinned.copy += '\n';
  }
  pinned.ok = true;
  return pinned;
}

}  // namespace tarnwick::service::linux_system
