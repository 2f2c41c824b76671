#pragma once
// Ordering of component-object GUIDs field by field, so that the order is the
// same on every byte order: Data1, Data2, Data3, then Data4 byte by byte, each
// as an unsigned number.
#include "support/ComBase.h"

namespace zk::qal {

// 1 when a sorts after b, -1 when before, 0 when equal.
int CompareGuids(const GUID& a, const GUID& b);

// True when all 16 bytes are equal.
bool GuidEquals(const GUID& a, const GUID& b);

}  // namespace zk::qal
