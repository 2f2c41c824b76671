// The libFuzzer entry of the service's server stubs.
#include <cstdlib>

#include "tests/fuzz/server/RpcStubsCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunRpcStubsCase(data, size)) std::abort();
  return 0;
}
