// A stand-in for the in-process library: with TEST_INPROC_COMPLETE all seven
// entries the entry library binds, without it six, cfxinOpenStorage2 missing (as
// an older or damaged installation has it). Its cfxinCreateConfiguration only
// leaves a marker beside the path, so a test sees whether and how often it ran.
#include <cstdio>
#include <cstdint>

#include "support/HResult.h"

class IcfxStorage;
class IcfxConfiguration;
struct cfxStartupOptions;

extern "C" {

HRESULT cfxinGetConfiguration(const wchar_t*, uint32_t, IcfxConfiguration**) { return E_FAIL; }
HRESULT cfxinCreateStorage(const wchar_t*, uint32_t, IcfxStorage**) { return E_FAIL; }
HRESULT cfxinOpenStorage(const wchar_t*, uint32_t, IcfxStorage**) { return E_FAIL; }
HRESULT cfxinGetConfiguration2(cfxStartupOptions*, IcfxConfiguration**) { return E_FAIL; }
HRESULT cfxinCreateStorage2(cfxStartupOptions*, IcfxStorage**) { return E_FAIL; }
#if TEST_INPROC_COMPLETE
HRESULT cfxinOpenStorage2(cfxStartupOptions*, IcfxStorage**) { return E_FAIL; }
#endif

HRESULT cfxinCreateConfiguration(const wchar_t* path) {
  char marker[4096];
  std::snprintf(marker, sizeof marker, "%ls.created", path);
  if (std::FILE* file = std::fopen(marker, "w")) std::fclose(file);
  return S_OK;
}

}  // extern "C"
