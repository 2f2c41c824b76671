// A stand-in client entry library with the four exported entry points.
#include <cstdint>
#include <cwchar>

#include "tests/zk/qal/osdep/libs/Log.h"

namespace {
// Only its address matters: it is the base of the handles given out, and its value is never used.
char g_configuration;
}

extern "C" {

__attribute__((visibility("default"))) int32_t cfxInitialize() {
  NoteCall("initialize");
  return 0x111;
}

__attribute__((visibility("default"))) int32_t cfxFinalize() {
  NoteCall("finalize");
  return 0x222;
}

// "none" succeeds without a configuration; "fail" fails.
__attribute__((visibility("default"))) int32_t cfxGetConfiguration(const wchar_t* name,
                                                                   uint32_t mode, void** out) {
  *out = nullptr;
  // As int32_t the value is negative, and *out stays null from the line above.
  if (name != nullptr && std::wcscmp(name, L"fail") == 0) return static_cast<int32_t>(0x80070005);
  if (name != nullptr && std::wcscmp(name, L"none") == 0) return 0;
  *out = &g_configuration + (mode & 0xF);
  return 0;
}

// Hands the caller's own pointer back and returns 1, not 0, so a test can tell which entry point
// it reached.
__attribute__((visibility("default"))) int32_t cfxGetConfigurationEx(const void* options,
                                                                     void** out) {
  *out = const_cast<void*>(options);
  return 1;
}
}
