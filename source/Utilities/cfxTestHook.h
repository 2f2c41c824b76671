#pragma once
// Fault-injection points. Code all over the store calls cfxTestHook with the name of
// a point; when the name equals the one configured in "CFXHooks.ini" (section
// "Hook", key "Name") in the installation directory, the point acts: it sleeps,
// ends the process, simulates an allocation failure or exhausts memory. Without a
// configuration every call returns 0 and nothing happens.
//
// The configuration is process-wide; a refresh may run while other threads pass
// their points.
#include <cstdint>

extern "C" {

// 0 when the point does not act; 1 when it acted and returned. The crash action
// ends the process with status 0; the throwing action throws std::bad_alloc.
int32_t cfxTestHook(const char* name);

// (Re)reads "CFXHooks.ini" into the configuration. Actions are switched on, never
// off; a missing file or a missing "Name" leaves the configuration as it was, and no
// error ever leaves this call.
void cfxRefreshHook();

}  // extern "C"
