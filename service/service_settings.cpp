/*
 * Picks the profile copies' directory: the environment variable when it is set and not empty,
 * otherwise the system's own place.
 */
#include "service/service_settings.h"

#include <cstdlib>

namespace tarnwick::service {

std::string DefaultProfileDirectory() {
  if (const char* dir = std::getenv(kProfileDirVariable); dir && *dir) return dir;
  return SystemProfileDirectory();
}

}  // namespace tarnwick::service
