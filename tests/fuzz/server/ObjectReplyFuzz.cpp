// The libFuzzer entry of the multi-object reply's reader.
#include <cstdlib>

#include "tests/fuzz/server/ObjectReplyCase.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunObjectReplyCase(data, size)) std::abort();
  return 0;
}
