// The libFuzzer entry of the client object proxy's buffer decoder.
#include <cstdlib>

#include "tests/fuzz/client/ObjectBufferCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunObjectBufferCase(data, size)) std::abort();
  return 0;
}
