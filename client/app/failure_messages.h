#pragma once

// Why a connect failed, in plain words. The messages are the program's own English texts and
// live in one table in failure_messages.cpp, so a translation has one place to look.

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::app {

enum class Failure {
  ServiceNotRunning,   // no service listens on the pipe
  NotAllowed,          // the pipe refuses this user
  AnotherUser,         // another user's tunnel is wanted on this computer
  ProfileRefused,      // the service refused the profile (its own words: line and directive)
  LeakProtection,      // the service could not install the leak protection
  DnsNotApplied,       // the service could not apply the VPN's DNS servers
  ProfileUnreadable,   // OpenVPN's "Options error"
  LoginRefused,        // the VPN server refused the user name or password
  LoginUnsendable,     // the account's user name or password cannot be sent to OpenVPN
  PromptUnsupported,   // OpenVPN asked for a key passphrase, a one-time code or the like
  CertificateRefused,  // certificate check or TLS handshake failed
  TunnelDevice,        // the tun device could not be opened
  ServerUnreachable,   // refused, no answer, name not resolved
  ServiceEnded,        // the service went away during the connect
  OpenVpnEnded,        // OpenVPN ended during the connect
  TimedOut,            // no tunnel within the connect bound
  Unknown,             // nothing above: the log window has the detail
};

struct FailureText {
  Failure failure = Failure::Unknown;
  std::string message;
};

// Reads the lines of a failed attempt (the log of its run, oldest first) and picks the first
// table row, in the table's order, that one of them matches.
FailureText ExplainFailure(const std::vector<std::string>& runLines);

// The message of an attempt that did not reach Connected within the bound.
FailureText TimedOutFailure(std::chrono::seconds bound);

}  // namespace tarnwick::app
