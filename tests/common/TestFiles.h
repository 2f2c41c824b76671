#pragma once
// Whole-file helpers for tests that work on files in the test's own directory.
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/common/TestDir.h"

namespace cfxtest {

// `name` inside the current test's directory.
inline std::string PathOf(const std::string& name) { return TestDir() + "/" + name; }

// The local date as a quarantined copy's name carries it: "_MMDDYYYY".
inline std::string DateSuffix() {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "_%m%d%Y", &local);
  return date;
}

// Replaces the file's contents with `bytes`.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The file's contents; empty when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace cfxtest
