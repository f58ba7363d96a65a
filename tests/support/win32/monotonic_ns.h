#pragma once

// One clock for every process of the machine, in nanoseconds (the performance counter), so a
// line stamped by the stand-in can be timed where it arrives.

#include <windows.h>

namespace tarnwick::standin {

inline long long MonotonicNs() {
  LARGE_INTEGER frequency, counter;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&counter);
  const long long seconds = counter.QuadPart / frequency.QuadPart;
  const long long rest = counter.QuadPart % frequency.QuadPart;
  return seconds * 1000000000LL + rest * 1000000000LL / frequency.QuadPart;
}

}  // namespace tarnwick::standin
