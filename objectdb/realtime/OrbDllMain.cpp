// The entry point of cfxdb.dll: the library manager lives from process attach to
// process detach; thread notices change nothing.
#include <windows.h>

#include "objectdb/realtime/OrbDllMgr.h"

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
