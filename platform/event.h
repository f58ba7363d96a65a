#pragma once

#include <chrono>
#include <stop_token>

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

// Set once a stop is requested: a thread that waits on handles waits on this one too, so a stop
// wakes it at once rather than at its next time-out.
class StopEvent {
 public:
  explicit StopEvent(std::stop_token stop) : wake_(std::move(stop), Setter{&event_}) {}
  NativeHandle handle() const { return event_.handle(); }

 private:
  struct Setter {
    Event* event;
    void operator()() const { event->set(); }
  };
  Event event_;
  // After the event: made once it exists, and gone before it.
  std::stop_callback<Setter> wake_;
};

}  // namespace tarnwick::platform
