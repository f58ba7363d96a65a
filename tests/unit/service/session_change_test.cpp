/*
 * Checks SessionChangeEndsRun against a table of session notices and run owners, one case at a
 * time.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "service/service_control.h"

namespace tarnwick::service {
namespace {

using Kind = platform::SessionChange::Kind;

// A run ends only on a Logoff whose session number matches the owner's. The SID plays no part:
// another account in the same session ends the run, while the same account in another session does
// not. Session 0 and an unknown owner session, as on Linux, never end it.
TEST(SessionChangeEndsRun, OnlyTheLogOffOfTheSessionTheRunWasAskedFrom) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> ownerSession;
    const char* ownerSid;
    Kind kind;
    std::uint32_t session;
    bool ends;
  };
  const char* user2 = "S-1-5-21-1-2-3-1002";
  const char* admin1 = "S-1-5-21-1-2-3-1001";
  const Case cases[] = {
      {"its session logs off", 2, user2, Kind::Logoff, 2, true},
      {"an elevated run-as client in that session", 2, admin1, Kind::Logoff, 2, true},
      {"another session logs off", 2, user2, Kind::Logoff, 3, false},
      {"the same user's other session logs off", 3, user2, Kind::Logoff, 2, false},
      {"its session is locked", 2, user2, Kind::Lock, 2, false},
      {"its session is switched away from", 2, user2, Kind::Disconnect, 2, false},
      {"a log-on in its session number", 2, user2, Kind::Logon, 2, false},
      {"an unlock", 2, user2, Kind::Unlock, 2, false},
      {"a remote connect", 2, user2, Kind::Connect, 2, false},
      {"an unknown notice", 2, user2, Kind::Other, 2, false},
      {"a service's run from session 0", 0, "S-1-5-18", Kind::Logoff, 0, false},
      {"owner's session unknown (Linux)", std::nullopt, "", Kind::Logoff, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // uid stays fixed at 1000 in every case, so only sid, session and the notice vary between
    // cases.
    Requester owner;
    owner.sid = c.ownerSid;
    owner.uid = 1000;
    owner.session = c.ownerSession;
    platform::SessionChange change;
    change.kind = c.kind;
    change.session = c.session;
    EXPECT_EQ(SessionChangeEndsRun(owner, change), c.ends);
  }
}

}  // namespace
}  // namespace tarnwick::service
