// UTF-16 both ways: valid UTF-8 survives a round trip in both byte orders; anything else
// converts without a crash to well-formed output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/text_codec.h"

using namespace tarnwick::utils;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const bool big : {false, true}) {
    // Whatever UTF-16 came in, its UTF-8 is well formed: it survives a second round unchanged.
    const std::string utf8 = Utf16ToUtf8(bytes, big);
    const std::string again = Utf16ToUtf8(Utf8ToUtf16(utf8, big), big);
    if (again != utf8) std::abort();
    const std::string utf16 = Utf8ToUtf16(bytes, big);
    if (utf16.size() % 2 != 0) std::abort();
  }
  return 0;
}
