// Stands in for libcfxutils in the registrar-loader test: the same file and
// shared-object names, a registrar export whose answer tells which loaded copy
// gave it, and test hooks and trace flags that never act.
#include <cstdint>

#include "source/Common/IcfxForward.h"

namespace {

char g_thisCopy;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT cfxGetRegistrar(IcfxRegistrar** out) {
  *out = reinterpret_cast<IcfxRegistrar*>(&g_thisCopy);
  return S_OK;
}

extern "C" __attribute__((visibility("default"))) int32_t cfxTestHook(const char*) { return 0; }

extern "C" __attribute__((visibility("default"))) uint32_t cfxGetTraceFlags() { return 0; }
