// Moving a value record between a record and an attribute of an object.
#include <cstring>
#include <optional>
#include <type_traits>

#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Common/cfxValueFunctions.h"
#include "support/GuidCompare.h"

namespace {

// Moves values between a record and an object's attribute through the object's typed getters and
// setters. Reading settles the type, zeroes the payload, then fetches; arrays are asked for their
// count and then for their elements. Writing passes plain values straight on, while references are
// stored as ids and must first be turned into objects by a lookup. The two setters share that path
// and differ in which storage interface looks up ids and in whether a failed array entry ends the
// call. Interface pointers obtained on the way are released before returning.
constexpr char kGetSignature[] = "HRESULT cfxGetValue(IcfxObject*, cfxAttributeID, cfxValue*)";
constexpr char kSetSignature[] = "HRESULT cfxSetValue(IcfxObject*, cfxAttributeID, const cfxValue*)";
constexpr char kSetNoCheckSignature[] =
    "HRESULT cfxSetValueNoTemporaryChecking(IcfxObject*, cfxAttributeID, const cfxValue*)";

bool IsNil(const cfxID& id) { return zk::qal::GuidEquals(id, kCfxNilID); }

// Takes the pointer by reference and nulls it, so releasing a pointer that was never filled, or
// was already released, does nothing.
template <class T>
void Release(T*& face) {
  if (face != nullptr) face->Release();
  face = nullptr;
}

// A zeroed cfxAlloc block of n elements; null when it cannot be had.
template <class T>
T* ZeroedBlock(uint32_t n) {
  T* block = cfxAllocElements<T>(n);
  // Callers depend on the zeros: cleanup loops walk all n slots, including those a getter never
  // filled, and a fresh reference record starts with a null object pointer.
  if (block != nullptr) std::memset(static_cast<void*>(block), 0, n * sizeof(T));
  return block;
}

// The attribute's declared type, asked through its class.
HRESULT DeclaredType(IcfxObject* object, cfxAttributeID id, uint32_t* type) {
  IcfxClass* cls = nullptr;
  HRESULT result = object->GetClass(&cls);
  if (FAILED(result)) return result;
  IcfxMetaAttribute* meta = nullptr;
  result = cls->GetMetaAttribute(id, &meta);
  // Released before the result is tested, so the class is let go on the failure path too; meta is
  // treated the same way below.
  Release(cls);
  if (FAILED(result)) return result;
  result = meta->GetType(type);
  Release(meta);
  return result;
}

// An array attribute: its count first, then its elements into a block of that
// many; the block holds what the getter answered, never more than it asked.
template <class T, class Getter>
HRESULT GetArray(cfxCountedBlock<T>& block, Getter get) {
  // The first call passes no buffer and asks just for the count. A failure or a count of 0 returns
  // with the block untouched, which cfxGetValue has already zeroed.
  uint32_t n = 0;
  HRESULT result = get(0, nullptr, &n);
  if (FAILED(result) || n == 0) return result;
  T* items = CFX_TEST_POINT_NT() ? nullptr : ZeroedBlock<T>(n);
  if (items == nullptr) return cfxOutOfMemory(kGetSignature);
  uint32_t got = 0;
  result = get(n, items, &got);
  if (FAILED(result)) {
    // A getter may have stored some strings before failing. All n slots can be passed to cfxFree
    // because ZeroedBlock left the unfilled ones null.
    if constexpr (std::is_same_v<T, wchar_t*>)
      for (uint32_t i = 0; i < n; ++i) cfxFree(items[i]);
    cfxFree(items);
    return result;
  }
  // The attribute may change size between the two calls. If the first says 5 and the second 7, got
  // becomes 5, the size of the block; if the second says 3, the block is kept with count 3.
  if (got > n) got = n;
  // Strings beyond the answered count would be lost, since cfxClearValue walks only the stored
  // count. With n 5 and got 3, slots 3 and 4 are freed here.
  if constexpr (std::is_same_v<T, wchar_t*>)
    for (uint32_t i = got; i < n; ++i) {
      cfxFree(items[i]);
      items[i] = nullptr;
    }
  // Attached last, so until the fetch has succeeded the payload stays empty and owns nothing.
  block = {got, items};
  return result;
}

// The record is created and attached before the getter runs, so a failing getter still leaves a
// record with zeroed contents that cfxClearValue frees.
HRESULT GetReference(cfxReference*& record, IcfxObject* object, cfxAttributeID id) {
  record = CFX_TEST_POINT_NT() ? nullptr : ZeroedBlock<cfxReference>(1);
  if (record == nullptr) return cfxOutOfMemory(kGetSignature);
  IcfxObject* target = nullptr;
  HRESULT result = object->GetReference(id, &target);
  // Compared with S_OK and not through FAILED: another success code also returns here, without an
  // id being read from the target.
  if (result != S_OK) {
    Release(target);
    return result;
  }
  if (target != nullptr) {
    result = target->GetID(&record->id);
    // GetID might have written part of an id before failing, so it is reset. The failure itself is
    // still returned.
    if (FAILED(result)) record->id = kCfxNilID;
    Release(target);
  }
  return result;
}

// Bytes are fetched by the same count-then-elements steps as arrays, with the blob standing in as
// the getter. The blob must outlive both calls, so it is released after GetArray.
HRESULT GetBlob(cfxCountedBlock<unsigned char>& block, IcfxObject* object, cfxAttributeID id) {
  IcfxBlob* blob = nullptr;
  HRESULT result = object->GetBlob(id, &blob);
  if (FAILED(result)) return result;
  result = GetArray(block, [&](uint32_t n, unsigned char* bytes, uint32_t* got) { return blob->GetBytes(n, bytes, got); });
  Release(blob);
  return result;
}

HRESULT GetReferences(cfxCountedBlock<cfxReference>& block, IcfxObject* object, cfxAttributeID id) {
  uint32_t n = 0;
  HRESULT result = object->GetReferenceArray(id, 0, nullptr, &n);
  if (FAILED(result) || n == 0) return result;
  // Tested once ahead of both allocations, so this exit has nothing to free.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kGetSignature);
  cfxReference* records = ZeroedBlock<cfxReference>(n);
  IcfxObject** targets = ZeroedBlock<IcfxObject*>(n);
  if (records == nullptr || targets == nullptr) {
    cfxFree(records);
    cfxFree(targets);
    return cfxOutOfMemory(kGetSignature);
  }
  uint32_t got = 0;
  // The result is not examined until after the loop, because a failing getter may still have
  // handed out objects that need releasing.
  result = object->GetReferenceArray(id, n, targets, &got);
  if (got > n) got = n;
  // Runs over n and not got, so objects stored past the answered count are released too. The
  // zeroed slots make the untouched ones easy to skip.
  for (uint32_t i = 0; i < n; ++i) {
    if (targets[i] == nullptr) continue;
    // Unlike the single reference, a failed GetID here does not fail the call; that entry just
    // gets the nil id.
    if (FAILED(targets[i]->GetID(&records[i].id))) records[i].id = kCfxNilID;
    Release(targets[i]);
  }
  cfxFree(targets);
  if (FAILED(result)) {
    cfxFree(records);
    return result;
  }
  block = {got, records};
  return result;
}

// Resolves a non-empty reference array record by record through `lookup` and
// sets it. A nil id that finds no object is a null entry; any other failure ends
// the call (skipFailures: leaves the record out).
template <class Lookup>
HRESULT SetReferences(IcfxObject* object, cfxAttributeID id, const cfxCountedBlock<cfxReference>& records,
                      bool skipFailures, Lookup lookup, const char* signature) {
  // Callers have already handled empty and temporary arrays through SetWithoutLookup, so n is at
  // least 1 here.
  const uint32_t n = cfxHeldCount(records);
  IcfxObject** targets = CFX_TEST_POINT_NT() ? nullptr : ZeroedBlock<IcfxObject*>(n);
  if (targets == nullptr) return cfxOutOfMemory(signature);
  // Counts the filled slots separately from i, so skipped records leave no gap. With records A, B,
  // C, a failing B and skipFailures set, targets becomes [A, C] and used is 2.
  uint32_t used = 0;
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < n; ++i) {
    IcfxObject* target = nullptr;
    const HRESULT found = lookup(records.items[i].id, &target);
    if (SUCCEEDED(found)) {
      targets[used++] = target;
    } else if (found == CFX_E_NOOBJECT && IsNil(records.items[i].id)) {
      // Stores an explicit null entry, which keeps its position in the array; a skipped record
      // takes no slot at all.
      targets[used++] = nullptr;
    } else if (!skipFailures) {
      result = found;
      break;
    }
  }
  // Reached with a failure only after a break, and then the attribute is not touched. When all
  // records were skipped, this sets an array of 0 entries.
  if (SUCCEEDED(result)) result = object->SetReferenceArray(id, used, targets);
  // Gives back the references obtained by the lookups, whether or not the array was set; null
  // entries are ignored by Release.
  for (uint32_t i = 0; i < used; ++i) Release(targets[i]);
  cfxFree(targets);
  return result;
}

// A single reference to a record with a non-nil id.
template <class Lookup>
HRESULT SetReference(IcfxObject* object, cfxAttributeID id, const cfxReference* record, Lookup lookup) {
  IcfxObject* target = nullptr;
  HRESULT result = lookup(record->id, &target);
  // A failed lookup skips the setter, leaving the attribute as it was.
  if (SUCCEEDED(result)) result = object->SetReference(id, target);
  Release(target);
  return result;
}

// The bytes go into the blob the attribute already has. Where that blob offers IcfxClientBlob,
// SetBytesOrClear is used; otherwise the call falls back to plain SetBytes.
HRESULT SetBlob(IcfxObject* object, cfxAttributeID id, const cfxCountedBlock<unsigned char>& bytes) {
  IcfxBlob* blob = nullptr;
  HRESULT result = object->GetBlob(id, &blob);
  if (FAILED(result)) return result;
  IcfxClientBlob* client = nullptr;
  if (SUCCEEDED(blob->QueryInterface(IID_IcfxClientBlob, reinterpret_cast<void**>(&client))) && client != nullptr) {
    result = client->SetBytesOrClear(cfxHeldCount(bytes), bytes.items);
    Release(client);
  } else {
    result = blob->SetBytes(cfxHeldCount(bytes), bytes.items);
  }
  Release(blob);
  return result;
}

// Keeps pointer and count in step for the setters: whenever the held count is 0 the pointer passed
// is null, even if a block is present.
template <class T>
T* Items(const cfxCountedBlock<T>& block) {
  return cfxHeldCount(block) == 0 ? nullptr : block.items;
}

// A reference or reference array that needs no lookup of its targets: answers
// the setter's result, or nothing when targets must be found.
std::optional<HRESULT> SetWithoutLookup(IcfxObject* object, cfxAttributeID id, const cfxValue* value) {
  // The order of the tests matters. A temporary array also holds no elements, so if the
  // empty-array test came first, it would clear the attribute instead of answering E_FAIL.
  const cfxValue::Payload& p = value->payload;
  // A temporary array names objects that do not exist yet: nothing to set.
  if (value->type == cfxReferenceArrayType && p.referenceArray.count == kCfxTemporaryCount) return E_FAIL;
  if (value->type == cfxReferenceType && (p.reference == nullptr || IsNil(p.reference->id)))
    return object->SetReference(id, nullptr);
  if (value->type == cfxReferenceArrayType && cfxHeldCount(p.referenceArray) == 0)
    return object->SetReferenceArray(id, 0, nullptr);
  // An empty optional means a lookup is needed, which keeps it distinct from a setter that ran and
  // failed.
  return std::nullopt;
}

// A reference or reference array whose targets lookup finds.
template <class Lookup>
HRESULT SetLinks(IcfxObject* object, cfxAttributeID id, const cfxValue* value, bool noCheck, const Lookup& lookup,
                 const char* signature) {
  const cfxValue::Payload& p = value->payload;
  // Dereferences p.reference without a test, so SetWithoutLookup must have run first to take out
  // null records and nil ids.
  if (value->type == cfxReferenceType) return SetReference(object, id, p.reference, lookup);
  return SetReferences(object, id, p.referenceArray, noCheck, lookup, signature);
}

}  // namespace

HRESULT cfxGetValue(IcfxObject* object, cfxAttributeID id, cfxValue* value) {
  if (object == nullptr || value == nullptr) return E_POINTER;
  HRESULT result = S_OK;
  if (value->type == cfxUnspecifiedType) {
    uint32_t type = 0;
    result = DeclaredType(object, id, &type);
    if (FAILED(result)) return result;
    // The type stays in the record even when the getter below fails, so a second call with the
    // same record skips the class query.
    value->type = static_cast<cfxAttributeType>(type);
  }
  cfxValue::Payload& p = value->payload;
  // Done after the type step, so a failure there leaves the payload alone. Old blocks are
  // overwritten, not freed, and the getters below count on starting from null pointers and zero
  // counts.
  std::memset(static_cast<void*>(&p), 0, sizeof p);
  switch (value->type) {
    case cfxI32Type: return object->GetI32(id, &p.i32);
    case cfxU32Type: return object->GetU32(id, &p.u32);
    case cfxF64Type: return object->GetF64(id, &p.f64);
    case cfxStringType: return object->GetString(id, &p.string);
    case cfxGuidType:
      p.guid = CFX_TEST_POINT_NT() ? nullptr : ZeroedBlock<GUID>(1);
      if (p.guid == nullptr) return cfxOutOfMemory(kGetSignature);
      // The block already belongs to the payload, so a failing GetGuid leaves it for cfxClearValue
      // to free.
      return object->GetGuid(id, p.guid);
    case cfxReferenceType: return GetReference(p.reference, object, id);
    case cfxBlobType: return GetBlob(p.blob, object, id);
    case cfxI32ArrayType:
      return GetArray(p.i32Array, [&](uint32_t n, int32_t* b, uint32_t* c) { return object->GetI32Array(id, n, b, c); });
    case cfxU32ArrayType:
      return GetArray(p.u32Array, [&](uint32_t n, uint32_t* b, uint32_t* c) { return object->GetU32Array(id, n, b, c); });
    case cfxF64ArrayType:
      return GetArray(p.f64Array, [&](uint32_t n, double* b, uint32_t* c) { return object->GetF64Array(id, n, b, c); });
    case cfxGuidArrayType:
      return GetArray(p.guidArray, [&](uint32_t n, GUID* b, uint32_t* c) { return object->GetGuidArray(id, n, b, c); });
    case cfxStringArrayType:
      return GetArray(p.stringArray,
                      [&](uint32_t n, wchar_t** b, uint32_t* c) { return object->GetStringArray(id, n, b, c); });
    case cfxReferenceArrayType: return GetReferences(p.referenceArray, object, id);
    // The result is a success code here: either the initial S_OK or what the type step answered.
    // The payload stays zeroed.
    default: return result;
  }
}

HRESULT cfxSetValue(IcfxObject* object, cfxAttributeID id, const cfxValue* value) {
  if (object == nullptr || value == nullptr) return E_POINTER;
  const cfxValue::Payload& p = value->payload;
  switch (value->type) {
    case cfxI32Type: return object->SetI32(id, p.i32);
    case cfxU32Type: return object->SetU32(id, p.u32);
    case cfxF64Type: return object->SetF64(id, p.f64);
    case cfxStringType: return object->SetString(id, p.string == nullptr ? L"" : p.string);
    case cfxGuidType: return object->SetGuid(id, p.guid == nullptr ? kCfxNilID : *p.guid);
    case cfxI32ArrayType: return object->SetI32Array(id, cfxHeldCount(p.i32Array), Items(p.i32Array));
    case cfxU32ArrayType: return object->SetU32Array(id, cfxHeldCount(p.u32Array), Items(p.u32Array));
    case cfxF64ArrayType: return object->SetF64Array(id, cfxHeldCount(p.f64Array), Items(p.f64Array));
    case cfxStringArrayType: return object->SetStringArray(id, cfxHeldCount(p.stringArray), Items(p.stringArray));
    case cfxGuidArrayType: return object->SetGuidArray(id, cfxHeldCount(p.guidArray), Items(p.guidArray));
    case cfxBlobType: return SetBlob(object, id, p.blob);
    case cfxReferenceType:
    // Both reference types leave the switch for the shared lookup code below; all other cases
    // return directly.
    case cfxReferenceArrayType: break;
    default: return E_FAIL;
  }
  if (const auto answer = SetWithoutLookup(object, id, value)) return *answer;
  IcfxStorage* storage = nullptr;
  HRESULT result = object->GetStorage(&storage);
  if (FAILED(result)) return result;
  // The lambda holds the bare storage pointer without a reference of its own, so the storage is
  // released only after SetLinks is done.
  const auto lookup = [storage](const cfxID& target, IcfxObject** out) { return storage->GetObject(target, out); };
  result = SetLinks(object, id, value, false, lookup, kSetSignature);
  Release(storage);
  return result;
}

HRESULT cfxSetValue(const cfxValue* value, IcfxObject* object, cfxAttributeID id) {
  return cfxSetValue(object, id, value);
}

HRESULT cfxSetValueNoTemporaryChecking(IcfxObject* object, cfxAttributeID id, const cfxValue* value) {
  if (object == nullptr || value == nullptr) return E_POINTER;
  // Other types involve no lookup, so both setters behave alike for them.
  if (value->type != cfxReferenceType && value->type != cfxReferenceArrayType) return cfxSetValue(object, id, value);
  if (const auto answer = SetWithoutLookup(object, id, value)) return *answer;
  IcfxStorage* storage = nullptr;
  HRESULT result = object->GetStorage(&storage);
  if (FAILED(result)) return result;
  IcfxStorageForDowngrade* lookups = nullptr;
  result = storage->QueryInterface(IID_IcfxStorageForDowngrade, reinterpret_cast<void**>(&lookups));
  // QueryInterface gave lookups its own reference, so the storage pointer can go before the
  // outcome is tested.
  Release(storage);
  if (FAILED(result)) return result;
  const auto lookup = [lookups](const cfxID& target, IcfxObject** out) {
    return lookups->GetObjectNoTemporaryChecking(target, out);
  };
  // The true flag makes array entries with failed lookups drop out. It has no effect on a single
  // reference, where a failed lookup is still the result.
  result = SetLinks(object, id, value, true, lookup, kSetNoCheckSignature);
  Release(lookups);
  return result;
}

HRESULT cfxSetValueNoTemporaryChecking(const cfxValue* value, IcfxObject* object, cfxAttributeID id) {
  return cfxSetValueNoTemporaryChecking(object, id, value);
}
