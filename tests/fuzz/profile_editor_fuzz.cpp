// The profile editor: a profile it has rewritten reads back to the same remote, port and
// protocol.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "client/engine/ovpn_profile.h"

using namespace tarnwick::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/tarnwick-fuzz-" + std::to_string(::getpid()) + ".ovpn";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    OvpnProfile first(path);
    first.Save();
    OvpnProfile second(path);
    if (second.ServerAddress() != first.ServerAddress() ||
        second.ServerPort() != first.ServerPort() || second.Protocol() != first.Protocol()) {
      std::abort();
    }
  } catch (const std::exception&) {
    // An unreadable profile is refused with a message.
  }
  return 0;
}
