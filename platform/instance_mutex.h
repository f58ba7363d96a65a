#pragma once

// One client per Windows logon (Windows only; the Qt client on Linux uses a lock file and a
// local socket): a named mutex in the logon session's own name space, and the search for the
// running client's main window by its window class.

#include <string>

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

}  // namespace tarnwick::platform
