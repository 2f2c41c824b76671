#pragma once
// The exported functions of libcfxin (cfxin.map lists exactly these). Each takes a
// startup options record or builds the short one {size 60, flags name and mode,
// the name, the mode}, and never lets an exception escape.
#include <cstdint>

#include "source/Common/IcfxService.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"

extern "C" {

// A new critical section over the process-wide database mutex, with the caller's
// only reference.
HRESULT cfxGetProcessWideDatabaseCriticalSection(IcfxCriticalSection** out);

// A storage of its own for the caller over the named file (null or a default name:
// the default storage). E_POINTER for a null name or output.
HRESULT cfxinOpenStorage(const wchar_t* name, uint32_t mode, IcfxStorage** out);
HRESULT cfxinOpenStorage2(cfxStartupOptions* options, IcfxStorage** out);
HRESULT cfxOpenStorage2(cfxStartupOptions* options, IcfxStorage** out);

// A storage over a new file at the name.
HRESULT cfxinCreateStorage(const wchar_t* name, uint32_t mode, IcfxStorage** out);
HRESULT cfxinCreateStorage2(cfxStartupOptions* options, IcfxStorage** out);
HRESULT cfxCreateStorage2(cfxStartupOptions* options, IcfxStorage** out);

// Creates an empty configuration database at the path and closes it again.
HRESULT cfxinCreateConfiguration(const wchar_t* path);

// The process's server configuration for the out-of-process server (mode bit
// CFX_MODE_SERVER with CFX_STARTUP_MODE); any other caller gets a facade of its own
// over it (CcfxInProcessClientCfg), with a new ID. A null name is the default
// storage.
HRESULT cfxinGetConfiguration(const wchar_t* name, uint32_t mode, IcfxConfiguration** out);
HRESULT cfxinGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** out);
HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** out);

}  // extern "C"
