#include "service/service_settings.h"

#include <cstdlib>

#include "protocol/ovpn_protocol.h"

namespace tarnwick::service {

std::string DefaultProfileDirectory() {
  if (const char* dir = std::getenv(kProfileDirVariable); dir && *dir) return dir;
#ifdef _WIN32
  const char* data = std::getenv("ProgramData");
  return std::string(data && *data ? data : "C:\\ProgramData") + "\\Tarnwick\\profiles";
#else
  return protocol::PipeDirectory() + "/profiles";
#endif
}

}  // namespace tarnwick::service
