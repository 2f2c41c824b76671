#pragma once
// The exported functions of libcfxout (cfxout.map lists exactly these). The
// runtime loader calls cfxGetConfiguration2; the library has no storage
// entries of the loader's (cfxOpenStorage2, cfxCreateStorage2).
#include <cstdint>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"

extern "C" {

// cfxout::GetConfiguration2 (cfxoutEntry.h).
HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result);
// cfxout::GetConfiguration: the record {60, name and mode, name, mode}.
HRESULT cfxoutGetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result);
// E_NOTIMPL whatever they are given: storages are the in-process library's.
HRESULT cfxoutOpenStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result);
HRESULT cfxoutCreateStorage(const wchar_t* storageName, uint32_t mode, IcfxStorage** result);

}  // extern "C"
