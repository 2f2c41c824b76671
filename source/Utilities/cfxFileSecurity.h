#pragma once
// Permission bits of the store's files, and the library's constant answers.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

extern "C" {

// Sets the permission bits of path (and, when recursive and path is a
// directory, of every entry below it whose name does not begin with ".", in
// name order, stopping at the first entry that fails) to the caller's `mode`
// without the world-write bit (and without set-ID and sticky bits): nothing the
// store touches becomes writable by every user, and an executable keeps its
// execute bits. Symbolic links, at the top or below, are skipped: neither
// followed nor changed, and no failure (cfxSetCallerMode).
// S_OK; E_FAIL for a missing path or the first failure met (the directory's
// own included); what was changed before it keeps its new mode.
HRESULT cfxSetFileSecurity(const zk::qal::String& path, uint32_t mode, BOOL recursive);

int32_t cfxGetBinaryResource();  // 0
BOOL cfxUseZKRPC();              // 1
BOOL cfxStandAlone();            // 1

}  // extern "C"
