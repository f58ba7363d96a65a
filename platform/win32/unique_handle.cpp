/*
 * Closes the held handle, when valid, before taking ownership of another.
 */
#include <windows.h>

#include "platform/native_handle.h"

namespace tarnwick::platform {

void UniqueHandle::reset(NativeHandle handle) {
  if (valid()) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace tarnwick::platform
