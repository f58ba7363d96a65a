#include "platform/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/event.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken.
constexpr auto kPatience = 20s;

// The test child lies beside the test program.
std::string ChildPath() {
#ifdef _WIN32
  const char* name = "platform_test_child.exe";
#else
  const char* name = "platform_test_child";
#endif
  return (std::filesystem::path(OwnExecutableDirectory()) / name).string();
}

// The child's own exit code: exitStatus() is a wait status on Linux, the code on Windows.
int ExitCode(const Process& process) {
#ifdef _WIN32
  return process.exitStatus();
#else
  const int status = process.exitStatus();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Everything the child writes until the pipe's end (every write end closed).
std::string ReadAll(NativeHandle pipe) {
  Event never;
  std::string text;
  char buffer[256];
  std::size_t count = 0;
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const auto result = ReadOrStop(pipe, buffer, sizeof buffer, never, count, deadline);
    if (result != ReadResult::Data) {
      EXPECT_EQ(result, ReadResult::EndOfFile);
      return text;
    }
    text.append(buffer, count);
  }
}

// Runs the child with args, its output on a pipe; returns what it wrote and its exit code.
std::pair<std::string, int> RunChild(const std::vector<std::string>& args,
                                     const std::string& workingDirectory = {}) {
  Pipe pipe = MakePipe();
  Process::Options options;
  options.path = ChildPath();
  options.argv = {options.path};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.workingDirectory = workingDirectory;
  options.output = pipe.write.get();
  Process child(options);
  pipe.write.reset();  // the child's copy is now the only one
  std::string output = ReadAll(pipe.read.get());
  EXPECT_TRUE(child.waitExit(kPatience));
  return {output, ExitCode(child)};
}

TEST(ProcessTest, OutputAndErrorsArriveOnOnePipeAndTheExitCodeIsKept) {
  const auto [output, code] = RunChild({"out", "hello"});
  EXPECT_EQ(output, "helloerr:hello");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(RunChild({"exit", "7"}).second, 7);
}

TEST(ProcessTest, ArgumentsReachTheChildWordForWord) {
  // Blanks, quotes and backslashes survive the command line Windows builds of them.
  const std::vector<std::string> args = {"plain",      "two words",        "",
                                         "say \"hi\"", "trailing\\",       "in\\side",
                                         "end\\\\\"",  "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> request = {"args"};
  request.insert(request.end(), args.begin(), args.end());
  const auto [output, code] = RunChild(request);
  std::string expected;
  for (const auto& a : args) expected += "<" + a + ">\n";
  std::string seen = output;
  std::erase(seen, '\r');  // text mode on Windows
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(code, 0);
}

TEST(ProcessTest, ChildRunsInTheWorkingDirectoryGiven) {
  // Told apart by a file of its own: path spellings differ (short names, drive letters).
  const auto dir = std::filesystem::temp_directory_path() /
                   ("process-test-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directory(dir);
  std::ofstream(dir / "marker") << "here";
  const auto [output, code] = RunChild({"cwd"}, dir.string());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(output) / "marker")) << output;
  EXPECT_EQ(code, 0);
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, MissingProgramThrowsAndStartsNothing) {
  Process::Options options;
  options.path = (std::filesystem::temp_directory_path() / "no-such-program-here").string();
  options.argv = {options.path};
  EXPECT_THROW(Process{options}, std::system_error);
}

TEST(ProcessTest, TerminateEndsARunningChild) {
  Process::Options options;
  options.path = ChildPath();
  options.argv = {options.path, "sleep", "60"};
  Process child(options);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.waitExit(50ms));
  const auto start = Clock::now();
  EXPECT_TRUE(child.terminate(5s, 5s));
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(child.running());
  child.kill();  // harmless after the exit
}

// A child keeps only the handle it was given: a second pipe of ours reaches its end as soon as
// we close our write end, while the child still runs. On Windows only a real system can also
// show that an inheritable handle made meanwhile by another thread stays out of the child
// (the handle list of CreateProcessW): Wine inherits every inheritable handle, and ours never
// are.
TEST(ProcessTest, ChildHoldsNoOtherHandleOfOurs) {
  Pipe given = MakePipe();
  Pipe other = MakePipe();
  Process::Options options;
  options.path = ChildPath();
  options.argv = {options.path, "sleep", "60"};
  options.output = given.write.get();
  Process child(options);
  other.write.reset();
  Event never;
  char buffer[16];
  std::size_t count = 0;
  EXPECT_EQ(
      ReadOrStop(other.read.get(), buffer, sizeof buffer, never, count, Clock::now() + kPatience),
      ReadResult::EndOfFile);
  EXPECT_TRUE(child.running());
}

TEST(ProcessTest, ReadOrStopEndsOnTheStopEventAndOnItsDeadline) {
  Pipe pipe = MakePipe();  // nobody writes: only the stop or the deadline can end a read
  char buffer[16];
  std::size_t count = 0;
  Event stop;
  const auto start = Clock::now();
  EXPECT_EQ(ReadOrStop(pipe.read.get(), buffer, sizeof buffer, stop, count, start + 100ms),
            ReadResult::Stopped);
  EXPECT_GE(Clock::now() - start, 90ms);

  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.set();
  });
  EXPECT_EQ(ReadOrStop(pipe.read.get(), buffer, sizeof buffer, stop, count), ReadResult::Stopped);
  stopper.join();

  Process::Options options;
  options.path = ChildPath();
  options.argv = {options.path, "out", "x"};
  options.output = pipe.write.get();
  Process child(options);
  pipe.write.reset();
  ASSERT_TRUE(child.waitExit(kPatience));
  // Stop wins over data that is waiting; the data stays for the next read.
  EXPECT_EQ(ReadOrStop(pipe.read.get(), buffer, sizeof buffer, stop, count), ReadResult::Stopped);
  stop.reset();
  EXPECT_EQ(ReadAll(pipe.read.get()), "xerr:x");
}

}  // namespace
}  // namespace tarnwick::platform
