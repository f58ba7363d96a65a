/*
 * Wraps a manual-reset Win32 event that starts unset: set releases every waiter and it stays set
 * until reset, isSet polls it with a zero wait, and wait blocks up to a timeout.
 */
#include "platform/event.h"

#include <windows.h>

#include <system_error>

namespace tarnwick::platform {

Event::Event() : handle_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!handle_)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateEventW");
}

void Event::set() {
  ::SetEvent(handle_.get());
}

void Event::reset() {
  ::ResetEvent(handle_.get());
}

bool Event::isSet() const {
  return wait(std::chrono::milliseconds(0));
}

bool Event::wait(std::chrono::milliseconds timeout) const {
  // A negative timeout waits forever, e.g. -1 ms becomes INFINITE.
  const auto ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
  return ::WaitForSingleObject(handle_.get(), ms) == WAIT_OBJECT_0;
}

}  // namespace tarnwick::platform
