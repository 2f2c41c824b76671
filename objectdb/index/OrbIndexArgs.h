#pragma once
// The implicit arguments of index and key-manager operations live in the metaclass
// statics: the sort order of the index being worked on (its first tag is the index
// tag) and the class of the objects it holds. Whoever works on an index sets both
// around its work and restores the former values on every path with this scope.
#include <cstdint>

#include "objectdb/index/OrbOrder.h"
#include "objectdb/schema/OrbMetaClass.h"

class COrbIndexArgsScope {
 public:
  COrbIndexArgsScope(const COrbOrder& order, int32_t objClassID)
      : fOrder(COrbMetaClassBase::GetSysOrder()), fClassID(COrbMetaClassBase::GetObjClassID()) {
    COrbMetaClassBase::SetSysOrder(order);
    COrbMetaClassBase::SetObjClassID(objClassID);
  }
  ~COrbIndexArgsScope() {
    COrbMetaClassBase::SetSysOrder(fOrder);
    COrbMetaClassBase::SetObjClassID(fClassID);
  }
  COrbIndexArgsScope(const COrbIndexArgsScope&) = delete;
  COrbIndexArgsScope& operator=(const COrbIndexArgsScope&) = delete;

 private:
  COrbOrder fOrder;
  int32_t fClassID;
};
