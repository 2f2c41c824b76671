#pragma once
// Reader processes of the local change channel (NotifyReader.cpp) as the tests
// start them, and a shared-file name of the test's own under /tmp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/source/Servers/Out/Server/ServerFiles.h"

namespace svrtest {

using Bytes = std::vector<unsigned char>;

inline std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline Bytes Pattern(uint32_t size, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

// A storage name of this test alone, so that its file under /tmp is its own;
// the file is removed at the end.
struct SharedName {
  SharedName() {
    static int next = 0;
    const std::string text = "cfxtest" + std::to_string(::getpid()) + "n" + std::to_string(++next);
    storage = std::wstring(text.begin(), text.end());
    path = "/tmp/" + text + ":CFX:EventSharedMemory";
  }
  ~SharedName() {
    struct stat found{};
    if (::lstat(path.c_str(), &found) != 0) return;
    if (S_ISDIR(found.st_mode)) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    } else {
      ::unlink(path.c_str());
    }
  }
  std::wstring storage;
  std::string path;
};

// A reader process; its files are OUT.hdr, OUT.dat (and OUT.stalled). The
// first form reads the shared file, the second the change port on this machine.
struct Reader {
  Reader(const std::string& file, const std::string& client, int messages, const std::string& mode = "read")
      : name(client), out(cfxtest::TestDir() + "/" + client) {
    Start({file, client, std::to_string(messages), out, mode});
  }
  Reader(uint16_t port, const std::string& client, int messages, const std::string& mode = "read")
      : name(client), out(cfxtest::TestDir() + "/" + client) {
    Start({"tcp", std::to_string(port), client, std::to_string(messages), out, mode});
  }
  void Start(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(CFX_NOTIFY_READER)};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid = zk::qal::osdep::test::ForkExec(argv.data(), environ);
  }
  ~Reader() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The wait status once it ended (it gives up after 60 s without data).
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  std::string Headers() const { return ReadFile(out + ".hdr"); }
  std::string Data() const { return ReadFile(out + ".dat"); }
  bool Stalled() const { return ::access((out + ".stalled").c_str(), F_OK) == 0; }

  std::string name;
  std::string out;
  pid_t pid = -1;
};

// What a reader's wait status says (its exit codes are NotifyReader.cpp's).
inline std::string ReaderEnd(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  switch (WEXITSTATUS(status)) {
    case 0: return "read all";
    case 2: return "failed to set up";
    case 3: return "had no data for 60 s";
    case 4: return "took a header the service must never write";
    case 5: return "could not keep what it read";
    case 6: return "lost its events: the service cut it off";
    default: return "exited " + std::to_string(WEXITSTATUS(status));
  }
}

inline void ExpectReadAll(Reader& reader) {
  const int status = reader.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reader.name << " " << ReaderEnd(status);
}

}  // namespace svrtest
