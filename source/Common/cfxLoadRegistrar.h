#pragma once
// Reaching the process-wide component registrar of libcfxutils at run time,
// and listing files by suffix.
#include "source/Common/IcfxForward.h"
#include "zk/qal/String.h"

// The registrar that libcfxutils's "cfxGetRegistrar" hands out, and that
// function's result. The copy of libcfxutils already in the process (found by
// its shared-object name "libcfxutils.so.5") is used, so that the process never
// holds a second registrar and registry lock; only when none is loaded is
// "cfxutils" loaded by its base name. The library is never unloaded. E_FAIL
// when it cannot be loaded or lacks the export; E_POINTER for a null out.
HRESULT cfxLoadRegistrar(IcfxRegistrar** out);

// Replaces found's content with the paths matching directory + "*." + suffix
// (the directory ends with its separator; names beginning with "." do not
// match; a missing or unreadable directory matches nothing). S_OK when at
// least one matched, S_FALSE when none. On a failure of the search found keeps
// its content: E_FAIL, or E_OUTOFMEMORY (reported); E_POINTER for a null found.
HRESULT cfxFindFiles(const zk::qal::String& directory, const zk::qal::String& suffix,
                     zk::qal::StringVector* found);
