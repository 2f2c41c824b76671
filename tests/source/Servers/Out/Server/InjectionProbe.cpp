// An injection library for the tests: each call of its entry adds a line to
// the file CFX_INJECT_MARK names, so a test sees which copies ran.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int32_t cfxInjectMain(void* data, int32_t a, int32_t b) {
  const char* mark = std::getenv("CFX_INJECT_MARK");
  if (mark == nullptr) return 1;
  if (std::FILE* file = std::fopen(mark, "a")) {
    std::fputs(data == nullptr && a == 0 && b == 0 ? "ran\n" : "ran with arguments\n", file);
    std::fclose(file);
  }
  return 0;
}
