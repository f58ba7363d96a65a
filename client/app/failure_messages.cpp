#include "client/app/failure_messages.h"

#include "client/app/failure_advice.h"

#include <initializer_list>
#include <string_view>

namespace tarnwick::app {
namespace {

// One row: the lines it matches (any one of the words, and every one of the "with" words
// when there are any; and, when "after" is given, only in a run where one of those words came
// before) and the message. "%s" in a message is replaced by what follows the
// row's detail marker in the matched line (the words OpenVPN or the service used).
struct Row {
  Failure failure;
  std::initializer_list<std::string_view> any;
  std::initializer_list<std::string_view> with;
  std::initializer_list<std::string_view> after;
  std::string_view detailAfter;
  std::string_view message;
};

constexpr std::string_view kLogHint = " Details: Ctrl+Shift+Alt+F12 opens the log window.";

constexpr std::string_view kCertificateRefused =
    "The VPN server and this computer could not agree on a secure connection: a certificate "
    "was refused or the TLS handshake failed.";

// Tried in order: the first row one of the lines matches decides. Specific causes come before
// the general ones they are followed by (a refused certificate also ends in "TLS handshake
// failed", a refused profile in the end of the run).
const Row kRows[] = {
    {Failure::AnotherUser,
     {"tarnwicksvc: Another user's VPN connection is active on this computer."},
     {},
     {},
     {},
     "Another user's VPN connection is active on this computer."},
    {Failure::ProfileRefused,
     {"tarnwicksvc: profile refused: "},
     {},
     {},
     "tarnwicksvc: profile refused: ",
     "The Tarnwick service refused the VPN profile: %s."},
    // The tunnel was (or would have been) up without its protection: never Connected then.
    {Failure::LeakProtection,
     {"tarnwicksvc: the leak protection could not be installed"},
     {},
     {},
     {},
     "The connection was stopped because the leak protection could not be switched on: "
     "programs could have reached the network outside the VPN."},
    {Failure::DnsNotApplied,
     {"tarnwicksvc: the VPN's DNS servers could not be applied"},
     {},
     {},
     {},
     "The connection was stopped because the VPN's DNS servers could not be set: name "
     "lookups would have gone outside the VPN."},
    // The pipe refuses this user: Linux says "Permission denied", Windows "Access is denied"
    // (Wine "Access denied").
    {Failure::NotAllowed,
     {"cannot connect to the service at", "refused the service at"},
     {"Permission denied"},
     {},
     {},
     kNotAllowedAdvice},
    {Failure::NotAllowed,
     {"cannot connect to the service at"},
     {"Access is denied"},
     {},
     {},
     kNotAllowedAdvice},
    {Failure::NotAllowed,
     {"cannot connect to the service at"},
     {"Access denied"},
     {},
     {},
     kNotAllowedAdvice},
    {Failure::ServiceNotRunning,
     {"cannot connect to the service at"},
     {},
     {},
     {},
     kServiceNotRunningAdvice},
    {Failure::ProfileUnreadable,
     {"Options error: "},
     {},
     {},
     "Options error: ",
     "OpenVPN could not read the VPN profile: %s"},
    // Before the refusal: a challenge arrives as a failed verification, and the run ends
    // with AUTH_FAILED too.
    {Failure::PromptUnsupported,
     {"management: cannot answer OpenVPN: it asks for "},
     {},
     {},
     "management: cannot answer OpenVPN: it asks for ",
     "The VPN connection asks for %s, which Tarnwick VPN cannot give."},
    {Failure::LoginUnsendable,
     {"management: cannot send the account's user name and password"},
     {},
     {},
     {},
     "Your user name or password cannot be sent to the VPN server (it is empty or holds a line "
     "break). Log out and log in again."},
    {Failure::LoginRefused,
     {"AUTH_FAILED", ">PASSWORD:Verification Failed: 'Auth'"},
     {},
     {},
     {},
     "The VPN server refused your user name or password."},
    {Failure::CertificateRefused,
     {"VERIFY ERROR", "certificate verify failed", "alert unknown ca", "alert bad certificate",
      "alert certificate", "alert handshake failure", "tls_read_plaintext error"},
     {},
     {},
     {},
     kCertificateRefused},
    // The server answered and the handshake then came to nothing: it refused this computer's
    // certificate (it sends no word of why over UDP).
    {Failure::CertificateRefused,
     {"TLS key negotiation failed", "TLS handshake failed"},
     {},
     {"TLS: Initial packet from"},
     {},
     kCertificateRefused},
    // Linux's tun device, or on Windows a tunnel adapter that is missing or taken.
    {Failure::TunnelDevice,
     {"Cannot open TUN/TAP dev", "Cannot ioctl TUNSETIFF", "Cannot allocate TUN/TAP dev",
      "There are no TAP-Windows, Wintun or ovpn-dco adapters",
      "adapters on this system are "
      "currently in use"},
     {},
     {},
     {},
     kTunnelDeviceAdvice},
    {Failure::ServerUnreachable,
     {"Cannot resolve host address", "RESOLVE: Cannot",
      "tarnwicksvc: the VPN server could not be reached: the name"},
     {},
     {},
     {},
     "The VPN server could not be reached: its name could not be resolved."},
    {Failure::ServerUnreachable,
     {"Connection refused", "WSAECONNREFUSED"},
     {},
     {},
     {},
     "The VPN server could not be reached: it refused the connection."},
    {Failure::ServerUnreachable,
     {"TLS key negotiation failed", "Connection timed out", "WSATIMEOUT", "server_poll",
      "Network is unreachable", "No route to host", "TLS handshake failed"},
     {},
     {},
     {},
     "The VPN server could not be reached: it did not answer."},
    {Failure::ServiceEnded,
     {"the service closed the connection", "reading from the service failed",
      "the service sent a malformed record"},
     {},
     {},
     {},
     "The Tarnwick service stopped during the connect."},
    {Failure::OpenVpnEnded,
     {"process exiting", "Exiting due to fatal error", "SIGTERM", "SIGKILL", "management client: "},
     {},
     {},
     {},
     "OpenVPN ended during the connect."},
};

constexpr std::string_view kUnknown = "The connection failed.";
constexpr std::string_view kTimedOut =
    "The VPN server could not be reached: no connection within %s seconds.";

bool Contains(const std::string& line, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (line.find(w) != std::string::npos) return true;
  return false;
}

bool Matches(const Row& row, const std::string& line) {
  bool any = false;
  for (auto w : row.any) any = any || line.find(w) != std::string::npos;
  if (!any) return false;
  for (auto w : row.with)
    if (line.find(w) == std::string::npos) return false;
  return true;
}

std::string Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) <= ' ' || s.back() == '.'))
    s.remove_suffix(1);
  return std::string(s);
}

std::string Fill(std::string_view message, const std::string& detail) {
  std::string text(message);
  if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

}  // namespace

FailureText ExplainFailure(const std::vector<std::string>& runLines) {
  for (const Row& row : kRows) {
    bool afterSeen = row.after.size() == 0;
    for (const std::string& line : runLines) {
      if (!afterSeen && Contains(line, row.after)) afterSeen = true;
      if (!afterSeen || !Matches(row, line)) continue;
      std::string detail;
      if (!row.detailAfter.empty()) {
        const auto at = line.find(row.detailAfter);
        detail = Trimmed(std::string_view(line).substr(at + row.detailAfter.size()));
      }
      return {row.failure, Fill(row.message, detail) + std::string(kLogHint)};
    }
  }
  return {Failure::Unknown, std::string(kUnknown) + std::string(kLogHint)};
}

FailureText TimedOutFailure(std::chrono::seconds bound) {
  return {Failure::TimedOut,
          Fill(kTimedOut, std::to_string(bound.count())) + std::string(kLogHint)};
}

}  // namespace tarnwick::app
