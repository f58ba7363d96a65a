#include "service/linux/memory_arenas.h"

#include <malloc.h>

namespace tarnwick::service::linux_system {

void BoundMemoryArenas() {
  // The main thread's arena and one shared by every other thread: the service's threads
  // allocate little and seldom, so they hardly ever wait for each other.
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace tarnwick::service::linux_system
