// A service program for the service-manager layer's tests: its body notes what happens to it in
// probe.log beside the program, takes a while to end after a stop request (so the stop is seen
// pending), and ends with the code found in exit-code.txt beside it (0 when there is none).

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace {

using namespace tarnwick;

void note(const std::string& line) {
  std::ofstream(platform::OwnExecutableDirectory() + "\\probe.log",
                std::ios::app | std::ios::binary)
      << line << "\n";
}

int exitCodeWanted() {
  int code = 0;
  std::ifstream(platform::OwnExecutableDirectory() + "\\exit-code.txt") >> code;
  return code;
}

int body(platform::ServiceStop& stop) {
  platform::EventLoop loop;
  loop.watch(stop.handle(), platform::kReadable, [&](platform::Readiness) {
    const std::string why = stop.take();
    if (why.empty()) return;
    note("stop: " + why);
    platform::NotifyStopping();
    loop.quit(0);
  });
  const int code = exitCodeWanted();
  if (code != 0) {
    // A service that cannot serve ends at once with its error.
    note("failing with " + std::to_string(code));
    return code;
  }
  platform::NotifyReady();
  note("ready");
  loop.run();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  note("ended");
  return 0;
}

}  // namespace

int main() {
  int code = 0;
  if (const auto error = platform::RunAsService("TarnwickProbe", body, code)) {
    std::cout << "error " << error.code << ": " << error.text << std::endl;
    return 2;
  }
  return code;
}
