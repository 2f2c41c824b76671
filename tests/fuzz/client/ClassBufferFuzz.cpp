// The libFuzzer entry of a class proxy's body read from a class buffer.
#include <cstdlib>

#include "tests/fuzz/client/ClassBufferCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunClassBufferCase(data, size)) std::abort();
  return 0;
}
