// The libFuzzer entry of the local change queue's chunk reader.
#include <cstdlib>

#include "tests/fuzz/client/ChunkReaderCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunChunkReaderCase(data, size)) std::abort();
  return 0;
}
