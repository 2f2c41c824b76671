/*
 * Lays out real files from a fuzz input in a fresh temporary directory, lets the version reader,
 * the interrupted-checkpoint cleanup or the restore work on them, and checks the outcome.
 * RunOpenFilesCase picks the case by the first byte modulo 3 and passes it the remaining bytes.
 * Each case computes its own expectation and compares it with the result or with what is left on
 * disk. The directory is removed after the case returns, whatever the verdict. An empty input, or
 * a directory that cannot be made, counts as a pass.
 */
#include "tests/fuzz/inproc/OpenFilesCase.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "source/Servers/In/Orb/storage/CcfxStorageBackups.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"

namespace cfxfuzz {

namespace {

namespace fs = std::filesystem;

// A fresh directory for every case, under TMPDIR (the test programs give each test
// its own).
std::string FreshCaseDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cfxopen.XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern then holds the real name. An empty string
  // reports the failure to the caller.
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the code under test opens it.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, which RestoreCase does not count among
// the allowed contents.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The input's lines that can be file names in one directory, at most eight.
std::vector<std::string> Names(const uint8_t* data, size_t size) {
  std::vector<std::string> names;
  std::string name;
  // Ends the current name, keeping it only if it is usable. "." and ".." are dropped because they
  // would lead to the directory itself or its parent. The length limit leaves room for the
  // suffixes MarkerCase appends.
  auto flush = [&] {
    if (!name.empty() && name != "." && name != ".." && name.size() < 120 && names.size() < 8) names.push_back(name);
    name.clear();
  };
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    // Slashes and NULs are left out without ending the name, so "a/b" becomes "ab" and every name
    // stays inside one directory.
    if (c == '\n')
      flush();
    else if (c != '/' && c != '\0')
      name.push_back(c);
  }
  // The last name needs no newline after it.
  flush();
  return names;
}

bool VersionCase(const std::string& directory, const uint8_t* data, size_t size) {
  const std::string path = directory + "/config3.cfx";
  Write(path, std::string(reinterpret_cast<const char*>(data), size));
  // The start value is not 0, so a short file passes only if the reader itself writes the 0.
  uint32_t version = 0xDEADBEEF;
  const HRESULT hr = ReadConfigFileVersion(zk::qal::String(path.c_str()), &version);
  if (size < 4) return hr == E_FAIL && version == 0;
  // Bytes 00 00 01 02 must give version 258, whatever the host's byte order.
  const uint32_t expected = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  return hr == S_OK && version == expected;
}

CcfxStorageBackups Backups(const std::string& directory) {
  return CcfxStorageBackups(directory, {}, [](const char*, uint32_t) {});
}

bool MarkerCase(const std::string& directory, const uint8_t* data, size_t size) {
  const std::string checkpoints = directory + "/cfxCheckpoints/";
  fs::create_directories(checkpoints);
  // This checkpoint gets no marker of its own, so it must survive unless an input name leads to
  // the same folder.
  const std::string complete = "20010101_000000.cpt";
  fs::create_directories(checkpoints + complete);
  Write(checkpoints + complete + "/config3.cfx", "complete");
  std::set<std::string> removed;
  for (const std::string& stem : Names(data, size)) {
    const std::string marker = stem + ".mrk";
    Write(checkpoints + marker, "");
    // Cutting at the last dot gives the stem back even if it has dots itself: "a.b" makes the
    // marker "a.b.mrk" and the folder "a.b.cpt".
    const std::string folder = marker.substr(0, marker.find_last_of('.')) + ".cpt";
    std::error_code error;
    fs::create_directories(checkpoints + folder, error);
    Write(checkpoints + folder + "/config3.cfx", "half");
    removed.insert(marker);
    removed.insert(folder);
  }
  if (Backups(directory).DeleteInterruptedCheckpoints(checkpoints) != S_OK) return false;
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(checkpoints)) left.insert(entry.path().filename().string());
  // The stem "20010101_000000" gives the complete checkpoint a marker after all, and then nothing
  // may be left.
  const std::set<std::string> expected =
      removed.count(complete) != 0 ? std::set<std::string>{} : std::set<std::string>{complete};
  return left == expected;
}

bool RestoreCase(const std::string& directory, const uint8_t* data, size_t size) {
  const std::string checkpoints = directory + "/cfxCheckpoints/";
  fs::create_directories(checkpoints);
  fs::create_directories(directory + "/cfx/DataDictionaries/Last");
  // Each config3.cfx holds text that tells where it came from: "database", "backup" or the name of
  // its checkpoint folder. The text found after the restore thus shows which copy was taken.
  std::set<std::string> allowed = {"database", "backup"};
  for (const std::string& name : Names(data, size)) {
    std::error_code error;
    fs::create_directories(checkpoints + name, error);
    // A name the file system refuses gets no folder, so its text is not an allowed result either.
    if (error) continue;
    Write(checkpoints + name + "/config3.cfx", name);
    allowed.insert(name);
  }
  const std::string database = directory + "/config3.cfx";
  Write(database, "database");
  Write(database + ".bak", "backup");
  bool usedCheckpoint = false;
  const HRESULT hr =
      Backups(directory).RestoreCheckpointOrBackup(database, database + ".bak", checkpoints, &usedCheckpoint);
  if (hr != S_OK && hr != E_FAIL) return false;
  const std::string now = Read(database);
  // When no checkpoint was used, the backup must have been restored successfully.
  if (!usedCheckpoint) return hr == S_OK && now == "backup";
  // With a checkpoint in use, success may leave any allowed text, but a failure must leave the
  // database untouched.
  return allowed.count(now) != 0 && (hr == S_OK || now == "database");
}

}  // namespace

bool RunOpenFilesCase(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  const std::string directory = FreshCaseDirectory();
  if (directory.empty()) return true;
  bool ok = true;
  // A first byte of 7, for example, gives 1 and runs MarkerCase.
  switch (data[0] % 3) {
    case 0: ok = VersionCase(directory, data + 1, size - 1); break;
    case 1: ok = MarkerCase(directory, data + 1, size - 1); break;
    default: ok = RestoreCase(directory, data + 1, size - 1); break;
  }
  // The error is collected and ignored, so a failed removal does not change the verdict.
  std::error_code error;
  fs::remove_all(directory, error);
  return ok;
}

}  // namespace cfxfuzz
