// A second client's start-up check, as a process of its own:
//   instance_probe NAME WINDOW_CLASS
// Exit code 0: it is the first instance; 1: another holds the mutex and its window was brought
// to the front; 2: another holds the mutex and no such window was found.

#include "platform/instance_mutex.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  tarnwick::platform::InstanceMutex mutex(argv[1]);
  if (mutex.IsFirst()) return 0;
  return tarnwick::platform::BringWindowToFront(argv[2]) ? 1 : 2;
}
