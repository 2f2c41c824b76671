/*
 * Compares two GUIDs field by field and stops at the first difference; equality is that same walk
 * ending in 0.
 */
#include "support/GuidCompare.h"

namespace zk::qal {

namespace {

template <class T>
int Order(T a, T b) {
  // Subtracting instead would wrap for the 32-bit unsigned field.
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

int CompareGuids(const GUID& a, const GUID& b) {
  if (int r = Order(a.Data1, b.Data1)) return r;
  if (int r = Order(a.Data2, b.Data2)) return r;
  if (int r = Order(a.Data3, b.Data3)) return r;
  for (int i = 0; i < 8; ++i)
    if (int r = Order(a.Data4[i], b.Data4[i])) return r;
  return 0;
}

bool GuidEquals(const GUID& a, const GUID& b) { return CompareGuids(a, b) == 0; }

}  // namespace zk::qal
