#pragma once
// The registry of open shared configurations, one per normalised storage URL,
// and the client library's global lock that guards it.
//
// Kept true:
// - an entry names a live configuration that has not been released: the last
//   release of a shared configuration removes its own entry under the global
//   lock in the same step that brings its count to 0, and a lookup adds its
//   reference under that lock;
// - a removal takes out only entries that name the configuration asking, never
//   one a newer configuration registered under the same URL.
//
// Lock order: the global lock, then a configuration's lock. A configuration
// never takes the global lock while it holds its own.
#include <cstddef>
#include <cstdint>

#include "support/ComBase.h"

class CcfxClientConfiguration;

// The global lock is the client library's lock of the connection manager: one
// lock for the registry, the connections and the library's counts. Recursive.
void cfxoutLockGlobals();
void cfxoutUnlockGlobals();

// The configuration registered under `url` with one more reference in *out:
// S_OK; E_FAIL (*out null) when none is; E_POINTER for a null out.
HRESULT FindOpenConfiguration(const wchar_t* url, CcfxClientConfiguration** out);
// Enters `configuration` (no reference is taken) under `url`: S_OK. When
// another one is registered there already: S_FALSE and that one with one more
// reference in *registered (null otherwise). E_OUTOFMEMORY, reported.
HRESULT RegisterOpenConfiguration(const wchar_t* url, CcfxClientConfiguration* configuration,
                                  CcfxClientConfiguration** registered);
// Removes every entry naming `configuration`; true when there was one.
bool UnregisterOpenConfiguration(const CcfxClientConfiguration* configuration);

// Tests: the number of entries.
size_t cfxOpenConfigurationCountForTest();
