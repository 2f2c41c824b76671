#pragma once
// The runtime loader's entry points. Each picks the implementation library the
// start-up options name ("lib" + name + ".so" in the installation directory;
// "cfxout" when the record names none), loads it once per process through the
// one process-wide runtime (cfxRuntime.h), and forwards the call to the
// library's entry of the same name with the caller's record and result.
//
// The runtime lives from the first cfx3Initialize or request to the last
// cfx3Finalize; each cfx3Initialize takes one reference, and the first request
// on no runtime takes one that only a cfx3Finalize gives back. Callers must not
// let the last cfx3Finalize run while another thread's request is in progress.
//
// Lock order: cfxRuntimeMutex (runtime pointer and count), then the runtime's
// map lock. Open and create requests hold cfxRuntimeMutex until the
// implementation returns; get-configuration requests release it before loading,
// so a slow connection does not hold up other callers.
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxStartupOptions.h"
#include "support/HResult.h"

extern "C" {

HRESULT cfx3Initialize();
// Always S_OK; with no runtime it does nothing.
HRESULT cfx3Finalize();

// E_POINTER for a null result pointer (nothing is loaded); E_FAIL when the
// implementation succeeds without a configuration.
HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** result);
HRESULT cfxCreateStorage2(cfxStartupOptions* options, IcfxStorage** result);
HRESULT cfxOpenStorage2(cfxStartupOptions* options, IcfxStorage** result);

}  // extern "C"
