#pragma once
// The data directory of the current test ("<test dir>/data/cfx/Data/", as
// ZKPUBAPPDATADIR points into the test's directory) and its files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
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
inline std::string QuarantineName(const std::string& name) { return DataFile(name + cfxtest::DateSuffix() + ".bad"); }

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

// The last server cookie as the server's settings hand it out (S_OK expected).
inline int32_t Cookie() {
  int32_t cookie = -1;
  EXPECT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cookie, nullptr,
                                 nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
            S_OK);
  return cookie;
}

// The server's identity as the library hands it out, braced (S_OK expected).
inline std::wstring Identity() {
  GUID identity = kCfxNilID;
  EXPECT_EQ(cfxGetServerIdentity(&identity), S_OK);
  return std::wstring(cfxGuidToBracedString(identity).c_str());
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
