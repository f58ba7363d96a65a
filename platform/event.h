#pragma once

#include <chrono>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// A manual-reset event that can be waited on together with sockets (an eventfd on Linux, an
// event object on Windows). set() and
// reset() may be called from any thread.
class Event {
 public:
  Event();
  void set();
  void reset();
  bool isSet() const;
  // Waits until the event is set or the timeout has passed; returns isSet().
  bool wait(std::chrono::milliseconds timeout) const;
  // The handle to wait on for readability; readable exactly while the event is set.
  NativeHandle handle() const { return handle_.get(); }

 private:
  UniqueHandle handle_;
};

}  // namespace tarnwick::platform
