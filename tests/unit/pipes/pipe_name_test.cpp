/*
 * Table-driven check of CheckPipeName: each name is marked valid or not, valid names must pass
 * without an exception, and every refused name must throw EPipeException with one fixed message.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipes/pipe_types.h"

namespace tarnwick::pipes {
namespace {

TEST(CheckPipeName, AcceptsAndRefusesByTheNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The length pair pins the bound: exactly kMaxPipeNameLength characters pass and one more fails.
  // The NUL case gives the length 8, so the string keeps the zero byte and the text after it.
  const Case cases[] = {
      {"PipeServer", true},
      {"TarnwickOvpnPipe", true},
      {"x", true},
      {std::string(kMaxPipeNameLength, 'a'), true},
      {std::string(kMaxPipeNameLength + 1, 'a'), false},
      {"", false},
      {"back\\slash", false},
      {"\\", false},
      // The name is one file in the pipe directory: nothing may lead out of it.
      {"sub/dir", false},
      {"../escape", false},
      {"..", false},
      {".", false},
      {std::string("nul\0byte", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    if (c.valid) {
      EXPECT_NO_THROW(CheckPipeName(c.name));
      continue;
    }
    try {
      CheckPipeName(c.name);
      // Reached only when no exception came out. An exception of another type leaves the loop and
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const EPipeException& e) {
      EXPECT_STREQ(e.what(), "Invalid pipe name specified!");
    }
  }
}

}  // namespace
}  // namespace tarnwick::pipes
