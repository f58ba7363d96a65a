// Starts the program named on its command line as a child that must end with this process,
// prints the child's process id, and waits to be ended by force (as a service that dies).

#include <cstdio>
#include <string>
#include <thread>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tarnwick::platform::Process::Options options;
  options.path = argv[1];
  options.argv = {argv[1], "--config", "none"};
  options.endWithParent = true;
  tarnwick::platform::Process child(options);
  std::printf("%lld\n", static_cast<long long>(child.pid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
