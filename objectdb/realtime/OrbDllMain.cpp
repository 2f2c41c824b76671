// The entry point of cfxdb.dll: the library manager lives from process attach to
// process detach; thread notices change nothing.
#include <windows.h>

#include "objectdb/realtime/OrbDllMgr.h"

// The Windows builds' sizes that differ from Linux and that the engine's text and
// integer handling must cope with; the x86 target is a 32-bit one.
static_assert(sizeof(wchar_t) == 2);
static_assert(sizeof(long) == 4);
#if defined(__i386__)
static_assert(sizeof(void*) == 4);
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH && gOrbDllMgr == nullptr) {
    // A manager that cannot be made leaves the library without one.
    try {
      gOrbDllMgr = new COrbDllMgr;
    } catch (...) {
      gOrbDllMgr = nullptr;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    delete gOrbDllMgr;
    gOrbDllMgr = nullptr;
  }
  return TRUE;
}
