// A small child for the process tests, the same on every system:
//   out TEXT      writes TEXT to standard output and "err:TEXT" to standard error
//   args A B ...  writes each argument between < and > on a line of its own
//   cwd           writes the working directory
//   exit N        ends with exit code N
//   sleep S       sleeps S seconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace {

#ifdef _WIN32
std::string Utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  return text;
}
#endif

int Run(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "out" && argc == 3) {
    std::cout << argv[2] << std::flush;
    std::cerr << "err:" << argv[2] << std::flush;
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << '<' << argv[i] << ">\n";
    return 0;
  }
  if (mode == "cwd") {
    const auto path = std::filesystem::current_path().u8string();
    std::cout << reinterpret_cast<const char*>(path.c_str()) << std::flush;
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    return 0;
  }
  return 2;
}

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // The arguments as UTF-8, as the rest of the code sees text.
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(Utf8(wide[i]));
  ::LocalFree(wide);
  std::vector<char*> args;
  for (auto& t : texts) args.push_back(t.data());
  return Run(count, args.data());
#else
  return Run(argc, argv);
#endif
}
