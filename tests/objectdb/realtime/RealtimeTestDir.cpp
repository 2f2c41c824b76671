/*
 * Gives each test a new directory and removes it with its contents, and reads and writes whole
 * files in binary mode, so line ends and zero bytes survive unchanged. A directory that cannot be
 * made raises an exception, while failures during removal are ignored.
 */
#include "tests/objectdb/realtime/RealtimeTestDir.h"

#include <windows.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orbrt {

namespace {

// Empties the directory first, subdirectories by recursion, because the system removes only empty
// ones.
void RemoveTree(const std::string& directory) {
  WIN32_FIND_DATAA found;
  const HANDLE walk = ::FindFirstFileA((directory + "\\*").c_str(), &found);
  if (walk != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      // Following these two entries would recurse without end or climb out of the directory.
      if (name == "." || name == "..") continue;
      const std::string path = directory + "\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
      else ::DeleteFileA(path.c_str());
    } while (::FindNextFileA(walk, &found));
    ::FindClose(walk);
  }
  ::RemoveDirectoryA(directory.c_str());
}

}  // namespace

TestDir::TestDir() {
  char base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(MAX_PATH, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary directory");
  static unsigned counter = 0;
  for (;;) {
    // The system's path already ends in a backslash. The process ID separates concurrent runs, and
    // the counter moves past names already taken.
    fPath = std::string(base) + "cfxrt-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    if (::CreateDirectoryA(fPath.c_str(), nullptr)) return;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("cannot make " + fPath);
  }
}

TestDir::~TestDir() { RemoveTree(fPath); }

void WriteText(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orbrt
