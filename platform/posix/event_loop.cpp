#include "platform/event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/posix/poll_flags.h"

namespace tarnwick::platform {

UniqueHandle EventLoop::MakeWakeHandle() {
  UniqueHandle wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
  return wake;
}

void EventLoop::wakeUp() {
  const std::uint64_t one = 1;
  // A full counter still wakes the loop, so the result needs no check.
  [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::waitOnce(int timeoutMs) {
  std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
  std::vector<WatchId> ids;
  for (const auto& [id, w] : watches_) {
    fds.push_back({w.handle, ToPollEvents(w.wanted), 0});
    ids.push_back(id);
  }
  if (::poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
  if (fds[0].revents) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    // A handler may remove watches, its own included: look each one up again.
    auto it = watches_.find(ids[i - 1]);
    if (it == watches_.end()) continue;
    auto handler = it->second.handler;
    const Readiness ready = FromPollEvents(fds[i].revents);
    guarded([&] { handler(ready); });
  }
}

}  // namespace tarnwick::platform
