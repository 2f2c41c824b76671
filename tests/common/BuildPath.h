#pragma once
// Paths into the build and source trees that tests name (programs, libraries,
// corpora, sources) are compiled in relative to the top of the build tree, so that
// a compiler cache shared with a clone in another folder hits; this makes them
// whole at run time. The top is the nearest folder above the running program that
// holds CMakeCache.txt.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace cfxtest {

inline const std::filesystem::path& BuildRoot() {
  static const std::filesystem::path root = [] {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    for (std::filesystem::path at = program.parent_path(); !error && at.has_relative_path(); at = at.parent_path())
      if (std::filesystem::exists(at / "CMakeCache.txt", error)) return at;
    std::fprintf(stderr, "no build tree above the running program %s\n", program.c_str());
    std::abort();
  }();
  return root;
}

// The whole path; it lasts as long as the process, so it may stand where a string
// literal stood.
inline const char* BuildPath(const char* fromBuildRoot) {
  static std::mutex lock;
  // Never destroyed: a thread may still use a path while the process exits.
  static auto* const paths = new std::set<std::string>;
  const std::string whole = (BuildRoot() / fromBuildRoot).lexically_normal().string();
  const std::lock_guard<std::mutex> held(lock);
  return paths->insert(whole).first->c_str();
}

}  // namespace cfxtest
