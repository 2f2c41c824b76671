#pragma once
// The implicit arguments of index and key-manager operations: the sort order of the
// index being worked on (its first tag is the index tag) and the class of the
// objects it holds. Whoever works on an index sets both around its work and
// restores the former values on every path (COrbIndexArgsScope).
#include <cstdint>

#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbClassIDs.h"

struct COrbIndexArgs {
  static COrbOrder FSysOrder;
  static int32_t FObjClassID;
  // The first tag of the order, or the no-tag for an empty order.
  static uint32_t IndexTag() { return FSysOrder.getCount() > 0 ? FSysOrder.getTag(0) : kOrbSystemTag; }
};

class COrbIndexArgsScope {
 public:
  COrbIndexArgsScope(const COrbOrder& order, int32_t objClassID)
      : fOrder(COrbIndexArgs::FSysOrder), fClassID(COrbIndexArgs::FObjClassID) {
    COrbIndexArgs::FSysOrder = order;
    COrbIndexArgs::FObjClassID = objClassID;
  }
  ~COrbIndexArgsScope() {
    COrbIndexArgs::FSysOrder = fOrder;
    COrbIndexArgs::FObjClassID = fClassID;
  }
  COrbIndexArgsScope(const COrbIndexArgsScope&) = delete;
  COrbIndexArgsScope& operator=(const COrbIndexArgsScope&) = delete;

 private:
  COrbOrder fOrder;
  int32_t fClassID;
};
