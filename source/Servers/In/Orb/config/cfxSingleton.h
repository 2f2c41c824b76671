#pragma once
// The one server configuration of the process and the lock that guards it.
//
// The singleton slot is empty until a configuration was made and attached to its
// storage; from then on every request is answered with it. The singleton lock is
// held for the whole first creation (the open of the database and the expert
// start-up passes), so concurrent first callers wait and receive the same object,
// and by the configuration's final release, so that a release cannot race a
// hand-out. Lock order: the singleton lock before every lock of the configuration.
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxCfgConfiguration;

// The singleton lock; null when the library could not make it at load.
zk::qal::osdep::RecursiveMutex* cfxSingletonLock();
// Empties the slot when it holds `configuration`; the caller holds the lock.
void cfxForgetSingleton(const CcfxCfgConfiguration* configuration);

// The singleton for the options' storage (null or empty name: the default storage;
// "CFXOFFLINESTORAGE=<name>": an offline one), made and attached on the first call.
// *out receives one reference. A configuration whose attach failed is released
// (closing its storage) and never becomes the singleton, so the next call tries
// again. E_FAIL for any other name; E_OUTOFMEMORY (reported) when the library has
// no singleton lock; the open's and the attach's failures otherwise. Never throws.
HRESULT GetSingletonConfiguration(cfxStartupOptions* options, IcfxConfiguration** out);
