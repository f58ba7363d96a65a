/*
 * Builds the pipe directory and the paths under it; an unset or empty TARNWICK_PIPE_DIR falls back
 * to the default.
 */
#include <cstdlib>

#include "protocol/ovpn_protocol.h"

namespace tarnwick::protocol {

std::string PipeDirectory() {
  const char* dir = std::getenv(kPipeDirVariable);
  return dir && *dir ? std::string(dir) : std::string(kDefaultPipeDir);
}

std::string PipePath(std::string_view name) {
  std::string path = PipeDirectory();
  path += '/';
  path += name;
  return path;
}

std::string ManagementDirectory() {
  return PipePath(kManagementDirName);
}

}  // namespace tarnwick::protocol
