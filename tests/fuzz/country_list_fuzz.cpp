// The country list: any answer is a list or a conversion error, never a crash; each entry's
// flag index is -1 or a line of the flags list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "client/app/server_list.h"

using namespace tarnwick::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> flags = {"de.PNG", "fr.PNG", "us.PNG", "gb.PNG"};
  try {
    const auto list = BuildCountryList(answer, flags);
    for (const auto& e : list) {
      if (e.flagIndex < -1 || e.flagIndex >= static_cast<int>(flags.size())) std::abort();
    }
  } catch (const std::exception&) {
    // Refused answers are the caller's error text.
  }
  return 0;
}
