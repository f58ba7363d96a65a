/*
 * Tests ServiceHost's command-line parsing and the systemd unit text it writes.
 */
#include "service/service_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::service {
namespace {

// Each switch counts only with a single slash or dash and the exact word in any case. The bare
// word, a truncated word and --install set nothing, yet --lockdown still sets lockdown while
// ---lockdown does not. An empty list leaves every flag false.
TEST(ServiceHostTest, SwitchesStartWithSlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    bool install, uninstall, silent, lockdown;
  };
  const std::vector<Case> cases = {
      {{"/install"}, true, false, false, false},
      {{"-INSTALL", "/Silent"}, true, false, true, false},
      {{"-uninstall"}, false, true, false, false},
      {{"/UnInstall", "-silent"}, false, true, true, false},
      {{"install", "--install", "/instal"}, false, false, false, false},
      {{"--lockdown"}, false, false, false, true},
      {{"/Lockdown"}, false, false, false, true},
      {{"lockdown", "---lockdown", "/lockdowns"}, false, false, false, false},
      {{}, false, false, false, false},
  };
  for (const auto& c : cases) {
    const auto s = ServiceHost::ParseSwitches(c.args);
    EXPECT_EQ(s.install, c.install);
    EXPECT_EQ(s.uninstall, c.uninstall);
    EXPECT_EQ(s.silent, c.silent);
    EXPECT_EQ(s.lockdown, c.lockdown);
  }
}

// The folder is consumed only when it directly follows closeclients. A switch given last leaves
// the folder empty, a lone path sets nothing, and a switch after the folder is still parsed.
TEST(ServiceHostTest, CloseClientsTakesTheArgumentAfterItAsTheFolder) {
  struct Case {
    std::vector<std::string> args;
    bool closeClients;
    std::string folder;
    bool silent;
  };
  const Case cases[] = {
      {{"/CLOSECLIENTS", "C:\\Program Files\\Tarnwick", "/SILENT"},
       true,
       "C:\\Program Files\\Tarnwick",
       true},
      {{"-closeclients", "D:\\x"}, true, "D:\\x", false},
      {{"/CLOSECLIENTS"}, true, "", false},
      {{"C:\\x", "/SILENT"}, false, "", true},
  };
  for (const auto& c : cases) {
    const auto s = ServiceHost::ParseSwitches(c.args);
    EXPECT_EQ(s.closeClients, c.closeClients);
    EXPECT_EQ(s.folder, c.folder);
    EXPECT_EQ(s.silent, c.silent);
  }
}

// The input path ends in a backslash then a quote. In the unit, % and $ are doubled, the backslash
// becomes two, the quote is escaped as backslash-quote, and the whole path sits in quotes.
TEST(ServiceHostTest, UnitQuotesThePathSoSystemdTakesItLiterally) {
  const auto unit = ServiceHost::UnitText("/opt/my dir/50%$x\\\"/tarnwicksvc");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my dir/50%%$$x\\\\\\\"/tarnwicksvc\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=Tarnwick OpenVPN service\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("User=root\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::service
