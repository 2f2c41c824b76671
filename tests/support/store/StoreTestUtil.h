#pragma once
// Helpers of the ini store tests.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/Md5.h"
#include "zk/qal/String.h"
#include "tests/common/TestFiles.h"

namespace storetest {

using cfxtest::PathOf;
using cfxtest::ReadBytes;
using cfxtest::WriteBytes;

// Texts of the base library as standard strings, for comparisons.
inline std::wstring W(const zk::qal::String& text) { return std::wstring(text.begin(), text.end()); }
// Standard strings as texts of the base library, for calls.
inline zk::qal::String Wide(const std::string& text) { return zk::qal::String(text.c_str()); }

inline bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

inline uint32_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFF;
}

inline std::string Hex(const uint8_t digest[zk::qal::kMd5Size]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint32_t i = 0; i < zk::qal::kMd5Size; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

// The digest as printed by the system's md5sum; empty when it cannot run.
inline std::string SystemMd5(const std::string& path) {
  const std::string command = "md5sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return read && std::char_traits<char>::length(line) >= 32 ? std::string(line, 32) : "";
}

}  // namespace storetest
