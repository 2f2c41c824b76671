#pragma once
// The exported functions of libcfx, the library client programs link to reach
// the configuration store (cfx.map lists exactly these). All but
// cfxCreateConfiguration go through the runtime loader (stub2/cfx3.h), which
// loads the implementation the start-up options name, "cfxout" by default; the
// entries that take a name and a mode pass the record {60, name and mode flags,
// name, mode}. None checks the pointers the implementation checks itself.
#include <cstdint>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"

extern "C" {

// A reference on the loader's runtime, and its release (always S_OK).
HRESULT cfxInitialize();
HRESULT cfxFinalize();

HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result);
HRESULT cfxGetConfigurationEx(cfxStartupOptions* options, IcfxConfiguration** result);
HRESULT cfxGetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result);
HRESULT cfxCreateStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result);
HRESULT cfxOpenStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result);

// Binds the in-process library ("libcfxin.so" in the installation directory)
// once per process and has it create a new configuration database at the path.
// A binding that failed (the library did not load, or lacks one of its seven
// entries) answers the same failure to every later call; an allocation failure
// is not remembered.
HRESULT cfxCreateConfiguration(const wchar_t* path);

}  // extern "C"
