#pragma once
// The allocation-failure lockdown: every component that runs out of memory
// sets the machine-wide manual-reset named event "LockdownCFXEvent", which
// other components test to refuse further work, before it returns
// E_OUTOFMEMORY. The event stays set for every process until some process resets it.

constexpr wchar_t kLockdownEventName[] = L"LockdownCFXEvent";

// Sets the lockdown event (creating it set when it does not exist) and traces
// "Memory allocation failure in <signature>" under the failure category. Runs
// inside out-of-memory handlers: never throws, and a failure of the named event
// only goes unreported.
void cfxReportAllocationFailure(const char* signature) noexcept;
