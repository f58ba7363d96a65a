/*
 * Reads product settings from the environment, treating an unset variable as empty, and passes the
 * temp-directory override to platform::PrivateTempDir.
 */
#include "utils/product_paths.h"

#include <cstdlib>

#include "platform/private_temp_dir.h"

namespace tarnwick::utils {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::string TrustedCaBundle() {
  return Env("TARNWICK_CA_BUNDLE");
}

std::string ProfileTempDir() {
  return platform::PrivateTempDir(Env("TARNWICK_TEMP_DIR"), "tarnwick");
}

}  // namespace tarnwick::utils
