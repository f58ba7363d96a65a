#pragma once

namespace tarnwick::service::linux_system {

// Bounds the C library's malloc arenas for the whole process. Each run brings short-lived
// threads (its launcher, its up socket, the pipe's workers); without a bound the library keeps
// an arena for each of the most threads that ever allocated at once, and never gives one back,
// so the service's memory creeps up with the busiest moment it has seen. Call before any
// thread starts.
void BoundMemoryArenas();

}  // namespace tarnwick::service::linux_system
