#pragma once

// Files for the engine tests that run on Linux and under Wine alike: a fresh temporary
// directory, and whole files written and read by their UTF-8 names.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "utils/text_codec.h"

namespace tarnwick::test {

// A new directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "tarnwick-engine") {
    std::random_device random;
    const std::u8string base = std::filesystem::temp_directory_path().u8string();
    path_ = std::string(base.begin(), base.end()) + "/" + stem + "-" + std::to_string(random());
    std::filesystem::create_directories(utils::Utf8Path(path_));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(utils::Utf8Path(path_), ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(utils::Utf8Path(path), std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(utils::Utf8Path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tarnwick::test
