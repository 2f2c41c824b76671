/*
 * Lays the same input-derived bytes under three base names in a fresh data directory, then calls
 * the settings, jar, cache and identity functions and collects their verdicts in one flag. Texts
 * handed out are measured and freed after each call, and at the end the jar's side file is
 * compared with the digest of its ini file. DataDirectory must run before any of those calls,
 * since its first use creates the process's directory and sets the environment variables for it.
 */
#include "tests/fuzz/utilities/SettingsCase.h"

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "source/Common/cfxMemory.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Md5.h"
#include "tests/common/TestFiles.h"

namespace cfxfuzz {

namespace {

constexpr size_t kLongestText = 255;

// A directory of this process for the data files and the named locks.
const std::string& SettingsCaseDirectory() {
  static const std::string directory = [] {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/cfxsettingsfuzz.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("ZKPUBAPPDATADIR", (pattern + "/").c_str(), 1);
    ::setenv("ZKQALTMPSHAREDFILEDIR", (pattern + "/shared").c_str(), 1);
    return pattern;
  }();
  return directory;
}

std::string DataDirectory() { return SettingsCaseDirectory() + "/cfx/Data/"; }

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

using cfxtest::ReadBytes;

// S_OK is zero and failure codes are negative, so a positive success code such as S_FALSE counts
// as a broken rule.
bool Answered(HRESULT result) { return result == S_OK || result < 0; }

// Takes a handed-out text: bounded, then freed.
bool Bounded(wchar_t*& text) {
  const bool ok = text == nullptr || std::wcslen(text) <= kLongestText + 1;
  cfxFree(text);
  text = nullptr;
  return ok;
}

// A side file present is 16 bytes, the digest of its ini file.
bool SideMatches(const std::string& ini, const std::string& side) {
  if (!std::filesystem::exists(side)) return true;
  const std::string digest = ReadBytes(side);
  const std::string bytes = ReadBytes(ini);
  uint8_t expected[16];
  zk::qal::ComputeMd5(bytes.data(), bytes.size(), expected);
  return digest.size() == 16 && digest == std::string(reinterpret_cast<char*>(expected), 16);
}

}  // namespace

bool RunSettingsCase(const uint8_t* data, size_t size) {
  const std::string directory = DataDirectory();
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  if (size == 0) return true;
  // The first byte: 0xFF no side file; else its size (low 7 bits, at most 32),
  // and with the high bit the same bytes as the pending digest of a save.
  const bool hasSide = data[0] != 0xFF;
  const bool hasPending = hasSide && (data[0] & 0x80) != 0;
  // A first byte of 0x90 means 16 side bytes plus a pending digest, while 0x7F asks for 127 and is
  // cut to 32 with no pending digest.
  const size_t sideSize = hasSide ? std::min<size_t>(data[0] & 0x7F, 32) : 0;
  // An input too short for its declared side bytes is passed over, which keeps the size
  // subtraction below from wrapping.
  if (size < 1 + sideSize) return true;
  const uint8_t* ini = data + 1 + sideSize;
  const size_t iniSize = size - 1 - sideSize;
  for (const char* base : {"tessel", "cfxjar", "OFF"}) {
    Write(directory + base + ".ini", ini, iniSize);
    if (hasSide) Write(directory + base + ".cf5", data + 1, sideSize);
    if (hasPending) Write(directory + base + ".cf5.new", data + 1, sideSize);
  }

  bool ok = true;
  BOOL flags[5];
  int32_t numbers[2];
  uint32_t counts[9];
  // Starts as nulls because Bounded looks at all seven slots, while the client call below is given
  // only five; Bounded nulls each slot again, so no text is freed twice.
  wchar_t* texts[7] = {};
  for (const uint32_t index : {3u, 2u}) {
    // The &= operator does not short-circuit, so every call runs and its texts are freed even
    // after an earlier failure.
    ok &= Answered(cfxGetServerSettings(index, &flags[0], &texts[0], &texts[1], &texts[2], &texts[3], &texts[4],
                                        &texts[5], &numbers[0], &texts[6], &numbers[1], 0, nullptr, &flags[1],
                                        &flags[2], &counts[0], &flags[3]));
    for (wchar_t*& text : texts) ok &= Bounded(text);
    for (const BOOL remote : {0, 1}) {
      ok &= Answered(cfxGetClientSettings(index, remote, 1, L"OFF", &texts[0], &texts[1], &texts[2], &texts[3],
                                          &texts[4]));
      for (wchar_t*& text : texts) ok &= Bounded(text);
    }
  }
  ok &= Answered(cfxGetClientCacheSettings(&counts[1], &counts[2], &counts[3], &counts[4], &counts[5], &counts[6],
                                           &counts[7], &counts[8], 1, L"OFF"));
  GUID identity;
  ok &= Answered(cfxGetServerIdentity(&identity));
  ok &= Answered(cfxRemoveOfflineStorageFromJar(L"OFF"));
  ok &= SideMatches(directory + "cfxjar.ini", directory + "cfxjar.cf5");
  return ok;
}

}  // namespace cfxfuzz
