#include "platform/event_loop.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

UniqueHandle EventLoop::MakeWakeHandle() {
  // Auto-reset: the wait that sees it set also clears it.
  UniqueHandle wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!wake) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "CreateEventW");
  }
  return wake;
}

void EventLoop::wakeUp() {
  ::SetEvent(wake_.get());
}

// A watched handle counts as readable while it is signalled (an event set, a process ended, an
// overlapped operation's event completed); writability has no such signal and is not reported.
void EventLoop::waitOnce(int timeoutMs) {
  std::vector<HANDLE> handles{wake_.get()};
  std::vector<WatchId> ids;
  for (const auto& [id, w] : watches_) {
    if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
    handles.push_back(w.handle);
    ids.push_back(id);
  }
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  // Alertable, so completion routines queued to this thread run here.
  const DWORD result = ::WaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, timeout, TRUE);
  if (result == WAIT_TIMEOUT || result == WAIT_IO_COMPLETION) return;
  std::size_t first = 1;
  if (result < WAIT_OBJECT_0 + handles.size()) {
    first = result - WAIT_OBJECT_0;
  } else if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + handles.size()) {
    first = result - WAIT_ABANDONED_0;
  }
  // The wait names only the first signalled handle (and has already cleared it when it
  // resets itself); the later ones are looked at one by one, so none is starved.
  for (std::size_t i = std::max<std::size_t>(first, 1); i < handles.size(); ++i) {
    Readiness ready = 0;
    if (i == first && result != WAIT_FAILED) {
      ready = kReadable;
    } else {
      const DWORD state = ::WaitForSingleObject(handles[i], 0);
      if (state == WAIT_OBJECT_0 || state == WAIT_ABANDONED) ready = kReadable;
      if (state == WAIT_FAILED) ready = kError;
    }
    if (!ready) continue;
    // A handler may remove watches, its own included: look each one up again.
    auto it = watches_.find(ids[i - 1]);
    if (it == watches_.end()) continue;
    auto handler = it->second.handler;
    guarded([&] { handler(ready); });
  }
}

}  // namespace tarnwick::platform
