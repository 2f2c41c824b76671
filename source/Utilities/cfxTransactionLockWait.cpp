/*
 * Reads one unsigned setting through a SettingsFile local to the call and turns exceptions into
 * result codes, as the function is noexcept.
 */
#include "source/Utilities/cfxTransactionLockWait.h"

#include <new>
#include <optional>

#include "source/Utilities/cfxSettingsFile.h"

namespace cfx::utils {

HRESULT ReadTransactionLockWait(uint32_t* milliseconds) noexcept {
  try {
    SettingsFile file(256);
    if (!file.open(false, nullptr)) return file.result();
    // A value that is too long yields nothing: *milliseconds stays untouched.
    if (const std::optional<uint32_t> value = file.unsignedValue("TransactionLockWait", 60000))
      if (milliseconds != nullptr) *milliseconds = *value;
    return file.result();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace cfx::utils
