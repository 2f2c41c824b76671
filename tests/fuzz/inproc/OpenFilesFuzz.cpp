// The libFuzzer entry of what the open reads from files and names left behind.
#include <cstdlib>

#include "tests/fuzz/inproc/OpenFilesCase.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunOpenFilesCase(data, size)) std::abort();
  return 0;
}
