#pragma once
// A private /etc for a benchmark process: a mount namespace of its own with an
// overlay over /etc, whose directory file names `directory` as the installation.
// The machine's own /etc is never written. False when the system refuses
// (no namespaces for this user).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace cfxbench {

inline bool EnterPrivateEtc(const std::string& directory) {
  namespace fs = std::filesystem;
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string ns = directory + "/ns";
  fs::create_directories(ns);
  if (::mount("tmpfs", ns.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
  fs::create_directories(ns + "/upper");
  fs::create_directories(ns + "/work");
  const std::string options = "lowerdir=/etc,upperdir=" + ns + "/upper,workdir=" + ns + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
  fs::create_directories("/etc/torvane/cfx");
  std::ofstream("/etc/torvane/cfx/cfx.dir") << directory << "\n";
  return true;
}

// True (with the run marked skipped for `why`) when the setup did not succeed.
inline bool Skipped(benchmark::State& state, bool ok,
                    const char* why = "no private mount namespace for /etc here (needs root)") {
  if (!ok) state.SkipWithError(why);
  return !ok;
}

}  // namespace cfxbench
