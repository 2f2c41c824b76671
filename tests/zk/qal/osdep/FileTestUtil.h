#pragma once
// Small helpers for the operating-system layer's tests: files written and read
// with plain system calls, modes, a scoped umask, paths inside the test's
// directory.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "zk/qal/String.h"

namespace zk::qal::osdep::test {

// The test's own directory joined with `relative` (no separator added).
std::string InTestDir(const std::string& relative);
String Wide(const std::string& text);
std::string Narrow(const String& text);

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // throws when the file cannot be read
bool Exists(const std::string& path);            // lstat: links count
uint32_t ModeOf(const std::string& path);        // permission bits with sticky/setid

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace zk::qal::osdep::test
