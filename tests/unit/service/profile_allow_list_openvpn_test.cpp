// The real OpenVPN reads the copies the allow-list makes of provider-shaped profiles: it
// accepts every directive, loads the inline keys, certificates and revocation list, and gets
// as far as sending to its server (a loopback port where nothing answers). Its own option
// dump shows that no script or plugin is left. No tunnel is made: every profile waits for the
// server's settings before it would open a device.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "realistic_profiles.h"
#include "service/profile_allow_list.h"
#include "tests/support/test_support.h"

namespace tarnwick::service {
namespace {

using namespace std::chrono_literals;
using tarnwick::test::ChildProcess;
using tarnwick::test::ReadFile;
using tarnwick::test::TempDir;
using tarnwick::test::WaitFor;
using tarnwick::test::WriteFile;

// Only the PEM blocks of a file (certificates from the PKI may carry text before them).
std::string pemOf(const std::string& path) {
  const std::string text = ReadFile(path);
  const auto begin = text.find("-----BEGIN");
  return begin == std::string::npos ? text : text.substr(begin);
}

// An empty revocation list signed by the test CA.
std::string makeCrl(const TempDir& dir) {
  const std::string pki = TARNWICK_PKI_DIR;
  WriteFile(dir.file("index.txt"), "");
  WriteFile(dir.file("crl.cnf"),
            "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir.file("index.txt") +
                "\ndefault_md = sha256\ndefault_crl_days = 30\n");
  ChildProcess openssl({"openssl", "ca", "-gencrl", "-config", dir.file("crl.cnf"), "-keyfile",
                        pki + "/ca.key", "-cert", pki + "/ca.crt", "-out", dir.file("crl.pem")},
                       {}, dir.file("openssl.log"));
  const int status = openssl.wait(30s);
  EXPECT_EQ(status, 0) << ReadFile(dir.file("openssl.log"));
  return ReadFile(dir.file("crl.pem"));
}

// Lines of OpenVPN's option dump (verb 4) that name a script: each must be unset.
std::vector<std::string> scriptsSet(const std::string& log) {
  static const std::regex script(R"((ipchange|_script|tls_verify) = '(.*)')");
  std::vector<std::string> set;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, script) && m[2] != "[UNDEF]") set.push_back(line);
  }
  return set;
}

TEST(ProfileAllowListOpenVpn, OpenVpnRunsTheCopyOfEveryProviderShapedProfile) {
  TempDir dir;
  // A copy of OpenVPN under a name of its own: the client and the service end processes
  // named openvpn.
  const std::string openvpn = dir.file("tarnwick-parse-check");
  std::filesystem::copy_file(TARNWICK_OPENVPN, openvpn);

  const std::string pki = TARNWICK_PKI_DIR;
  const test::ProfileKeys keys{pemOf(pki + "/ca.crt"), pemOf(pki + "/vpn-client.crt"),
                               ReadFile(pki + "/vpn-client.key"), ReadFile(pki + "/tls-crypt.key"),
                               makeCrl(dir)};
  const int port = tarnwick::test::FreeTcpPort();
  int n = 0;
  for (const auto& profile : test::RealisticProfiles(keys, port)) {
    SCOPED_TRACE(profile.shape);
    const auto verdict = CheckProfile(profile.text);
    ASSERT_TRUE(verdict.accepted) << "line " << verdict.line << ": " << verdict.reason;
    const std::string copy = dir.file("copy-" + std::to_string(++n) + ".ovpn");
    const std::string log = copy + ".log";
    WriteFile(copy, verdict.copy, 0600);

    ChildProcess run({openvpn, "--config", copy, "--verb", "4"}, {}, log);
    const auto reachedServer = [&] {
      const std::string out = ReadFile(log);
      return out.find("link remote:") != std::string::npos ||
             out.find("Attempting to establish TCP connection") != std::string::npos;
    };
    const bool reached =
        WaitFor([&] { return reachedServer() || !run.running(); }, 20s) && reachedServer();
    run.stop();
    const std::string out = ReadFile(log);
    EXPECT_TRUE(reached) << out;
    EXPECT_EQ(out.find("Options error"), std::string::npos) << out;
    // A key or revocation list OpenSSL cannot read only warns: caught here.
    EXPECT_EQ(out.find("OpenSSL: error"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot"), std::string::npos) << out;
    EXPECT_EQ(out.find("PLUGIN"), std::string::npos) << out;
    EXPECT_EQ(scriptsSet(out), std::vector<std::string>{}) << out;
    EXPECT_NE(out.find("up_script = '[UNDEF]'"), std::string::npos) << "no option dump";
  }
}

}  // namespace
}  // namespace tarnwick::service
