// The output interpreter of the OpenVPN runner: fixed keywords, rows tried in order, the first
// row whose test holds decides. Each line is judged by itself. The tunnel is never taken as up
// from the output: anything can appear in it; that comes only from the run's management
// connection (OpenVpnRunner::TunnelUp).

#include <array>
#include <string>
#include <string_view>

#include "client/engine/openvpn_runner.h"

namespace tarnwick::engine {
namespace {

bool Has(const std::string& line, std::string_view word) {
  return line.find(word) != std::string::npos;
}

bool HasAny(const std::string& line, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (Has(line, w)) return true;
  return false;
}

}  // namespace

void OpenVpnRunner::ParseLine(const std::string& ALine) {
  const std::string& l = ALine;
  if (Has(l, "RECONNECTING") && Has(l, "tls-error")) {
    Fail(TOpenVPNState::opsError);
  } else if (HasAny(l, {"WSAECONNREFUSED", "Exiting due to fatal error", "WSATIMEOUT",
                        "ERROR: Windows route add command failed",
                        // The same events as OpenVPN reports them on Linux.
                        "Connection refused", "Connection timed out",
                        "ERROR: Linux route add command failed"})) {
    Fail(TOpenVPNState::opsError);
  } else if (Has(l, "RESOLVE: Cannot resolve host address")) {
    // OpenVPN would try the same name again for ever: the attempt ends and says why.
    Fail(TOpenVPNState::opsError);
  } else if (Has(l, "AUTH:") && Has(l, "AUTH_FAILED")) {
    Fail(TOpenVPNState::opsAuthError);
  } else if (Has(l, "[server] Inactivity timeout")) {
    Stop();
  } else if (Has(l, "MANAGEMENT: Client disconnected")) {
    SetState(TOpenVPNState::opsManageDisconnected);
  } else if (Has(l, "Need 'Auth' username/password")) {
    if (onAuthNeeded_) onAuthNeeded_(*this);
  } else if (Has(l, "ASSIGN_IP")) {
    // Address assigned: nothing to do, and no later row may act on it.
  } else if (Has(l, "Need hold release from management interface")) {
    if (onManagementReady_) onManagementReady_(*this);
  }
}

// The first failure ends the run. OpenVPN, released again after its own restart, may report
// the same failure once more while the run ends; that is not a second failure.
void OpenVpnRunner::Fail(TOpenVPNState error) {
  if (stopRequested_) return;
  SetState(error);
  Stop();
}

}  // namespace tarnwick::engine
