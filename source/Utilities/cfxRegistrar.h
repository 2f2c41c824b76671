#pragma once
// The exported functions that hand out the process's component registrar.
// One registrar per process: the first successful call makes it (under the
// library's creation lock, whatever entry point is used) and it lives until
// the process ends; later calls add a reference to it, whatever paths they
// give.
#include <cstdint>

#include "source/Common/IcfxRegistrar.h"

extern "C" {

// The registrar over the fixed registry "/var/local/torvane/cfx/Data/cfx.cfr"
// and the installation named in "/etc/torvane/cfx/cfx.dir". E_FAIL (nothing
// made) when the installation directory is unknown.
HRESULT cfxGetRegistrar(IcfxRegistrar** registrar);
// The registrar over the given registry file and installation directory; a
// null registryPath means cfxGetRegistrar. E_FAIL when the registry cannot be
// opened at all; E_OUTOFMEMORY (reported); E_POINTER for a null out.
HRESULT cfxGetRegistrar2(const wchar_t* registryPath, const wchar_t* installDirectory, IcfxRegistrar** registrar);
// The default storage's registrar (a null or default storage name); named
// storages have none: E_FAIL. The flags are not looked at.
HRESULT cfxGetNamedRegistrar2(const wchar_t* storageName, IcfxRegistrar** registrar, uint32_t flags);
HRESULT cfxGetNamedRegistrar(const wchar_t* storageName, IcfxRegistrar** registrar);
// No old registrar exists: *registrar = null, E_NOTIMPL.
HRESULT cfxGetOldRegistrar(void** registrar);
// Loads and unloads every registered data-dictionary library once, tracing
// those without a file name or that do not load; the enumeration's result.
HRESULT cfxLoadDataDictionaries2(IcfxRegistrar* registrar);
HRESULT cfxLoadDataDictionaries();

}  // extern "C"
