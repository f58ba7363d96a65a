#include "pipes/pipe_types.h"

namespace tarnwick::pipes {

void CheckPipeName(const std::string& Name) {
  // The name becomes one file in the pipe directory: nothing in it may lead elsewhere.
  const bool invalid = Name.empty() || Name.size() > kMaxPipeNameLength || Name == "." ||
                       Name == ".." ||
                       Name.find_first_of(std::string("\\/\0", 3)) != std::string::npos;
  if (invalid) throw EPipeException(kInvalidPipeNameMessage);
}

}  // namespace tarnwick::pipes
