// The libFuzzer entry of the in-place read of an ID-index leaf's stored record.
#include <cstdlib>

#include "tests/fuzz/objectdb/StoredLeafCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunStoredLeafCase(data, size)) std::abort();
  return 0;
}
