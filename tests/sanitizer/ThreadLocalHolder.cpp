// A loaded library with a thread-local of its own, reached through the dynamic
// linker's per-thread blocks as the store's libraries reach theirs.
#include <cstdlib>

namespace {
thread_local void* held = nullptr;
}

// Allocates a block; keeps the only pointer to it in this thread's thread-local
// when `keep`, drops it otherwise.
extern "C" __attribute__((visibility("default"))) void cfxtestHold(bool keep) {
  void* block = std::malloc(100);
  if (keep) held = block;
}
