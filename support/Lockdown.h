#pragma once
// The allocation-failure lockdown: every component that runs out of memory
// sets the machine-wide manual-reset named event "LockdownCFXEvent", which
// other components test to refuse further work, before it returns
// E_OUTOFMEMORY. The event stays set for every process until some process
// resets it, as long as the reporter or any other process has it open.
//
// Whether this process must refuse work is a question of its own failures
// only: an event left set by another process, or by an earlier run, says
// nothing about this one's memory. cfxInLockdown answers it.

constexpr wchar_t kLockdownEventName[] = L"LockdownCFXEvent";

// Sets the lockdown event (creating it set when it does not exist) and traces
// "Memory allocation failure in <signature>" under the failure category. Runs
// inside out-of-memory handlers: never throws, and a failure of the named event
// only goes unreported. The reporting process keeps the event open until it exits.
void cfxReportAllocationFailure(const char* signature) noexcept;

// True once this copy of the base library has reported an allocation failure
// in this process; never cleared. Each library that links the base library
// keeps its own answer.
bool cfxInLockdown() noexcept;
