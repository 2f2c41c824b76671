// The exported entry points that hand out the server configuration and the
// process-wide database lock; the open and create functions are in
// cfxConfigStorage.cpp.
#include "source/Servers/In/Orb/config/cfxinorb.h"

#include <new>

#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/config/cfxSingleton.h"
#include "source/Servers/In/Orb/objects/CcfxOrbGlobalCriticalSection.h"
#include "support/Tracer.h"

HRESULT cfxGetProcessWideDatabaseCriticalSection(IcfxCriticalSection** out) {
  static constexpr char kSignature[] = "HRESULT cfxGetProcessWideDatabaseCriticalSection(IcfxCriticalSection**)";
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  auto* section = new (std::nothrow) CcfxOrbGlobalCriticalSection();
  if (section == nullptr) return cfxOutOfMemory(kSignature);
  return section->QueryInterface(IID_IcfxCriticalSection, reinterpret_cast<void**>(out));
}

HRESULT cfxinGetConfiguration(const wchar_t* name, uint32_t mode, IcfxConfiguration** out) {
  // The first creation writes the file's full path back into the options it is given; here that
  // lands in this local record, so the caller's name pointer is untouched.
  cfxStartupOptions options = cfxShortStartupOptions(name, mode);
  return cfxinGetConfiguration2(&options, out);
}

HRESULT cfxinGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** out) {
  if (options == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  // The mode field counts only when CFX_STARTUP_MODE is set, so a server bit without that flag
  // still leads to a facade.
  const bool server = (options->flags & CFX_STARTUP_MODE) != 0 && (options->mode & CFX_MODE_SERVER) != 0;
  IcfxConfiguration* configuration = nullptr;
  const HRESULT result = GetSingletonConfiguration(options, &configuration);
  if (FAILED(result)) return result;
  if (configuration == nullptr) return E_FAIL;
  if (server) {
    cfTraceIfFlagged("Returning configuration for out-of-process caller", kCfTraceProgress);
    *out = configuration;
    // A success code other than S_OK reaches the server caller unchanged, while the facade path
    // below answers with the constructor's own code.
    return result;
  }
  // Every other caller gets a facade of its own, which takes over the reference.
  cfTraceIfFlagged("Returning In Process Client configuration", kCfTraceProgress);
  static constexpr char kSignature[] = "HRESULT cfxinGetConfiguration2(cfxStartupOptions*, IcfxConfiguration**)";
  HRESULT made = E_FAIL;
  // The constructor cannot return a result, so it reports through made, which starts as E_FAIL so
  // that success has to be set explicitly.
  auto* facade = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxInProcessClientCfg(options, configuration, made);
  if (facade == nullptr) {
    // With no facade to take over the reference from GetSingletonConfiguration, it must be given
    // back here or it would leak.
    configuration->Release();
    return cfxOutOfMemory(kSignature);
  }
  if (FAILED(made)) {
    // The facade exists and has taken over the reference, so there is no separate Release of the
    // configuration as in the branch above.
    CcfxInProcessClientCfg::Destroy(facade);
    return made;
  }
  *out = facade;
  return made;
}

HRESULT cfxGetConfiguration2(cfxStartupOptions* options, IcfxConfiguration** out) {
  return cfxinGetConfiguration2(options, out);
}
