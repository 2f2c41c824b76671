// The libFuzzer entry of the registry loader and fragment merge.
#include <cstdlib>

#include "tests/fuzz/utilities/RegistryCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunRegistryCase(data, size)) std::abort();
  return 0;
}
