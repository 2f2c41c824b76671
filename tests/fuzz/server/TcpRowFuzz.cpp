// The libFuzzer entry of the TCP socket table reader.
#include <cstdlib>

#include "tests/fuzz/server/TcpRowCase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunTcpRowCase(data, size)) std::abort();
  return 0;
}
