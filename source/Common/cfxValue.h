#pragma once
// cfxValue, the typed value record, and cfxReference, the reference it can
// hold. Both are plain records passed across interfaces by pointer; the
// operations that build, copy and clear them live with the value wrapper.
//
// Ownership: every block a value points to (string, reference record, GUID
// record, blob bytes, array block, each string of a string array) was allocated
// with cfxAlloc and belongs to the value. A reference's object pointer is
// borrowed and never counted.
//
// Target layout: cfxReference is 36 bytes, cfxValue 16 (type word, 4 bytes of
// padding, an 8-aligned payload of 8 bytes).
#include <cstddef>
#include <cstdint>

#include "source/Common/cfxTarget.h"
#include "source/Common/cfxTypes.h"

class IcfxObject;

// The count of a temporary reference array: not yet resolved, no block.
inline constexpr uint32_t kCfxTemporaryCount = 0xFFFFFFFF;

struct cfxReference {
  cfxID id;  // all 0xFF bytes: a temporary reference not yet sent
  uint8_t reserved[16];
  IcfxObject* object;  // borrowed; null when the holder has none
};

// A count and its block: bytes for a blob, elements for an array.
template <class T>
struct cfxCountedBlock {
  uint32_t count;
  T* items;
};

struct cfxValue {
  cfxAttributeType type;
  union alignas(8) Payload {
    int32_t i32;
    uint32_t u32;
    double f64;
    wchar_t* string;
    cfxReference* reference;
    GUID* guid;
    cfxCountedBlock<unsigned char> blob;
    cfxCountedBlock<int32_t> i32Array;
    cfxCountedBlock<uint32_t> u32Array;
    cfxCountedBlock<double> f64Array;
    cfxCountedBlock<wchar_t*> stringArray;
    cfxCountedBlock<cfxReference> referenceArray;  // count 0xFFFFFFFF: temporary, no block
    cfxCountedBlock<GUID> guidArray;
  } payload;
};

#if CFX_TARGET_LAYOUT
static_assert(sizeof(cfxReference) == 36 && offsetof(cfxReference, object) == 32);
static_assert(sizeof(cfxValue) == 16 && offsetof(cfxValue, payload) == 8);
#endif
