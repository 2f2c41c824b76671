#pragma once
// The member of a field that refers to a container location by odd ID. It is the
// odd-ID member of container locations, except when an object is copied from one
// database into another: a location of the source database means nothing in the
// copy's, so the field is made to name the source database itself, through the
// copy's database's own equal location (added there when it has none).
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/schema/OrbSwizzlerMembers.h"

class TOrbContainerLocationSwizzlerMember : public TOrbOddIDSwizzlerMember<COrbContainerLocation> {
 public:
  using TOrbOddIDSwizzlerMember::TOrbOddIDSwizzlerMember;

  // Empty when the source lives in the parent's database (or nowhere known);
  // else the parent's database's equivalent of the source database's location.
  void fill(void* data, COrbParent* parent, const COrbPersistBase* source) override;
};
