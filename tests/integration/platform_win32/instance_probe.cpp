// A second client's start-up check, as a process of its own:
//   instance_probe NAME WINDOW_CLASS IMAGE_PATH
// Exit code 0: it is the first instance; 1: another holds the mutex and its window (of that
// class, in a process running IMAGE_PATH) was brought to the front; 2: another holds the mutex
// and no such window was found.

#include "platform/instance_mutex.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  tarnwick::platform::InstanceMutex mutex(argv[1]);
  if (mutex.IsFirst()) return 0;
  return tarnwick::platform::BringWindowToFront(argv[2], argv[3]) ? 1 : 2;
}
