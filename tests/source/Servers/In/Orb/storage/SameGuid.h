#pragma once
// Two GUIDs compared byte for byte, for the storage, object and open tests.
#include <cstring>

#include "support/ComBase.h"

namespace cfxtest {

inline bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace cfxtest
