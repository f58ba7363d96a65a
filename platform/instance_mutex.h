#pragma once

// One client per Windows logon (Windows only; the Qt client on Linux uses a lock file and a
// local socket): a named mutex in the logon session's own name space, and the search for the
// running client's main window by its window class.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/native_handle.h"

namespace tarnwick::platform {

// Creates (or opens) the mutex "Local\<name>" asking for initial ownership, and keeps it until
// destroyed. Main thread.
class InstanceMutex {
 public:
  explicit InstanceMutex(const std::string& name);
  InstanceMutex(const InstanceMutex&) = delete;
  InstanceMutex& operator=(const InstanceMutex&) = delete;
  ~InstanceMutex();

  // True when this process made the mutex; false when it existed already or could not be made
  // (both mean another client may be running).
  bool IsFirst() const { return first_; }

 private:
  void* handle_ = nullptr;
  bool first_ = false;
};

// Makes the top-level window of this window class (any title) whose process runs the program
// at imagePath (letter case aside) the foreground window; a minimised visible one is restored,
// a hidden one stays hidden. Other programs of the same toolkit heritage name their windows
// alike, so a window of the class in another program is left alone. False when there is none.
bool BringWindowToFront(const std::string& windowClass, const std::string& imagePath);

// A process, of any session, that runs a given program file.
struct RunningProgram {
  ProcessId pid = 0;
  std::uint32_t session = 0;
};
// The processes whose program file is imagePath (letter case aside), in every session; a
// process whose image cannot be read is not among them.
std::vector<RunningProgram> ProgramsRunning(const std::string& imagePath);
// Posts WM_CLOSE with wParam to the top-level windows of windowClass that belong to process
// pid and that this process can see (those of its own desktop; another session's are out of
// reach). The number of windows asked.
int AskWindowsToClose(ProcessId pid, const std::string& windowClass, std::uintptr_t wParam);
// Waits until process pid has ended (true; also when it is gone already) or within has passed.
bool WaitForProcessEnd(ProcessId pid, std::chrono::milliseconds within);

}  // namespace tarnwick::platform
