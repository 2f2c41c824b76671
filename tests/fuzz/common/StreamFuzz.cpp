// The libFuzzer entry of one object-buffer reader; CFX_FUZZ_CASE names its
// case (RunValueStreamCase, RunQueryStreamCase, RunMetaAttributeCase,
// RunChangeListCase).
#include <cstdlib>

#include "tests/fuzz/common/ChangeListCase.h"
#include "tests/fuzz/common/StreamCases.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::CFX_FUZZ_CASE(data, size)) std::abort();
  return 0;
}
