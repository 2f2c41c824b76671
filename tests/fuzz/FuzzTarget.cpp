// The libFuzzer entry of one target; CFX_FUZZ_TARGET names it (kOpen, kUpgrade,
// kJournal).
#include "tests/fuzz/FuzzCase.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cfxfuzz::WorkDirectory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfxfuzz::RunCase(cfxfuzz::Target::CFX_FUZZ_TARGET, data, size);
  return 0;
}
