#pragma once
// The data directory of the current test ("<test dir>/data/cfx/Data/", as
// ZKPUBAPPDATADIR points into the test's directory) and its files.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "source/Common/cfxMemory.h"
#include "tests/common/TestFiles.h"

namespace utiltest {

inline std::string DataDir() { return cfxtest::TestDir() + "/data/cfx/Data/"; }
inline std::string DataFile(const std::string& name) { return DataDir() + name; }
inline void MakeDataDir() { std::filesystem::create_directories(DataDir()); }
inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline uint32_t ModeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The quarantine name of a data file quarantined today.
inline std::string QuarantineName(const std::string& name) {
  const std::time_t now = std::time(nullptr);
  std::tm local;
  ::localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "_%m%d%Y", &local);
  return DataFile(name + date + ".bad");
}

// The 32 hex digits md5sum prints for the file; empty when it cannot be run.
inline std::string Md5sum(const std::string& path) {
  std::FILE* pipe = ::popen(("md5sum '" + path + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  char hex[33] = {};
  const bool read = std::fscanf(pipe, "%32s", hex) == 1;
  ::pclose(pipe);
  return read ? std::string(hex) : std::string();
}

inline std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (const unsigned char b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

// A cfxAlloc string handed out by the library, freed with cfxFree; null when
// the library left it unwritten.
class Text {
 public:
  Text() = default;
  ~Text() { cfxFree(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  wchar_t** out() { return &text_; }
  bool written() const { return text_ != nullptr; }
  std::wstring str() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(L"<unwritten>"); }

 private:
  wchar_t* text_ = nullptr;
};

}  // namespace utiltest
