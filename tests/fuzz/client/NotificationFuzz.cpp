// The libFuzzer entry of a client configuration's received change lists.
#include <cstdlib>

#include "tests/fuzz/client/NotificationCase.h"

extern "C" int32_t cfxTestHook(const char*) { return 0; }
extern "C" uint32_t cfxGetTraceFlags() { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!cfxfuzz::RunNotificationCase(data, size)) std::abort();
  return 0;
}
