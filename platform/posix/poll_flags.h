/*
 * Translates Readiness bits to poll() event bits and back. Only readable and writable can be
 * requested; hang-up and error (POLLERR or POLLNVAL) come back as results only.
 */
#pragma once

#include <poll.h>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// Readiness flags to and from poll()'s event bits.
inline short ToPollEvents(Readiness wanted) {
  short events = 0;
  if (wanted & kReadable) events |= POLLIN;
  if (wanted & kWritable) events |= POLLOUT;
  return events;
}

inline Readiness FromPollEvents(short revents) {
  Readiness ready = 0;
  if (revents & POLLIN) ready |= kReadable;
  if (revents & POLLOUT) ready |= kWritable;
  if (revents & POLLHUP) ready |= kHangup;
  if (revents & (POLLERR | POLLNVAL)) ready |= kError;
  return ready;
}

}  // namespace tarnwick::platform
