#pragma once
// Reading what a client process (cfxtest_notify_peer) writes to its output
// file: one line per event, a word and then numbers (decimal, or hex with 0x).
// The file grows while the peer runs, so each read takes it whole again.
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TestFiles.h"

namespace outtest {

// The lines of a peer's output file that start with `word`, their numbers after it.
inline std::vector<std::vector<uint64_t>> Lines(const std::string& file, const std::string& word) {
  std::vector<std::vector<uint64_t>> found;
  std::istringstream in(cfxtest::ReadBytes(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first != word) continue;
    std::vector<uint64_t> values;
    for (std::string value; words >> value;) values.push_back(std::stoull(value, nullptr, 0));
    found.push_back(values);
  }
  return found;
}

// Whether a line starting with `word` appears in the file within `limit`.
inline bool WaitForLine(const std::string& file, const std::string& word, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Lines(file, word).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace outtest
