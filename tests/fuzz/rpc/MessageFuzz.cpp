// The libFuzzer entry of the RPC message reader.
#include <cstdlib>

#include "tests/fuzz/rpc/MessageCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunRpcMessageCase(data, size)) std::abort();
  return 0;
}
