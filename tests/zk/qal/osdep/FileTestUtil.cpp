/*
 * Gives the tests path conversion and direct file access through streams and lstat; reads, writes
 * and mode queries that fail throw, while Exists answers false for every lstat failure.
 */
#include "tests/zk/qal/osdep/FileTestUtil.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/common/TestDir.h"

namespace zk::qal::osdep::test {

std::string InTestDir(const std::string& relative) { return cfxtest::TestDir() + relative; }
String Wide(const std::string& text) { return String(text.c_str()); }
std::string Narrow(const String& text) { return std::string(ANSIString(text).c_str()); }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // One check serves both steps: a failed open leaves the stream bad, so the write is skipped and
  // this still throws.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  // An empty file inserts nothing and sets the fail bit on `content`, but str() still returns "".
  content << in.rdbuf();
  return content.str();
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

uint32_t ModeOf(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path);
  return info.st_mode & 07777;
}

}  // namespace zk::qal::osdep::test
