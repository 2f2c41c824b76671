// The exports under their C names. Only the shared library carries this file:
// programs that link the client's parts directly also link the runtime loader,
// which has a cfxGetConfiguration2 of its own.
#include "source/Servers/Out/Client/configuration/cfxout.h"

#include "source/Servers/Out/Client/configuration/cfxoutEntry.h"

extern "C" HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result) {
  return cfxout::GetConfiguration2(options, result);
}

extern "C" HRESULT cfxoutGetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result) {
  return cfxout::GetConfiguration(storageName, mode, result);
}

extern "C" HRESULT cfxoutOpenStorage(const wchar_t*, uint32_t, IcfxStorage**) { return E_NOTIMPL; }

extern "C" HRESULT cfxoutCreateStorage(const wchar_t*, uint32_t, IcfxStorage**) { return E_NOTIMPL; }
