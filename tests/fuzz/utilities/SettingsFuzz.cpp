// The libFuzzer entry of the settings and jar readers.
#include <cstdlib>

#include "tests/fuzz/utilities/SettingsCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunSettingsCase(data, size)) std::abort();
  return 0;
}
