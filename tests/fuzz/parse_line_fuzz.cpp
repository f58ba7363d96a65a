// The output interpreter: no relayed line, however made, brings a run up; the state stays
// one of the run's states.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/engine/openvpn_runner.h"
#include "platform/event_loop.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::EventLoop loop;
  engine::OpenVpnRunner runner(loop, nullptr);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\r', start);
    runner.ParseLine(text.substr(start, end == std::string::npos ? end : end - start + 1));
    if (runner.State() == engine::TOpenVPNState::opsStarted) std::abort();
    if (!runner.AssignedIP().empty()) std::abort();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
