#include <gtest/gtest.h>

#include <string>

#include "utils/process_utils.h"

namespace tarnwick::utils {
namespace {

// On Windows the line also goes to the debugger (OutputDebugStringW); only a debugger or
// DebugView on a real Windows shows that, Wine keeps it in its own trace.
TEST(DebugOutTest, WritesOneLineOnStandardError) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"hello", "hello\n"},
      {">INFO:OpenVPN Management Interface\r\n", ">INFO:OpenVPN Management Interface\n"},
      {"", "\n"},
      {"two\nparts", "two\nparts\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    DebugOut(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace tarnwick::utils
