/*
 * Turns a throwing test hook into a plain yes, and reports an allocation failure before answering
 * with its HRESULT.
 */
#include "source/Common/cfxTestPoint.h"

#include <new>

#include "support/Lockdown.h"

bool cfxTestPointActs(const char* name) noexcept {
  try {
    return cfxTestHook(name) != 0;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

HRESULT cfxOutOfMemory(const char* signature) noexcept {
  cfxReportAllocationFailure(signature);
  return E_OUTOFMEMORY;
}
