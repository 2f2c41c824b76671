#pragma once
// The service library's exports: the entry points the service program
// drives, the activation by command line, and a bare listener's start and stop.
// Each returns 0 for success and never lets an exception out.
//
// Kept true: a stop that arrives before the activation returned (ServiceStop
// before or during ServiceMain's activation) is remembered, and ServiceMain
// then releases its activation and returns at once instead of waiting for
// ever. ServiceMain answers E_FAIL when the activation failed, or when the
// load of the configuration failed for good (cfxServiceLoad.h), after the
// reason went to standard error (cfxStartFailure.h); once its activation
// serves and that load has ended well, it calls the started callback, if one
// is set, before it waits.
#include <cstdint>

extern "C" {
int32_t ServiceInit(int32_t unused = 0);
int32_t ServiceMain(int32_t unused = 0);
int32_t ServiceStop(int32_t unused = 0);
int32_t ServiceCleanup(int32_t unused = 0);
// The function ServiceMain calls once the service serves (null: none), so that
// a host waiting for the start (`cfxd -d`'s parent) learns of it.
void ServiceSetStartedCallback(void (*started)());
void* TesselCreateThread(const wchar_t* commandLine);
int32_t StartServerFromService(void* unused);
int32_t StopServerFromService(void* unused);
}
