#pragma once

#include <chrono>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

// A manual-reset event that poll() can wait on together with sockets (an eventfd). set() and
// reset() may be called from any thread.
class Event {
 public:
  Event();
  void set();
  void reset();
  bool isSet() const;
  // Waits until the event is set or the timeout has passed; returns isSet().
  bool wait(std::chrono::milliseconds timeout) const;
  // The descriptor to poll for readability; readable exactly while the event is set.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace tarnwick::platform
