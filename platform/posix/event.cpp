#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarnwick::platform {

Event::Event() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!handle_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Event::set() {
  // The counter is never read while set, so it stays readable; a second set only adds to it.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(handle_.get(), &one, sizeof one);
}

void Event::reset() {
  std::uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(handle_.get(), &count, sizeof count);
}

bool Event::isSet() const {
  return wait(std::chrono::milliseconds(0));
}

bool Event::wait(std::chrono::milliseconds timeout) const {
  pollfd p{handle_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & POLLIN);
}

}  // namespace tarnwick::platform
