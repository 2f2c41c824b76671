// The libFuzzer entry of the remote change stream's frame reader.
#include <cstdlib>

#include "tests/fuzz/client/ChangeStreamCase.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunChangeStreamCase(data, size)) std::abort();
  return 0;
}
