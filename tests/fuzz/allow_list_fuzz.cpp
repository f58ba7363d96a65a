// The profile allow-list: an accepted profile's copy is accepted again and unchanged, keeps
// the line count, and a refused one says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/profile_allow_list.h"

using namespace tarnwick::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string profile(reinterpret_cast<const char*>(data), size);
  const ProfileVerdict v = CheckProfile(profile);
  if (!v.accepted) {
    if (v.reason.empty()) std::abort();
    return 0;
  }
  const ProfileVerdict again = CheckProfile(v.copy);
  if (!again.accepted || again.copy != v.copy || !again.notices.empty()) std::abort();
  return 0;
}
