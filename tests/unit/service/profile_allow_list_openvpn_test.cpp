// The real OpenVPN reads the copies the allow-list makes of provider-shaped profiles: it
// accepts every directive, loads the inline keys, certificates and revocation list, and gets
// as far as sending to its server (a loopback port where nothing answers). Its own option
// dump shows that no script or plugin is left. No tunnel is made: every profile waits for the
// server's settings before it would open a device.

#include <gtest/gtest.h>

#include <filesystem>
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

// Lines of OpenVPN's option dump (verb 4) that name a script, "  up_script = '...'": each
// must be unset.
std::vector<std::string> scriptsSet(const std::string& log) {
  std::vector<std::string> set;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find(" = '");
    if (equals == std::string::npos) continue;
    const auto start = line.rfind(' ', equals - 1) + 1;
    const std::string option = line.substr(start, equals - start);
    const bool script =
        option.ends_with("_script") || option == "ipchange" || option == "tls_verify";
    if (script && !line.ends_with("'[UNDEF]'")) set.push_back(line);
  }
  return set;
}

// Runs OpenVPN on the profile until it sends to its server; returns its output.
std::string runUntilItSends(const std::string& openvpn, const std::string& path) {
  const std::string log = path + ".log";
  ChildProcess run({openvpn, "--config", path, "--verb", "4"}, {}, log);
  const auto sending = [&] {
    const std::string out = ReadFile(log);
    return out.find("link remote:") != std::string::npos ||
           out.find("Attempting to establish TCP connection") != std::string::npos;
  };
  const bool sent = WaitFor([&] { return sending() || !run.running(); }, 20s) && sending();
  run.stop();
  EXPECT_TRUE(sent) << ReadFile(log);
  return ReadFile(log);
}

TEST(ProfileAllowListOpenVpn, OpenVpnRunsTheCopyOfEveryProviderShapedProfile) {
  TempDir dir;
  // A copy of OpenVPN under a name of its own: the client and the service end processes
  // named openvpn.
  const std::string openvpn = dir.file("tarnwick-parse-check");
  std::filesystem::copy_file(TARNWICK_OPENVPN, openvpn);

  const std::string pki = TARNWICK_PKI_DIR;
  const test::ProfileKeys keys{
      tarnwick::test::PemOf(pki + "/ca.crt"), tarnwick::test::PemOf(pki + "/vpn-client.crt"),
      ReadFile(pki + "/vpn-client.key"), ReadFile(pki + "/tls-crypt.key"), makeCrl(dir)};
  const int port = tarnwick::test::FreeTcpPort();
  int n = 0;
  for (const auto& profile : test::RealisticProfiles(keys, port)) {
    SCOPED_TRACE(profile.shape);
    const auto verdict = CheckProfile(profile.text);
    ASSERT_TRUE(verdict.accepted) << "line " << verdict.line << ": " << verdict.reason;
    const std::string copy = dir.file("copy-" + std::to_string(++n) + ".ovpn");
    WriteFile(copy, verdict.copy, 0600);

    const std::string out = runUntilItSends(openvpn, copy);
    EXPECT_EQ(out.find("Options error"), std::string::npos) << out;
    // A key or revocation list OpenSSL cannot read only warns: caught here.
    EXPECT_EQ(out.find("OpenSSL: error"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot"), std::string::npos) << out;
    EXPECT_EQ(out.find("PLUGIN"), std::string::npos) << out;
    EXPECT_EQ(scriptsSet(out), std::vector<std::string>{}) << out;
    EXPECT_NE(out.find("up_script = '[UNDEF]'"), std::string::npos) << "no option dump";
  }

  // As written (without its plugin, which is not installed here), the Linux-shaped profile
  // has its scripts in OpenVPN's dump: the check above would see them.
  for (auto profile : test::RealisticProfiles(keys, port)) {
    if (profile.text.find("update-resolv-conf") == std::string::npos) continue;
    std::string text = profile.text;
    const auto plugin = text.find("plugin ");
    text.erase(plugin, text.find('\n', plugin) + 1 - plugin);
    WriteFile(dir.file("as-written.ovpn"), text, 0600);
    EXPECT_EQ(scriptsSet(runUntilItSends(openvpn, dir.file("as-written.ovpn"))).size(), 3u);
  }
}

}  // namespace
}  // namespace tarnwick::service
