#pragma once
// A directory of its own for each test of the Windows test program, under the
// system's temporary directory, removed with everything in it by the destructor.
#include <string>

namespace orbrt {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  const std::string& root() const { return fPath; }
  // name inside the directory.
  std::string path(const std::string& name) const { return fPath + "\\" + name; }

 private:
  std::string fPath;
};

// Writes bytes to the file (replacing it); reads a whole file ("" when missing).
void WriteText(const std::string& path, const std::string& bytes);
std::string ReadText(const std::string& path);

}  // namespace orbrt
