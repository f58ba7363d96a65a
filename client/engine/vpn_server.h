#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::engine {

enum class TServerStatus : std::uint8_t { ssNone };

// A server record that travels with each opened profile. Nothing fills or reads it yet; it is
// created empty with its profile and freed with it.
class TVPNServer {
 public:
  std::string FHost;
  TServerStatus FStatus = TServerStatus::ssNone;
  std::int32_t FID = 0;
  std::string FCountry;
  double FSpeed = 0.0;
};

}  // namespace tarnwick::engine
