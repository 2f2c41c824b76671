// The libFuzzer entry of the enumeration batch reader.
#include <cstdlib>

#include "tests/fuzz/client/EnumBatchCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunEnumBatchCase(data, size)) std::abort();
  return 0;
}
