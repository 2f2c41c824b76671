#pragma once
// The one setting that the in-process storage reads itself, from its own copy
// of the settings reader: the utility library exports exactly its listed
// functions, and this is none of them.
#include <cstdint>

#include "support/HResult.h"

namespace cfx::utils {

// How long a request for the configuration's transaction lock waits while
// another client holds it, in milliseconds: "TransactionLockWait" of section
// "STORAGE" of "tessel.ini", default 60000 (unsigned; 0 refuses at once when the
// lock is held). Leaves *milliseconds alone when the file cannot be read.
HRESULT ReadTransactionLockWait(uint32_t* milliseconds) noexcept;

}  // namespace cfx::utils
