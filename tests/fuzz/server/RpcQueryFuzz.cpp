// The libFuzzer entry of the service's query reader.
#include <cstdlib>

#include "tests/fuzz/server/RpcQueryCase.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunRpcQueryCase(data, size)) std::abort();
  return 0;
}
