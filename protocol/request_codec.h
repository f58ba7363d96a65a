#pragma once

// Requests from the client's runner to the service: built by the client, read by the service.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/ovpn_protocol.h"

namespace tarnwick::protocol {

// The connect request as sent, final NUL included: "connect", CR, the command line
// OpenVpnCommandLine(programDir, profile), CR, programDir (the working directory).
// programDir has no final '/'.
std::string ConnectRequest(std::string_view programDir, std::string_view profile);
// The disconnect request as sent: "disconnect", CR, NUL; when switching, "disconnect", CR,
// "switching", CR, NUL.
std::string DisconnectRequest(bool switching = false);

// The service's settings a client may change.
enum class SettingName { Lockdown, AllowLocalNetwork };
struct SettingChange {
  SettingName name = SettingName::Lockdown;
  bool on = false;
  bool operator==(const SettingChange&) const = default;
};
// The settings request as sent: without a change it only reads them back.
std::string SettingsRequest(std::optional<SettingChange> change = std::nullopt);
// A settings request's lines as ParseRequestLines gives them (the first is kSettings): no
// change (nullopt inside), or exactly one "<name> on|off" line, with no blank, letter case or
// further line of its own; nullopt for anything else.
std::optional<std::optional<SettingChange>> ParseSettingsRequest(
    const std::vector<std::string>& lines);

// The settings in force as the service answers them; nullopt where this system has no such
// setting ("unavailable").
struct SettingsInForce {
  std::optional<bool> lockdown;
  std::optional<bool> allowLocalNetwork;
  bool operator==(const SettingsInForce&) const = default;
};
// "tarnwicksvc: settings lockdown=on allow-local-network=off", CR: one line record's text.
std::string SettingsAnswer(const SettingsInForce& settings);
// The answer's record text back; nullopt for any other text (a refusal among them).
std::optional<SettingsInForce> ParseSettingsAnswer(std::string_view text);
// The line a refused settings request is answered with.
inline constexpr std::string_view kSettingsRefused = "tarnwicksvc: settings request refused\r";

// The lines of one request message. A UTF-8, UTF-16LE or UTF-16BE byte-order mark selects
// that encoding (UTF-16 is converted to UTF-8); otherwise the bytes are taken as they are.
// Lines end at CR, LF or CR LF; the text ends at the first NUL; an empty text has no lines and
// a line end at the very end opens no further line.
std::vector<std::string> ParseRequestLines(std::span<const std::uint8_t> message);

// The profile path of a connect request's command line, when the line is exactly
// OpenVpnCommandLine(programDir, path, style) with an absolute path free of double quotes and
// control bytes; nullopt for anything else. Windows style compares the program's path without
// regard to letter case, and takes only a path on a local drive ("X:\\...") without device
// names, "." or ".." steps, alternate data streams or wildcard characters.
std::optional<std::string> ProfilePathOfCommandLine(std::string_view commandLine,
                                                    std::string_view programDir,
                                                    PathStyle style = kNativePathStyle);
// Whether two paths name the same file by their text: exactly equal (Posix), or equal without
// regard to ASCII letter case (Windows).
bool SamePathText(std::string_view a, std::string_view b, PathStyle style = kNativePathStyle);

}  // namespace tarnwick::protocol
