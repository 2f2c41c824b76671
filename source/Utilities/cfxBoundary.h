#pragma once
// The exported functions' boundary: no exception leaves the library.
// Library-internal.
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"

namespace cfx::utils {

// Runs `body` (which answers an HRESULT). An allocation failure takes the
// out-of-memory path under `signature`; any other exception answers E_FAIL.
template <class Body>
HRESULT Guarded(const char* signature, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace cfx::utils
