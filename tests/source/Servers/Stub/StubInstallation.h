#pragma once
// An installation for the loader's tests: in a forked child's private mount
// namespace, "/etc/torvane/cfx/cfx.dir" names the test's directory, where the
// test implementation libraries sit under the names the loader forms
// ("lib" + name + ".so"), with the real in-process library and the core
// dictionary beside them; "/var/local" is a fresh file system of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"

namespace stubtest {

// The numbers the test libraries carry in their answers.
inline constexpr int kDefaultLibrary = 1;   // "cfxout": every entry
inline constexpr int kFullLibrary = 2;      // "full": every entry
inline constexpr int kGetOnlyLibrary = 3;   // "getonly": cfxGetConfiguration2 only
inline constexpr int kNoAnswerLibrary = 5;  // "noanswer": S_OK and nothing handed out

struct InstalledLibrary {
  const char* name;
  const char* file;
};
inline const InstalledLibrary kInstalled[] = {
    {"cfxout", CFX_TEST_IMPL_DEFAULT},         {"full", CFX_TEST_IMPL_FULL},
    {"getonly", CFX_TEST_IMPL_GETONLY},        {"unloadable", CFX_TEST_IMPL_UNLOADABLE},
    {"noanswer", CFX_TEST_IMPL_NOANSWER},      {"cfxin", CFX_IN_LIBRARY},
};
// What the in-process library links, found beside it through its run path.
inline const char* const kInProcessNeeds[] = {CFX_DB_LIBRARY, CFX_UTILS_LIBRARY};

inline std::string DirectoryFile() { return "/etc/torvane/cfx/cfx.dir"; }

inline void WriteDirectoryFile(const std::string& text) { std::ofstream(DirectoryFile()) << text; }

inline void Link(const std::string& file, const std::string& link) {
  std::filesystem::remove(link);
  std::filesystem::create_symlink(file, link);
}

// Links each library into `directory` as "lib" + name + ".so", and what the
// in-process library needs under its own file names.
inline void InstallLibraries(const std::string& directory) {
  std::filesystem::create_directories(directory);
  for (const InstalledLibrary& library : kInstalled) Link(library.file, directory + "/lib" + library.name + ".so");
  for (const char* file : kInProcessNeeds)
    Link(file, directory + "/" + std::filesystem::path(file).filename().string());
}

// Whether the file (a library's real path) is mapped into this process.
inline bool IsMapped(const std::string& file) {
  const std::string real = std::filesystem::canonical(file).string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= real.size() && line.compare(line.size() - real.size(), real.size(), real) == 0) return true;
  return false;
}

// Every file mapped into this process.
inline std::set<std::string> MappedFiles() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (const auto slash = line.find('/'); slash != std::string::npos) files.insert(line.substr(slash));
  return files;
}

// Standard output of this process while it lives, kept in a file.
class CapturedStdout {
 public:
  CapturedStdout() : path_(cfxtest::TestDir() + "/stdout." + std::to_string(::getpid())) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), 1);
    std::fclose(file);
  }
  ~CapturedStdout() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string Text() const {
    std::fflush(stdout);
    std::ostringstream text;
    text << std::ifstream(path_).rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// Runs `checks` in a forked child inside the installation; its exit status
// (kChildNoNamespace when the system gives no private mount namespace). With
// `traced`, the process's trace flags switch failure messages on.
inline int InInstallation(const std::function<void()>& checks, bool traced = false) {
  std::fflush(stdout);  // the child must not write the parent's buffered text again
  const pid_t child = ::fork();
  if (child == 0) {
    if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
    // Nothing may leave the child: gtest would go on with the next test in it.
    try {
      InstallLibraries(cfxtest::TestDir());
      std::filesystem::create_directories(cfxtest::TestDir() + "/DataDictionaries");
      Link(CFX_DD_LIBRARY, cfxtest::TestDir() + "/DataDictionaries/libcfxdd.so");
      std::filesystem::create_directories(cfxtest::TestDir() + "/data/cfx/Data");
      if (traced) std::ofstream(cfxtest::TestDir() + "/cfxtrace.txt") << "2 0\n";
      checks();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the child threw: " << error.what();
    }
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  return zk::qal::osdep::test::WaitFor(child);
}

#define CFX_IN_STUB_INSTALLATION(...)                                                                    \
  do {                                                                                                   \
    const int status = ::stubtest::InInstallation(__VA_ARGS__);                                          \
    if (status == kChildNoNamespace)                                                                     \
      GTEST_SKIP() << "no private mount namespace for /etc and /var/local here (needs root and unshare; " \
                      "qemu-arm cannot give one)";                                                       \
    EXPECT_EQ(status, kChildDone) << "the child's checks failed; see above";                             \
  } while (0)

}  // namespace stubtest
