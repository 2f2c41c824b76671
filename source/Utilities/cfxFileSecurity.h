#pragma once
// Permission bits of the store's files, and the library's constant answers.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/String.h"

extern "C" {

// Sets the permission bits of path (and, when recursive and path is a
// directory, of every entry below it whose name does not begin with ".", in
// name order, stopping at the first entry that fails). Symbolic links are
// never followed: a link, at the top or below, is a failure and nothing behind
// it changes. The world-write bit is never set (mode & 07775 is applied).
// S_OK; E_FAIL for the first failure met (the directory's own included); what
// was changed before it keeps its new mode.
HRESULT cfxSetFileSecurity(const zk::qal::String& path, uint32_t mode, BOOL recursive);

int32_t cfxGetBinaryResource();  // 0
BOOL cfxUseZKRPC();              // 1
BOOL cfxStandAlone();            // 1

}  // extern "C"
