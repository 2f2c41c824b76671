#pragma once
// The records that change lists hand to change targets, cascaders and
// observers. Plain records; the lists that keep them give their meaning.
//
// Target layout: cfxChangeSource 84 bytes, cfxChildPathEntry 8,
// cfxCascadedModifyChange 16.
#include <cstddef>
#include <cstdint>

#include "source/Common/cfxTarget.h"
#include "source/Common/cfxValue.h"

// Who made a change list. The name ends with a NUL within its 16 characters.
struct cfxChangeSource {
  uint32_t kind;
  cfxID id;
  wchar_t name[16];
};

// One step of the path along which a child object hangs into its parent.
struct cfxChildPathEntry {
  uint32_t attributeID;
  int32_t index;  // -1: a single reference; 0 and up: an element of a reference array
};

// One modified object handed to a cascader; the pointers belong to the change
// list and stay valid for the duration of the call.
struct cfxCascadedModifyChange {
  IcfxObject* object;
  uint32_t count;
  const cfxAttributeID* ids;
  const cfxValue* newValues;
};

#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxChangeSource) == 84 && offsetof(cfxChangeSource, name) == 20);
static_assert(sizeof(cfxChildPathEntry) == 8);
static_assert(sizeof(cfxCascadedModifyChange) == 16);
#endif
