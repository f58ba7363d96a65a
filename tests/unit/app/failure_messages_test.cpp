// Each way a connect fails, fed as the log lines OpenVPN, the service and the runner produce
// (captured from real runs, see failure_lines/README.md), gives its own plain message.
#include "client/app/failure_messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::test {
namespace {

using app::ExplainFailure;
using app::Failure;

// Reads one captured log from the directory named by FAILURE_LINES_DIR, one string per line
// without its newline; an empty file or one that fails to open gives an empty vector.
std::vector<std::string> ReadLines(const std::string& name) {
  std::ifstream in(std::string(FAILURE_LINES_DIR) + "/" + name);
  // This is a non-fatal check because gtest's ASSERT macros cannot be used in a function that
  // returns a value, so an unopened file still returns no lines and the caller's emptiness
  // assertion stops that case.
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One captured log, the failure kind it must be classified as, and a fragment the message must
// contain.
struct Case {
  const char* file;
  Failure failure;
  // This matched as a substring, so a short fragment is enough and the rest of the message may
  // change freely.
  const char* says;  // a part of the message the user must read
};

// Several files share a kind, and the fragment tells their messages apart: both runner logs give
// ServiceNotRunning, but one must advise starting the service and the other reinstalling it.
const Case kCases[] = {
    {"runner_service_not_running.log", Failure::ServiceNotRunning, "systemctl start svTarnwick"},
    {"runner_service_stopped_socket_left.log", Failure::ServiceNotRunning,
     "sudo tarnwicksvc /install"},
    {"runner_not_allowed.log", Failure::NotAllowed, "group tarnwick"},
    {"service_profile_refused.log", Failure::ProfileRefused,
     "refused the VPN profile: line 4: \"management\" is not allowed: the service manages "
     "OpenVPN itself."},
    {"service_another_user.log", Failure::AnotherUser, "Another user's VPN connection"},
    {"service_leak_guard_failed.log", Failure::LeakProtection, "leak protection could not be"},
    {"service_dns_not_applied.log", Failure::DnsNotApplied, "DNS servers could not be set"},
    {"service_name_not_resolved.log", Failure::ServerUnreachable, "name could not be resolved"},
    {"openvpn_options_error.log", Failure::ProfileUnreadable,
     "could not read the VPN profile: No client-side authentication method is specified.  You "
     "must use either --cert/--key, --pkcs12, or --auth-user-pass"},
    {"openvpn_tcp_port_closed.log", Failure::ServerUnreachable, "it refused the connection"},
    {"openvpn_udp_port_closed.log", Failure::ServerUnreachable, "it refused the connection"},
    {"openvpn_name_not_resolved.log", Failure::ServerUnreachable, "name could not be resolved"},
    {"openvpn_untrusted_server_ca.log", Failure::CertificateRefused, "a certificate was refused"},
    {"openvpn_rogue_client.log", Failure::CertificateRefused, "a certificate was refused"},
    {"stand_in_auth_failed.log", Failure::LoginRefused, "user name or password"},
    {"openvpn_wrong_password.log", Failure::LoginRefused, "refused your user name or password"},
    {"management_private_key.log", Failure::PromptUnsupported,
     "asks for the passphrase of a private key, which Tarnwick VPN cannot give"},
    {"management_unsendable.log", Failure::LoginUnsendable, "Log out and log in again"},
    {"stand_in_tun_missing.log", Failure::TunnelDevice, "/dev/net/tun"},
    {"runner_service_ended.log", Failure::ServiceEnded, "service stopped during the connect"},
    {"unknown.log", Failure::Unknown, "The connection failed."},
};

// Every message, whatever its kind, must also mention the log window, so the user is always
// pointed to the full lines.
TEST(FailureMessagesTest, EachCapturedFailureGivesItsOwnMessageAndPointsToTheLog) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const auto lines = ReadLines(c.file);
    // An empty log would reach ExplainFailure as no input and test the Unknown path instead of the
    // named file.
    ASSERT_FALSE(lines.empty());
    const auto text = ExplainFailure(lines);
    EXPECT_EQ(text.failure, c.failure);
    EXPECT_NE(text.message.find(c.says), std::string::npos) << text.message;
    EXPECT_NE(text.message.find("log window"), std::string::npos) << text.message;
  }
}

TEST(FailureMessagesTest, NoLinesAtAllStillSayTheConnectionFailed) {
  // An empty vector has no line to match, so only the fallback can apply.
  const auto text = ExplainFailure({});
  EXPECT_EQ(text.failure, Failure::Unknown);
  // rfind with position 0 finds the text only at the very start, so this requires the message to
  // begin with that sentence.
  EXPECT_EQ(text.message.rfind("The connection failed.", 0), 0u) << text.message;
}

TEST(FailureMessagesTest, AHandshakeThatTimesOutWithoutAnAnswerIsAnUnreachableServer) {
  // The same OpenVPN lines mean a refused certificate only once the server has answered.
  const std::vector<std::string> silent{
      "2026-12-16 13:35:07 UDPv4 link remote: [AF_INET]127.0.0.1:11987",
      "2026-12-16 13:36:07 TLS Error: TLS key negotiation failed to occur within 60 seconds "
      "(check your network connectivity)",
      "2026-12-16 13:36:07 TLS Error: TLS handshake failed"};
  // Only the link line and the TLS timeout are present, with nothing showing the server replied.
  EXPECT_EQ(ExplainFailure(silent).failure, Failure::ServerUnreachable);
  auto answered = silent;
  // Placed at position 1, between the link line and the errors, it keeps the timestamps in order
  // and is the only sign that the server answered.
  answered.insert(answered.begin() + 1,
                  "2026-12-16 13:35:07 TLS: Initial packet from [AF_INET]127.0.0.1:11987, "
                  "sid=d86cb0c8 412dd3e4");
  EXPECT_EQ(ExplainFailure(answered).failure, Failure::CertificateRefused);
}

TEST(FailureMessagesTest, TheTimedOutMessageNamesTheBound) {
  // This failure comes from the time bound alone, not from log lines.
  const auto text = app::TimedOutFailure(std::chrono::seconds(75));
  EXPECT_EQ(text.failure, Failure::TimedOut);
  // The 75 passed in must appear in the message as a plain number of seconds.
  EXPECT_NE(text.message.find("could not be reached: no connection within 75 seconds"),
            std::string::npos)
      << text.message;
}

}  // namespace
}  // namespace tarnwick::test
