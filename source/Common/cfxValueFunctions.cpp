// Clearing, copying and comparing value records.
#include "source/Common/cfxValueFunctions.h"

#include <cstring>
#include <cwchar>

#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "support/GuidCompare.h"

namespace {

// Frees, deep-copies and compares tagged records, in which the type field decides how the payload
// union is read. Each operation is a switch on that type, with templates handling the counted
// arrays and single records once for all element types. Copying overwrites the target without
// freeing it, so a record in use must go through cfxClearValue first. A failed allocation leaves
// its part of the target empty, so the target can still be cleared. Comparison reads both records
// and allocates nothing.
constexpr char kCopySignature[] = "HRESULT cfxCopyValue(const cfxValue*, cfxValue*)";

template <class T>
void FreeBlock(cfxValue::Payload& payload) {
  // Pointer and count are reset together, so a second clear finds an empty block and cannot free
  // the same memory twice.
  cfxCountedBlock<T>& block = cfxBlockOf<T>(payload);
  cfxFree(block.items);
  block.items = nullptr;
  block.count = 0;
}

// Copies a counted block; false when its block could not be had (the copy is
// then empty).
template <class T>
bool CopyBlock(const cfxValue::Payload& from, cfxValue::Payload& to) {
  const cfxCountedBlock<T>& source = cfxBlockOf<T>(from);
  cfxCountedBlock<T>& target = cfxBlockOf<T>(to);
  // Emptied before anything can fail: both the no-elements return and the failed allocation leave
  // a count of 0 with no block.
  target = {0, nullptr};
  // Uses the held count, not the stored one: a source with count 5 but no block is copied as an
  // empty array and counts as success.
  const uint32_t count = cfxHeldCount(source);
  if (count == 0) return true;
  T* copy = CFX_TEST_POINT_NT() ? nullptr : cfxCopyElements(source.items, count);
  if (copy == nullptr) return false;
  target = {count, copy};
  return true;
}

// Needs its own version because each element is a separately owned string; copying the pointer
// block alone would leave two records freeing the same strings.
bool CopyStrings(const cfxValue::Payload& from, cfxValue::Payload& to) {
  const cfxCountedBlock<wchar_t*>& source = from.stringArray;
  to.stringArray = {0, nullptr};
  const uint32_t count = cfxHeldCount(source);
  if (count == 0) return true;
  wchar_t** copy = CFX_TEST_POINT_NT() ? nullptr : cfxAllocElements<wchar_t*>(count);
  if (copy == nullptr) return false;
  bool complete = true;
  for (uint32_t i = 0; i < count; ++i) {
    // Each slot is set before its copy is tried, so a failed string leaves null, not an
    // indeterminate pointer that cfxClearValue would later free. The loop carries on after a
    // failure; with three strings and the second failing, the result is {3, [copy, null, copy]}
    // and false.
    copy[i] = nullptr;
    if (source.items[i] == nullptr) continue;
    if (!CFX_TEST_POINT_NT()) copy[i] = cfxCopyString(source.items[i]);
    complete = complete && copy[i] != nullptr;
  }
  to.stringArray = {count, copy};
  return complete;
}

// Null comes back both for a missing record and for a failed copy, so callers must look at the
// source pointer to tell the two apart.
template <class T>
T* CopyRecord(const T* record) {
  if (record == nullptr) return nullptr;
  return CFX_TEST_POINT_NT() ? nullptr : cfxCopyElements(record, 1);
}

// Compares the stored counts, so count 3 without a block differs from an empty array, even though
// copying treats both as empty.
template <class T, class Equal>
bool BlocksEqual(const cfxValue::Payload& a, const cfxValue::Payload& b, Equal equal) {
  const cfxCountedBlock<T>& x = cfxBlockOf<T>(a);
  const cfxCountedBlock<T>& y = cfxBlockOf<T>(b);
  if (x.count != y.count) return false;
  if (x.count == 0) return true;
  if (x.items == nullptr || y.items == nullptr) return false;
  for (uint32_t i = 0; i < x.count; ++i)
    if (!equal(x.items[i], y.items[i])) return false;
  return true;
}

template <class T>
bool BlocksEqual(const cfxValue::Payload& a, const cfxValue::Payload& b) {
  return BlocksEqual<T>(a, b, [](const T& x, const T& y) { return x == y; });
}

// Null matches nothing, so a string array with a null element is not equal to itself.
bool StringsEqual(const wchar_t* a, const wchar_t* b) {
  return a != nullptr && b != nullptr && std::wcscmp(a, b) == 0;
}

}  // namespace

// The payload pointers stay as they are but are no longer reached by cfxClearValue, which does
// nothing for this type. Whoever owns the blocks must still free them.
HRESULT cfxInitValue(cfxValue* value) {
  if (value != nullptr) value->type = cfxUnspecifiedType;
  return S_OK;
}

HRESULT cfxClearValue(cfxValue* value) {
  if (value == nullptr) return S_OK;
  cfxValue::Payload& payload = value->payload;
  switch (value->type) {
    case cfxStringType:
      cfxFree(payload.string);
      payload.string = nullptr;
      break;
    // Frees the record alone; the object pointer inside it is not released, so a record holds no
    // counted reference.
    case cfxReferenceType:
      cfxFree(payload.reference);
      payload.reference = nullptr;
      break;
    case cfxGuidType:
      cfxFree(payload.guid);
      payload.guid = nullptr;
      break;
    case cfxBlobType: FreeBlock<unsigned char>(payload); break;
    case cfxI32ArrayType: FreeBlock<int32_t>(payload); break;
    case cfxU32ArrayType: FreeBlock<uint32_t>(payload); break;
    case cfxF64ArrayType: FreeBlock<double>(payload); break;
    case cfxStringArrayType:
      // The strings go first, since their pointers live in the block that FreeBlock releases.
      for (uint32_t i = 0; i < cfxHeldCount(payload.stringArray); ++i) cfxFree(payload.stringArray.items[i]);
      FreeBlock<wchar_t*>(payload);
      break;
    case cfxReferenceArrayType: FreeBlock<cfxReference>(payload); break;
    case cfxGuidArrayType: FreeBlock<GUID>(payload); break;
    default: break;
  }
  return S_OK;
}

HRESULT cfxCopyValue(const cfxValue* from, cfxValue* to) {
  if (from == nullptr || to == nullptr || from == to) return S_OK;
  const cfxValue::Payload& source = from->payload;
  cfxValue::Payload& target = to->payload;
  to->type = from->type;
  // Overwrites without freeing. Zeroing also ensures that a failed or unknown case leaves null
  // pointers and zero counts under the new type.
  std::memset(static_cast<void*>(&target), 0, sizeof target);
  bool complete = true;
  switch (from->type) {
    case cfxI32Type:
    case cfxU32Type:
    case cfxF64Type: target = source; break;
    case cfxStringType:
      if (source.string != nullptr) {
        target.string = CFX_TEST_POINT_NT() ? nullptr : cfxCopyString(source.string);
        complete = target.string != nullptr;
      }
      break;
    case cfxReferenceType:
      if (source.reference != nullptr) {
        target.reference = CopyRecord(source.reference);
        complete = target.reference != nullptr;
        if (complete) std::memset(target.reference->reserved, 0, sizeof target.reference->reserved);
      }
      break;
    case cfxGuidType:
      target.guid = CopyRecord(source.guid);
      // A null source GUID is a complete copy; failure means there was a source record but no
      // target.
      complete = source.guid == nullptr || target.guid != nullptr;
      break;
    case cfxBlobType: complete = CopyBlock<unsigned char>(source, target); break;
    case cfxI32ArrayType: complete = CopyBlock<int32_t>(source, target); break;
    case cfxU32ArrayType: complete = CopyBlock<uint32_t>(source, target); break;
    case cfxF64ArrayType: complete = CopyBlock<double>(source, target); break;
    case cfxStringArrayType: complete = CopyStrings(source, target); break;
    case cfxReferenceArrayType:
      // The marker count is carried over by hand, because CopyBlock would see no elements and turn
      // the temporary array into an empty one.
      if (source.referenceArray.count == kCfxTemporaryCount)
        target.referenceArray = {kCfxTemporaryCount, nullptr};
      else
        complete = CopyBlock<cfxReference>(source, target);
      break;
    case cfxGuidArrayType: complete = CopyBlock<GUID>(source, target); break;
    default: break;
  }
  return complete ? S_OK : cfxOutOfMemory(kCopySignature);
}

// There is no shortcut for two pointers to the same record, so a record holding a null string is
// unequal to itself.
bool cfxIsEqualValue(const cfxValue* a, const cfxValue* b) {
  if (a == nullptr || b == nullptr || a->type != b->type) return false;
  const cfxValue::Payload& x = a->payload;
  const cfxValue::Payload& y = b->payload;
  switch (a->type) {
    case cfxUnspecifiedType: return true;
    case cfxI32Type: return x.i32 == y.i32;
    case cfxU32Type: return x.u32 == y.u32;
    case cfxF64Type: return x.f64 == y.f64;
    case cfxStringType: return StringsEqual(x.string, y.string);
    case cfxReferenceType:
      return x.reference != nullptr && y.reference != nullptr && zk::qal::GuidEquals(x.reference->id, y.reference->id);
    case cfxGuidType: return x.guid != nullptr && y.guid != nullptr && zk::qal::GuidEquals(*x.guid, *y.guid);
    case cfxBlobType: return BlocksEqual<unsigned char>(x, y);
    case cfxI32ArrayType: return BlocksEqual<int32_t>(x, y);
    case cfxU32ArrayType: return BlocksEqual<uint32_t>(x, y);
    case cfxF64ArrayType: return BlocksEqual<double>(x, y);
    case cfxStringArrayType: return BlocksEqual<wchar_t*>(x, y, StringsEqual);
    case cfxReferenceArrayType:
      // Tested before BlocksEqual, which would reject two temporary arrays because their blocks
      // are missing. If just the second is temporary, the differing counts give false.
      if (x.referenceArray.count == kCfxTemporaryCount) return y.referenceArray.count == kCfxTemporaryCount;
      return BlocksEqual<cfxReference>(
          x, y, [](const cfxReference& r, const cfxReference& s) { return zk::qal::GuidEquals(r.id, s.id); });
    case cfxGuidArrayType: return BlocksEqual<GUID>(x, y, zk::qal::GuidEquals);
    default: return false;
  }
}
