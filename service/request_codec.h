#pragma once

// The bytes between the client's runner and the service: request lines in, records out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ovpn_protocol.h"

namespace tarnwick::service {

using Record = std::array<char, protocol::kRecordSize>;

// The lines of one request message. A UTF-8, UTF-16LE or UTF-16BE byte-order mark selects
// that encoding (UTF-16 is converted to UTF-8); otherwise the bytes are taken as they are.
// Lines end at CR, LF or CR LF; the text ends at the first NUL; an empty text has no lines and
// a line end at the very end opens no further line.
std::vector<std::string> ParseRequestLines(std::span<const std::uint8_t> message);

// One record: text (at most kRecordTextMax bytes; NUL bytes become '?'), NUL, zero padding.
Record BuildRecord(std::string_view text);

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

// The profile path of a connect request's command line, when the line is exactly
// protocol::OpenVpnCommandLine(programDir, path) with an absolute path free of double quotes
// and control bytes; nullopt for anything else.
std::optional<std::string> ProfilePathOfCommandLine(std::string_view commandLine,
                                                    std::string_view programDir);

}  // namespace tarnwick::service
