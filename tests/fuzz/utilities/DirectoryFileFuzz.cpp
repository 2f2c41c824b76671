// The libFuzzer entry of the installation-directory file's reader.
#include <cstdlib>

#include "tests/fuzz/utilities/DirectoryFileCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunDirectoryFileCase(data, size)) std::abort();
  return 0;
}
