/*
 * Loads an OpenVPN profile into memory as a list of lines and remembers its byte-order mark, so
 * that Save writes the same encoding back. The constructor reads the whole file, strips a UTF-8
 * mark or converts UTF-16 text to UTF-8, splits the lines, and reads the remote item's address and
 * port. IndexOfItem finds an item by comparing each line's first word without regard to case. The
 * port and protocol setters rewrite the matching line in lines_. QuoteWord is built so that
 * SplitWords reads each rewritten word back unchanged.
 */
#include "client/engine/ovpn_profile.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "utils/text_codec.h"

namespace tarnwick::engine {

namespace {

// Windows takes both separators; elsewhere a backslash is part of a name.
constexpr const char* kPathSeparators =
    std::filesystem::path::preferred_separator == '\\' ? "/\\" : "/";

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LEBom = "\xFF\xFE";
constexpr std::string_view kUtf16BEBom = "\xFE\xFF";

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Removes every character up to U+0020 from both ends.
std::string Trim(const std::string& s) {
  // Tabs and control characters count as blanks too: " \tremote " becomes "remote".
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Lower-cases A-Z only, so the comparison never depends on a locale.
std::string AsciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(utils::Utf8Path(path), std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path);
  return data;
}

// CR, LF and CR LF each end a line; a final line end adds no empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
      // A CR directly followed by LF ends only one line. "a\r\r\nb" gives {"a", "", "b"}: the
      // first CR ends "a", and the CR LF pair ends an empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // "a\n" gives {"a"}, while "a\n\n" keeps the empty second line: {"a", ""}.
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

bool ParseInt32(const std::string& word, std::int32_t& out) {
  const char* first = word.data();
  const char* last = word.data() + word.size();
  // from_chars refuses a '+', so one is skipped here. "++5", "5x" and values beyond the int32
  // range all return false.
  if (first != last && *first == '+') ++first;
  if (first == last || (*first == '+')) return false;
  const auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

// The word as SplitWords reads it back: quoted, with inner quotes doubled, when it holds a
// space or starts with a quote.
std::string QuoteWord(const std::string& word) {
  // "a b" becomes "\"a b\"". A word starting with a quote, such as "x with a quote before it, gets
  // its quote doubled inside new outer quotes, and SplitWords reads it back as the original word.
  if (word.find(' ') == std::string::npos && !StartsWith(word, "\"")) return word;
  std::string quoted = "\"";
  for (const char c : word) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + '"';
}

}  // namespace

// Only a single space separates words, so "remote  host" gives {"remote", "", "host"}. Tabs stay
// inside a word. A quote that is never closed runs to the end of the line.
std::vector<std::string> OvpnProfile::SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    std::string word;
    if (line[i] == '"') {
      // Runs to the closing quote; a doubled quote inside stands for one quote.
      ++i;
      while (i < n) {
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            word += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        word += line[i++];
      }
    } else {
      while (i < n && line[i] != ' ') word += line[i++];
    }
    words.push_back(std::move(word));
    if (i < n && line[i] == ' ') {
      ++i;
      // Without this, "a " would give only {"a"}, because the loop ends right after skipping the
      // space.
      if (i == n) words.emplace_back();  // a trailing space ends with an empty word
    }
  }
  return words;
}

OvpnProfile::OvpnProfile(const std::string& AFilePath) : path_(AFilePath) {
  std::error_code ec;
  // The error_code form makes a failed check count as "not found" instead of throwing.
  if (!std::filesystem::exists(utils::Utf8Path(AFilePath), ec))
    throw std::runtime_error("file " + AFilePath + " not found");
  std::string data = ReadWholeFile(AFilePath);
  // Without a mark, encoding_ keeps its initial value and the bytes are used as they are.
  if (StartsWith(data, kUtf8Bom)) {
    encoding_ = Encoding::Utf8Bom;
    data.erase(0, kUtf8Bom.size());
  } else if (StartsWith(data, kUtf16LEBom)) {
    encoding_ = Encoding::Utf16LE;
    data = utils::Utf16ToUtf8(data.substr(kUtf16LEBom.size()), false);
  } else if (StartsWith(data, kUtf16BEBom)) {
    encoding_ = Encoding::Utf16BE;
    data = utils::Utf16ToUtf8(data.substr(kUtf16BEBom.size()), true);
  }
  lines_ = SplitLines(data);
  // ReadRemote throws, so no profile can be built without a usable remote line.
  ReadRemote();
}

OvpnProfile::~OvpnProfile() = default;

std::size_t OvpnProfile::IndexOfItem(const std::string& key) const {
  // The first matching line wins; any later line with the same key is never reached.
  const std::string wanted = AsciiLower(Trim(key));
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto words = SplitWords(lines_[i]);
    if (!words.empty() && AsciiLower(Trim(words.front())) == wanted) return i;
  }
  throw std::runtime_error("Open Conifguration item not found " + key);
}

void OvpnProfile::ReadRemote() {
  // "remote host 1194 udp" gives the address "host" and the port 1194. A missing or non-numeric
  // port throws.
  const auto words = SplitWords(lines_[IndexOfItem("remote")]);
  std::int32_t port = 0;
  if (words.size() < 3 || !ParseInt32(words[2], port)) throw std::runtime_error("error " + path_);
  serverAddress_ = words[1];
  serverPort_ = port;
}

void OvpnProfile::Save() const {
  std::string text;
  // Every line is written with CR LF, whatever line ends the file had when it was read.
  for (const auto& line : lines_) text += line + "\r\n";
  std::string bytes;
  switch (encoding_) {
    case Encoding::Plain:
      bytes = std::move(text);
      break;
    case Encoding::Utf8Bom:
      bytes = std::string(kUtf8Bom) + text;
      break;
    case Encoding::Utf16LE:
      bytes = std::string(kUtf16LEBom) + utils::Utf8ToUtf16(text, false);
      break;
    case Encoding::Utf16BE:
      bytes = std::string(kUtf16BEBom) + utils::Utf8ToUtf16(text, true);
      break;
  }
  std::ofstream out(utils::Utf8Path(path_), std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), path_);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is closed before the final check, so an error while flushing also throws.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), path_);
}

std::string OvpnProfile::Directory() const {
  const auto slash = path_.find_last_of(kPathSeparators);
  // The separator is kept: "/a/b.ovpn" gives "/a/".
  return slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
}

std::string OvpnProfile::Name() const {
  const auto slash = path_.find_last_of(kPathSeparators);
  std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Only the last extension is dropped: "b.conf.ovpn" gives "b.conf".
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

void OvpnProfile::SetServerPort(std::int32_t P) {
  const std::size_t index = IndexOfItem("remote");
  auto words = SplitWords(lines_[index]);
  // "remote host" gains a third word for the port. Each word is joined with a following space, so
  // the new line ends in a space.
  if (words.size() < 3) words.resize(3);
  words[2] = std::to_string(P);
  std::string line;
  for (const auto& w : words) line += QuoteWord(w) + ' ';
  lines_[index] = std::move(line);
  serverPort_ = P;
}

int OvpnProfile::Protocol() const {
  const std::string& line = lines_[IndexOfItem("proto")];
  const auto space = line.find(' ');
  const std::string value =
      space == std::string::npos ? std::string() : Trim(line.substr(space + 1));
  if (value == "tcp") return kProtoTcp;
  if (value == "udp") return kProtoUdp;
  throw std::runtime_error("invalid proto");
}

void OvpnProfile::SetProtocol(int V) {
  // The line is looked up first, so a profile without proto throws "not found" even for an invalid
  // value. Any extra words on the line are replaced.
  const std::size_t index = IndexOfItem("proto");
  if (V != kProtoTcp && V != kProtoUdp) throw std::runtime_error("invalid proto setting");
  lines_[index] = V == kProtoTcp ? "proto tcp" : "proto udp";
}

std::string OvpnProfile::ProtocolStr() const {
  return Protocol() == kProtoTcp ? "TCP" : "UDP";
}

}  // namespace tarnwick::engine
