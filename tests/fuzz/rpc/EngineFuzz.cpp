// The libFuzzer entry of the marshalling engine's server side.
#include <cstdlib>

#include "tests/fuzz/rpc/EngineCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunRpcEngineCase(data, size)) std::abort();
  return 0;
}
