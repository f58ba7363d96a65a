#pragma once

#include "platform/native_handle.h"

namespace tarnwick::platform {

// The name POSIX-side code knows the owning handle by.
using UniqueFd = UniqueHandle;

}  // namespace tarnwick::platform
