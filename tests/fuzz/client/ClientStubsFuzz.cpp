// The libFuzzer entry of the client's stubs.
#include <cstdlib>

#include "tests/fuzz/client/ClientStubsCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunClientStubsCase(data, size)) std::abort();
  return 0;
}
