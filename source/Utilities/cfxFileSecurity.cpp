/*
 * Forwards permission changes to the store's file helper; the remaining functions answer constants
 * and consult no state.
 */
#include "source/Utilities/cfxFileSecurity.h"

#include "support/CfxStoreFiles.h"

HRESULT cfxSetFileSecurity(const zk::qal::String& path, uint32_t mode, BOOL recursive) {
  return cfxSetCallerMode(path, mode, recursive != 0);
}

int32_t cfxGetBinaryResource() { return 0; }

BOOL cfxUseZKRPC() { return 1; }

BOOL cfxStandAlone() { return 1; }
