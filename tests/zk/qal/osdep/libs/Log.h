#pragma once
// The test libraries note each start and finish call as one line in the file
// that CFX_BRIDGE_LOG names, so the count survives their unloading.
#include <cstdio>
#include <cstdlib>

inline void NoteCall(const char* what) {
  const char* path = std::getenv("CFX_BRIDGE_LOG");
  if (path == nullptr) return;
  if (std::FILE* log = std::fopen(path, "a")) {
    std::fprintf(log, "%s\n", what);
    std::fclose(log);
  }
}
