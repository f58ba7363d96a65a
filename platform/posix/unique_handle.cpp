/*
 * Closes the held descriptor, when there is one, before taking the new one.
 */
#include <unistd.h>

#include "platform/native_handle.h"

namespace tarnwick::platform {

void UniqueHandle::reset(NativeHandle handle) {
  if (handle_ >= 0) ::close(handle_);
  handle_ = handle;
}

}  // namespace tarnwick::platform
