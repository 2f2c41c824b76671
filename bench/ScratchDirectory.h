#pragma once
// Where a benchmark's files go: one directory per process, made under TMPDIR
// (else /tmp) at the first need and removed, with whatever the files left
// beside them (a database's lock and journal files), when the process that
// made it ends. A forked child shares it and leaves it to its maker.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace cfxbench {

namespace detail {

class Scratch {
 public:
  Scratch() : maker_(::getpid()) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && dir[0] == '/' ? dir : "/tmp") + "/cfxbench.XXXXXX";
    if (::mkdtemp(path_.data()) == nullptr) {
      std::perror("cannot make the benchmark's scratch directory");
      std::abort();
    }
  }
  ~Scratch() {
    std::error_code ignored;
    if (::getpid() == maker_) std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  pid_t maker_;
  std::string path_;
};

}  // namespace detail

// The process's scratch directory (absolute, no trailing '/').
inline const std::string& ScratchDirectory() {
  static const detail::Scratch scratch;
  return scratch.path();
}

}  // namespace cfxbench
