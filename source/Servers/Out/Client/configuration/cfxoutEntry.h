#pragma once
// The out-of-process client's way in: a configuration of the service that a
// storage name (a server URL, cfxServerUrl.h) names, shared by every caller of
// the process that names the same server unless the caller asks for a private
// one. The library's exports (cfxout.h) are these functions under their
// exported names.
//
// Kept true:
// - one registered configuration per normalised URL; each call that gets a
//   shared one holds one reference of its own; a private one is never
//   registered;
// - the caller's record comes back with the caller's storage name; only a
//   record of 60 bytes or more gains CFX_STARTUP_RTTARGET and rtTarget;
// - the mode's private bit counts only with CFX_STARTUP_MODE;
// - an offline storage name that may not become part of a file or event name
//   is refused (E_INVALIDARG) before anything is read or opened;
// - the service-locator client runs while a call is in progress, started by
//   the first and stopped by the last.
//
// Lock order: the locator count's lock is held alone, never with the global lock.
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"

namespace cfxout {

// E_POINTER for a null record or result; CFX_E_SERVICELOCATOR when the locator
// client does not start; E_INVALIDARG for an unusable offline storage name;
// E_OUTOFMEMORY (reported); else what the configuration's Initialize answered.
HRESULT GetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result);
// E_POINTER for a null result; else GetConfiguration2 with {60, name and mode, name, mode}.
HRESULT GetConfiguration(const wchar_t* storageName, uint32_t mode, IcfxConfiguration** result);

// Calls in progress that hold the locator client started (tests).
uint32_t LocatorUseCountForTest();

}  // namespace cfxout
