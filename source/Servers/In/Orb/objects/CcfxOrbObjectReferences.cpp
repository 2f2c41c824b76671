// References and reference arrays of a stored object.
//
// A single reference is an engine reference by object ID; a reference array is a
// blob of 32-bit database object IDs (storage code 6) that callers name by its
// external attribute ID. Every change is recorded in the storage's pending list
// with the targets' GUIDs, and only once the record holds the new value; a call
// that fails changes neither the record nor the list (cfxOrbWrite.h). A target
// that is gone or pending removal is refused, as the storage's lookups refuse it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/objects/cfxOrbWrite.h"
#include "support/Tracer.h"

namespace {

// Database class ID searched when the caller names no class, or names one the storage doesn't
// know. FindByID also accepts subclasses, so records below class 20 are found as well.
constexpr int32_t kConfiguredClassID = 20;
// The data type getTagDataType must report for a member to be treated as a reference array; see
// ArrayTag.
constexpr uint16_t kBlobDataType = 0xE2C0;

// The record of the class (or a subclass) with the database object ID; empty when
// there is none.
void FindByID(COrbDatabase* database, int32_t classID, int32_t id, TOrbSwizzler<COrbPersistBase>& out) {
  // Cleared first so that the early returns below leave the caller with an empty swizzler and not
  // a record from an earlier lookup.
  out.clear();
  if (database == nullptr) return;
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kOrbIdentityTag, &id, 2);
  if (!key) return;
  COrbSwizzler found;
  database->findObject(found, classID, true, key.getObject(), 0);
  out.assign(static_cast<COrbPersistBase*>(found.getObject()));
}

// Returns false and leaves out untouched when the record yields no identifier. A nil GUID that is
// stored still counts as read, so callers that care must test for it themselves.
bool ReadIdentifier(const COrbPersistBase* record, cfxID& out) {
  EOrbGuid stored;
  if (!record->getValue(kOrbIdentifierTag, kOrbGuidType, &stored)) return false;
  std::memcpy(&out, stored.fBytes, sizeof out);
  return true;
}

cfxReference ReferenceTo(const cfxID& id) {
  cfxReference reference{};
  reference.id = id;
  return reference;
}

// A reference-array value over the records, without copying them.
cfxValue References(std::vector<cfxReference>& references) {
  // The value borrows the vector's buffer. The vector must outlive it and must not grow while the
  // value is in use, because a reallocation would leave items dangling.
  cfxValue value{};
  value.type = cfxReferenceArrayType;
  value.payload.referenceArray.count = static_cast<uint32_t>(references.size());
  value.payload.referenceArray.items = references.empty() ? nullptr : references.data();
  return value;
}

// The stored object behind an object handed in, with one reference; null for an
// object of another implementation.
CcfxOrbObject* StoredObjectOf(IcfxObject* object) {
  // QueryInterface adds the reference that the caller has to release, usually through Held. The
  // cast from void* holds only while the object answers this IID with its CcfxOrbObject pointer
  // and not that of a base.
  void* out = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(IID_CcfxOrbObject, &out))) return nullptr;
  return static_cast<CcfxOrbObject*>(out);
}

// Releases an interface on every way out.
template <class T>
struct Held {
  // Owns one reference once set. Don't copy a filled Held: both copies would release the same
  // reference.
  T* object = nullptr;
  ~Held() {
    if (object != nullptr) object->Release();
  }
};

}  // namespace

// ---- single references

HRESULT CcfxOrbObject::InternalGetReference(cfxAttributeID id, CcfxOrbObject** out) {
  // Callers such as GetReference already hold this lock, so it has to allow nested locking by one
  // thread. Engine errors thrown as int32_t pass through here, and out must not be null.
  CcfxOrbLock lock;
  *out = nullptr;
  COrbIDSwizzler reference;
  // Two cases lead to the class: the record's member isn't a reference, or it is one but the
  // record has no value for it. The class then answers with its own value for the same ID.
  if (GetRecord()->getTagType(id) != kOrbIDSwizzlerType || !GetRecord()->getValue(id, kOrbIDSwizzlerType, &reference)) {
    CcfxOrbClass* found = nullptr;
    const HRESULT result = InternalGetClass(&found);
    if (FAILED(result)) return result;
    return found->InternalGetReference(id, out);
  }
  // A reference that is already loaded gives its object directly; otherwise the target is fetched
  // by cfxOrbGetSwizzledObject, which may come back empty.
  TOrbSwizzler<COrbPersistBase> target(reference.isLoaded() ? reference.getObject()
                                                            : cfxOrbGetSwizzledObject(reference));
  // An empty target has two meanings. A nonzero target ID names a record that can't be found,
  // which is an error; ID 0 means the reference isn't set, which is S_FALSE with a null out.
  if (!target) return reference.getTargetID() != 0 ? CFX_E_NOOBJECT : S_FALSE;
  // A dictionary record is not handed out as an object. The caller sees the same result as for an
  // unset reference, and the trace line is what tells the two apart.
  if (target->getClassID() == kOrbDictionaryClassID) {
    if ((cfTraceGetFlags() & kCfTraceFailure) != 0) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "CcfxOrbObject::InternalGetReference: object %ld, aid: %lu is a reference to cfxOrbDictionary "
                    "object %ld",
                    long(storage_->TranslateObjectID(GetRecord()->getID())), static_cast<unsigned long>(id),
                    long(target->getID()));
      cfTraceMessage(' ', line, false);
    }
    return S_FALSE;
  }
  // A loaded target that has left the database is as gone as one that cannot be found.
  if (target->isTemporary() || !target->isPermanent()) return CFX_E_NOOBJECT;
  static constexpr const char* kSignature = "HRESULT CcfxOrbObject::InternalGetReference(cfxAttributeID, CcfxOrbObject**)";
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The new object starts with one reference, which passes to the caller through out; nothing here
  // or in GetReference adds another.
  auto* object = new (std::nothrow) CcfxOrbObject(storage_, target);
  if (object == nullptr) return cfxOutOfMemory(kSignature);
  *out = object;
  return S_OK;
}

HRESULT CcfxOrbObject::GetReference(cfxAttributeID id, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  try {
    CcfxOrbObject* target = nullptr;
    const HRESULT result = InternalGetReference(id, &target);
    // Success codes other than S_OK, such as S_FALSE for an unset reference, come without an
    // object, so the test is for S_OK itself and not SUCCEEDED.
    if (result == S_OK) *out = static_cast<IcfxObjectWithOrbID*>(target);
    return result;
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::GetReference(cfxAttributeID, IcfxObject**)");
  }
}

// A null value clears the reference: newTarget stays null and the new GUID stays nil. Otherwise
// the order is old GUID, target checks, then the write.
HRESULT CcfxOrbObject::SetReference(cfxAttributeID id, IcfxObject* value) {
  static constexpr const char* kSignature = "virtual HRESULT CcfxOrbObject::SetReference(cfxAttributeID, IcfxObject*)";
  CcfxOrbLock lock;
  try {
    // Only the record's own member type counts here. Unlike InternalGetReference, a write doesn't
    // turn to the class.
    if (GetRecord()->getTagType(id) != kOrbIDSwizzlerType) return CFX_E_NOATTRIBUTE;
    // Everything that can refuse the call is settled before the record changes.
    cfxReference oldReference{};
    {
      // The old GUID stays nil when the member has no value, is empty, or points at a record that
      // can't be loaded; none of these stops the write. The block ends the swizzler and the old
      // target before the record is changed.
      COrbIDSwizzler current;
      if (GetRecord()->getValue(id, kOrbIDSwizzlerType, &current) && !current.isEmpty()) {
        TOrbSwizzler<COrbPersistBase> oldTarget(current.isLoaded() ? current.getObject()
                                                                   : cfxOrbGetSwizzledObject(current));
        if (oldTarget) ReadIdentifier(oldTarget, oldReference.id);
      }
    }
    cfxReference newReference{};
    // Both are declared outside the if because newTarget is a raw pointer into one of their
    // records. They keep that record's object alive until WriteAttribute has returned.
    Held<CcfxOrbObject> given;
    Held<CcfxOrbObject> fetched;
    COrbPersistBase* newTarget = nullptr;
    if (value != nullptr) {
      given.object = StoredObjectOf(value);
      if (given.object == nullptr) return CFX_E_INVALIDOBJECT;
      CcfxOrbObject* adopted = given.object;
      const int32_t recordID = given.object->GetRecord()->getID();
      const int32_t current = storage_->TranslateObjectID(recordID);
      // The object handed in may still carry an ID that the storage has since mapped to another.
      // If its record has ID 7 and TranslateObjectID gives 120, object 120 is fetched and its
      // record becomes the target; if both are 120, the given object's own record is used.
      if (current != recordID) {
        const HRESULT result = storage_->InternalGetObject(current, &fetched.object);
        if (FAILED(result)) return result;
        adopted = fetched.object;
      }
      newTarget = adopted->GetRecord();
      const HRESULT usable = cfxOrbCheckTarget(newTarget);
      if (FAILED(usable)) return usable;
      // A target without a readable identifier doesn't fail the call. The reference is still
      // written, and the recorded new value carries a nil GUID.
      if (!ReadIdentifier(newTarget, newReference.id)) newReference.id = cfxID{};
    }
    CcfxValue oldValue(oldReference);
    CcfxValue newValue(newReference);
    // The change carries the target record for the engine, while oldValue and newValue carry the
    // GUIDs for the pending list.
    CcfxOrbReferenceChange change(id, newTarget);
    return WriteAttribute(id, change, oldValue, newValue, kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}

// ---- reading reference arrays

namespace {

// The internal ID of a reference array, or 0 when the record's member with that
// tag is not a blob.
cfxAttributeID ArrayTag(COrbPersistBase* record, cfxAttributeID id) {
  // Callers read 0 as "not a reference array" and answer CFX_E_TYPEMISMATCH. The conversion must
  // happen once: SetIDReferenceArray, AddToIDReferenceArray and RemoveFromIDReferenceArray take
  // the internal ID returned here, while the methods without "ID" in their names take the external
  // one.
  const cfxAttributeID internal = cfxAttributeIDExternalToInternal(id);
  return record->getTagDataType(internal) == kBlobDataType ? internal : 0;
}

}  // namespace

HRESULT CcfxOrbObject::GetArrayCount(cfxAttributeID id, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(GetRecord(), id);
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    // Capacity 0 with a null buffer asks GetArray for the number of elements alone.
    return GetArray<int32_t>(internal, 0, nullptr, count);
  } catch (int32_t code) {
    *count = 0;
    return cfxOrbEngineFailure(code, "HRESULT CcfxOrbObject::GetArrayCount(cfxAttributeID, u32*)");
  }
}

// Despite the double pointer, no buffer is allocated or handed back. *ids must already point at
// room for capacity elements.
HRESULT CcfxOrbObject::GetIDArray(cfxAttributeID id, uint32_t capacity, int32_t** ids, uint32_t* count) {
  if (ids == nullptr || count == nullptr) return E_POINTER;
  *count = 0;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(GetRecord(), id);
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    return GetArray<int32_t>(internal, capacity, *ids, count);
  } catch (int32_t code) {
    *count = 0;
    return cfxOrbEngineFailure(code, "HRESULT CcfxOrbObject::GetIDArray(cfxAttributeID, u32, i32**, u32*)");
  }
}

// Turns database IDs into objects, in order and without gaps. The objects buffer needs room for
// count entries; entries from *made onward are not filled. Each object returned carries a
// reference that the caller must release.
HRESULT CcfxOrbObject::InternalGetIDReferenceArray(int32_t* ids, uint32_t count, int32_t classID,
                                                   CcfxOrbObject** objects, uint32_t* made) {
  CcfxOrbLock lock;
  *made = 0;
  HRESULT status = S_OK;
  uint32_t filled = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TOrbSwizzler<COrbPersistBase> record;
    FindByID(storage_->GetDatabase(), classID, ids[i], record);
    // A missing or temporary record is skipped and doesn't end the loop. For IDs 5, 6, 7 with 6
    // gone, objects holds 5 and 7, *made is 2 and the result is CFX_S_NOOBJECT.
    if (!record || record->isTemporary()) {
      status = CFX_S_NOOBJECT;
      continue;
    }
    CcfxOrbObject* object = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxOrbObject(storage_, record);
    if (object == nullptr) {
      // Running out of memory undoes the whole call: the objects made so far are released and
      // nulled, and *made is still 0.
      for (uint32_t j = 0; j < filled; ++j) {
        objects[j]->Release();
        objects[j] = nullptr;
      }
      return cfxOutOfMemory(
          "HRESULT CcfxOrbObject::InternalGetIDReferenceArray(long int*, u32, long int, CcfxOrbObject**, u32*)");
    }
    objects[filled++] = object;
  }
  *made = filled;
  if (filled < count) return status == CFX_S_NOOBJECT ? CFX_S_NOOBJECT : S_FALSE;
  return status;
}

namespace {

// The objects of the first IDs of an array, found among classID and below. The
// buffers are sized by what the array holds, never by the caller's capacity.
HRESULT ReadReferenceArray(CcfxOrbObject* self, cfxAttributeID id, uint32_t capacity, int32_t classID,
                           IcfxObject** objects, uint32_t* count, const char* signature) {
  // A capacity of 0 is a size query, for which objects may be null. The size counts stored IDs,
  // including those whose records are gone, so a later read can return fewer objects.
  if (capacity == 0) return self->GetArrayCount(id, count);
  if (objects == nullptr || count == nullptr) return E_POINTER;
  *count = 0;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(self->GetRecord(), id);
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    uint32_t stored = 0;
    HRESULT result = self->GetArray<int32_t>(internal, 0, nullptr, &stored);
    // An empty array ends here with *count at 0, passing on whatever success code GetArray gave.
    if (FAILED(result) || stored == 0) return result;
    // With 3 IDs stored and a capacity of 1000, the buffers hold 3. With 10 stored and a capacity
    // of 4, the first 4 IDs are looked up, and a missing one among them is not made up for by the
    // fifth.
    const uint32_t wanted = std::min(stored, capacity);
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    std::unique_ptr<int32_t[]> ids(new (std::nothrow) int32_t[wanted]);
    if (!ids) return cfxOutOfMemory(signature);
    uint32_t read = 0;
    result = self->GetArray<int32_t>(internal, wanted, ids.get(), &read);
    if (FAILED(result) || read == 0) return result;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    std::unique_ptr<CcfxOrbObject*[]> made(new (std::nothrow) CcfxOrbObject*[read]);
    if (!made) return cfxOutOfMemory(signature);
    uint32_t found = 0;
    result = self->InternalGetIDReferenceArray(ids.get(), read, classID, made.get(), &found);
    // Copied one by one because converting to the interface pointer may change the address, so the
    // caller's buffer can't be filled directly. The references move to the caller. After a failure
    // found is 0 and nothing is copied.
    for (uint32_t i = 0; i < found; ++i) objects[i] = static_cast<IcfxObjectWithOrbID*>(made[i]);
    *count = found;
    return result;
  } catch (int32_t code) {
    *count = 0;
    return cfxOrbEngineFailure(code, signature);
  }
}

// The database class ID to search a class-filtered array in: the class's, or 20 for
// a class the storage's class map does not know.
int32_t FilterClassID(CcfxOrbStorage* storage, const cfxID& classFilter) {
  CcfxOrbClassMap::ClassData* data = nullptr;
  // An unknown filter class is not an error: the search then gives the same objects as the
  // overload without a filter.
  if (FAILED(storage->GetClassMap().FindClassData(classFilter, false, &data)) || data == nullptr)
    return kConfiguredClassID;
  return data->orbClassID;
}

}  // namespace

HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, IcfxObject** buffer,
                                         uint32_t* count) {
  return ReadReferenceArray(this, id, capacity, kConfiguredClassID, buffer, count,
                            "virtual HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID, u32, IcfxObject**, u32*)");
}

HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID id, uint32_t capacity, cfxID classFilter,
                                         IcfxObject** buffer, uint32_t* count) {
  // Taken here because FilterClassID reads the class map while the arguments are evaluated, before
  // ReadReferenceArray takes its own lock.
  CcfxOrbLock lock;
  return ReadReferenceArray(
      this, id, capacity, FilterClassID(storage_, classFilter), buffer, count,
      "virtual HRESULT CcfxOrbObject::GetReferenceArray(cfxAttributeID, u32, cfxID, IcfxObject**, u32*)");
}

// ---- writing reference arrays

HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID id, uint32_t count, const int32_t* ids,
                                           const int32_t* classIDs, uint32_t oldCount,
                                           cfxReference* oldReferences) {
  // Takes the internal ID and replaces the whole array; a count of 0 empties it. A null classIDs
  // means class 20 for all targets. A null oldReferences means the old value is read from the
  // array, otherwise oldCount entries are taken from the caller.
  static constexpr const char* kSignature =
      "HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID, u32, long int*, long int*, u32, cfxReference*)";
  if (count > 0 && ids == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    COrbDatabase* database = storage_->GetDatabase();
    // The GUID of a target: from the storage's cache, else from its record (then
    // cached); false when no record has the ID.
    const auto guidOf = [&](int32_t target, int32_t classID, cfxID& guid, bool& found) {
      // There are three outcomes. With a GUID, both the result and found are true. With a record
      // but no readable identifier, found is true and the result false. With no record, both are
      // false. A cached GUID counts as found without a database lookup.
      guid = storage_->LookupObjectGuid(target);
      found = !cfxIsNilGuid(guid);
      if (found) return true;
      TOrbSwizzler<COrbPersistBase> record;
      FindByID(database, classID, target, record);
      if (!record) return false;
      found = true;
      if (!ReadIdentifier(record, guid)) return false;
      storage_->CacheObjectID(target, guid);
      return true;
    };

    std::vector<cfxReference> oldValue;
    if (oldReferences == nullptr) {
      uint32_t stored = 0;
      if (FAILED(GetArray<int32_t>(id, 0, nullptr, &stored))) {
        cfTraceIfFlagged("Failed to get existing reference array when setting new references", kCfTraceFailure);
        return E_FAIL;
      }
      // The first GetArray call gives the size and the second fills the buffer. Trimming to read
      // keeps zero entries that were never filled from being taken for IDs.
      std::vector<int32_t> current(stored);
      uint32_t read = 0;
      if (stored > 0 && FAILED(GetArray<int32_t>(id, stored, current.data(), &read))) return E_FAIL;
      current.resize(read);
      for (int32_t target : current) {
        cfxID guid;
        bool found = false;
        // Old targets whose GUID can't be learned are left out, so the recorded old value may be
        // shorter than the stored array.
        if (guidOf(target, kConfiguredClassID, guid, found)) oldValue.push_back(ReferenceTo(guid));
      }
    } else {
      oldValue.assign(oldReferences, oldReferences + oldCount);
    }

    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    // kept is what the record will store and newValue is what the pending list will see. They can
    // differ in length, so entries of one must not be matched with the other by index.
    std::vector<int32_t> kept;
    std::vector<cfxReference> newValue;
    kept.reserve(count);
    newValue.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      cfxID guid;
      bool found = false;
      const bool named = guidOf(ids[i], classIDs != nullptr ? classIDs[i] : kConfiguredClassID, guid, found);
      // A target that doesn't exist is dropped without an error. For IDs 4, 9, 12, where 9 has no
      // record and 12 has no readable GUID, kept becomes 4, 12 and newValue holds the GUID of 4
      // alone.
      if (!found) continue;
      kept.push_back(ids[i]);
      if (named) newValue.push_back(ReferenceTo(guid));
    }

    void* bytes = nullptr;
    const int32_t length = static_cast<int32_t>(kept.size() * sizeof(int32_t));
    // Three kept IDs give 12 bytes; an empty array is written as a null pointer with length 0. The
    // raw buffer has no owner until it is passed to CcfxOrbBytesChange, so nothing that can throw
    // or return belongs between the two.
    if (!kept.empty()) {
      if (CFX_TEST_POINT_NT() || (bytes = std::malloc(size_t(length))) == nullptr) return cfxOutOfMemory(kSignature);
      std::memcpy(bytes, kept.data(), size_t(length));
    }
    CcfxOrbBytesChange change(id, bytes, length);
    CcfxValue oldRecord;
    // newRecord points into newValue, which must stay unchanged until WriteAttribute returns. The
    // old value is copied into oldRecord instead. The local oldReferences hides the parameter of
    // that name from here on.
    const cfxValue newRecord = References(newValue);
    const cfxValue oldReferences = References(oldValue);
    if (FAILED(cfxCopyValue(&oldReferences, &oldRecord))) return E_OUTOFMEMORY;
    return WriteAttribute(id, change, oldRecord, newRecord, kSignature);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}

namespace {

// Writes ids through the storage's shortcut when it takes them, else the plain way.
HRESULT WriteIDs(CcfxOrbStorage* storage, CcfxOrbObject* self, cfxAttributeID id, std::vector<int32_t>& ids,
                 std::vector<int32_t>* classIDs) {
  // Receives the previous array from the shortcut. It is of no use here, so it is freed once the
  // shortcut has done the write.
  cfxValue old{};
  old.type = cfxReferenceArrayType;
  const HRESULT shortcut = storage->OptimizeSetRefArrays(self, id, &old, nullptr, static_cast<uint32_t>(ids.size()),
                                                         ids.data(), classIDs != nullptr ? classIDs->data() : nullptr);
  if (shortcut == S_OK) {
    cfxFree(old.payload.referenceArray.items);
    return S_OK;
  }
  // 1 is S_FALSE, by which the shortcut declines the write. Other results are final and go back to
  // the caller. On the plain path the 0 and nullptr make SetIDReferenceArray read the old value
  // itself.
  if (shortcut != 1) return shortcut;
  return self->SetIDReferenceArray(id, static_cast<uint32_t>(ids.size()), ids.data(),
                                   classIDs != nullptr ? classIDs->data() : nullptr, 0, nullptr);
}

}  // namespace

// Checks all objects before anything is written, so one bad entry refuses the whole array.
// Duplicates are not removed here, unlike in AddToIDReferenceArray.
HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** objects) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbObject::SetIDReferenceArray(cfxAttributeID, u32, IcfxObject**)";
  if (count > 0 && objects == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    std::vector<int32_t> ids;
    std::vector<int32_t> classIDs;
    ids.reserve(count);
    classIDs.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (objects[i] == nullptr) return E_INVALIDARG;
      Held<CcfxOrbObject> target;
      target.object = StoredObjectOf(objects[i]);
      if (target.object == nullptr) return CFX_E_INVALIDOBJECT;
      const HRESULT usable = cfxOrbCheckTarget(target.object->GetRecord());
      if (FAILED(usable)) return usable;
      // The array stores database IDs, so the record's ID is translated first. The object itself
      // can be released at the end of the pass, since only its IDs are needed later.
      ids.push_back(storage_->TranslateObjectID(target.object->GetRecord()->getID()));
      // The class ID tells SetIDReferenceArray where to look up a target whose GUID isn't cached.
      // Class 20 remains if the object gives no class, the class gives no GUID, or the storage
      // answers -1 for it.
      int32_t classID = kConfiguredClassID;
      Held<IcfxClass> objectClass;
      cfxID classGuid{};
      if (SUCCEEDED(objects[i]->GetClass(&objectClass.object)) && objectClass.object != nullptr &&
          SUCCEEDED(objectClass.object->GetID(&classGuid))) {
        const int32_t known = storage_->GetClassIDForGuid(classGuid);
        if (known != -1) classID = known;
      }
      classIDs.push_back(classID);
    }
    return WriteIDs(storage_, this, id, ids, &classIDs);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}

HRESULT CcfxOrbObject::SetReferenceArray(cfxAttributeID id, uint32_t count, IcfxObject** items) {
  if (count > 0 && items == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(GetRecord(), id);
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    // The ID is already internal at this point, as SetIDReferenceArray expects; passing the
    // external one would address the wrong member.
    return SetIDReferenceArray(internal, count, items);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::SetReferenceArray(cfxAttributeID, u32, IcfxObject**)");
  }
}

namespace {

// The IDs the array holds now (record, else class default); CFX_E_NOATTRIBUTE when
// neither has it.
HRESULT CurrentIDs(CcfxOrbObject* self, cfxAttributeID id, std::vector<int32_t>& ids) {
  uint32_t stored = 0;
  HRESULT result = self->GetArray<int32_t>(id, 0, nullptr, &stored);
  if (FAILED(result)) return result;
  // Sized for the second read, then cut to what that read delivered. An array without elements
  // returns before it.
  ids.resize(stored);
  if (stored == 0) return S_OK;
  uint32_t read = 0;
  result = self->GetArray<int32_t>(id, stored, ids.data(), &read);
  ids.resize(read);
  return result;
}

}  // namespace

HRESULT CcfxOrbObject::AddToIDReferenceArray(cfxAttributeID id, IcfxObject* target) {
  static constexpr const char* kSignature = "HRESULT CcfxOrbObject::AddToIDReferenceArray(cfxAttributeID, IcfxObject*)";
  CcfxOrbLock lock;
  // Even a call that would change nothing is refused on an object that is gone.
  if (cfxOrbTakesNoWrites(storage_, GetRecord())) return CFX_E_NOOBJECT;
  try {
    Held<CcfxOrbObject> object;
    object.object = StoredObjectOf(target);
    // A null target also ends here, because StoredObjectOf returns null for it.
    if (object.object == nullptr) return CFX_E_INVALIDOBJECT;
    const HRESULT usable = cfxOrbCheckTarget(object.object->GetRecord());
    if (FAILED(usable)) return usable;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    std::vector<int32_t> ids;
    // If the record has no value of its own, ids starts from the class default, and the write
    // below then stores those elements plus the new one in the record.
    const HRESULT result = CurrentIDs(this, id, ids);
    if (FAILED(result)) return result;
    const int32_t added = storage_->TranslateObjectID(object.object->GetRecord()->getID());
    // Adding is idempotent. With 4, 9 stored, adding 9 returns S_OK without a write or a pending
    // entry, while adding 12 writes 4, 9, 12. The comparison needs the translated ID because that
    // is the form the array holds.
    if (std::find(ids.begin(), ids.end(), added) != ids.end()) return S_OK;
    ids.push_back(added);
    return WriteIDs(storage_, this, id, ids, nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}

HRESULT CcfxOrbObject::RemoveFromIDReferenceArray(cfxAttributeID id, IcfxObject* target) {
  static constexpr const char* kSignature =
      "HRESULT CcfxOrbObject::RemoveFromIDReferenceArray(cfxAttributeID, IcfxObject*)";
  CcfxOrbLock lock;
  // Even a call that would change nothing is refused on an object that is gone.
  if (cfxOrbTakesNoWrites(storage_, GetRecord())) return CFX_E_NOOBJECT;
  try {
    Held<CcfxOrbObject> object;
    object.object = StoredObjectOf(target);
    // The target isn't put through cfxOrbCheckTarget as in AddToIDReferenceArray, so a reference
    // to an object that is pending removal can still be taken out.
    if (object.object == nullptr) return CFX_E_INVALIDOBJECT;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
    std::vector<int32_t> ids;
    const HRESULT result = CurrentIDs(this, id, ids);
    if (FAILED(result)) return result;
    const int32_t removed = storage_->TranslateObjectID(object.object->GetRecord()->getID());
    const auto at = std::find(ids.begin(), ids.end(), removed);
    if (at == ids.end()) return S_OK;
    // Removes the first match and keeps the order of the rest: 4, 9, 4 without 4 becomes 9, 4. A
    // target that isn't in the array has already returned S_OK without a write.
    ids.erase(at);
    return WriteIDs(storage_, this, id, ids, nullptr);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSignature);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, kSignature);
  }
}

HRESULT CcfxOrbObject::AddToReferenceArray(cfxAttributeID id, IcfxObject* target) {
  if (target == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(GetRecord(), id);
    // This check comes before the target is looked at, so a wrong attribute is reported ahead of
    // an unusable object.
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    return AddToIDReferenceArray(internal, target);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code, "virtual HRESULT CcfxOrbObject::AddToReferenceArray(cfxAttributeID, IcfxObject*)");
  }
}

HRESULT CcfxOrbObject::RemoveFromReferenceArray(cfxAttributeID id, IcfxObject* target) {
  if (target == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    const cfxAttributeID internal = ArrayTag(GetRecord(), id);
    if (internal == 0) return CFX_E_TYPEMISMATCH;
    // Passes the internal ID on, as AddToReferenceArray does.
    return RemoveFromIDReferenceArray(internal, target);
  } catch (int32_t code) {
    return cfxOrbEngineFailure(code,
                               "virtual HRESULT CcfxOrbObject::RemoveFromReferenceArray(cfxAttributeID, IcfxObject*)");
  }
}

// ---- reference arrays as enumerators

namespace {

using ArrayReader = std::function<HRESULT(uint32_t capacity, IcfxObject** objects, uint32_t* count)>;

// Reads the array twice, first for its size and then for its objects, and wraps them in an
// enumerator. The caller must hold the lock across both reads so that the array can't change in
// between.
HRESULT EnumerateArray(const ArrayReader& read, IcfxEnumID** out, const char* signature) {
  uint32_t size = 0;
  HRESULT result = read(0, nullptr, &size);
  if (FAILED(result)) return result;
  std::vector<IcfxObject*> objects;
  uint32_t got = 0;
  try {
    CFX_TEST_POINT();
    objects.resize(size);
    // An empty array skips the second read and still yields an enumerator, one without elements.
    if (size > 0) {
      result = read(size, objects.data(), &got);
      if (FAILED(result)) return result;
    }
    // The read may deliver fewer objects than the size promised when records are gone. The cut
    // removes the null entries at the end, on which the Release loop below would crash.
    objects.resize(got);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  HRESULT made = S_OK;
  try {
    zk::qal::Vector<IcfxObject*> sequence;
    for (IcfxObject* object : objects) sequence.push_back(object);
    auto* enumerator = new CcfxEnumObjectVector(sequence);
    made = enumerator->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  } catch (const std::bad_alloc&) {
    made = cfxOutOfMemory(signature);
  }
  // Drops the references from the read whether or not the enumerator was made. The enumerator must
  // therefore hold its own, or its objects could be gone before the caller reaches them.
  for (IcfxObject* object : objects) object->Release();
  // A failure to make the enumerator wins. Otherwise the read's success code comes through, so a
  // caller can get a usable enumerator together with CFX_S_NOOBJECT when some targets were
  // missing.
  return FAILED(made) ? made : result;
}

}  // namespace

HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID id, IcfxEnumID** out) {
  // Held over both reads of EnumerateArray; the locks inside GetReferenceArray alone would leave a
  // gap between them.
  CcfxOrbLock lock;
  return EnumerateArray(
      [&](uint32_t capacity, IcfxObject** objects, uint32_t* count) {
        return GetReferenceArray(id, capacity, objects, count);
      },
      out, "HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID, IcfxEnumID**)");
}

HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID id, const cfxID& classFilter,
                                                       IcfxEnumID** out) {
  CcfxOrbLock lock;
  return EnumerateArray(
      [&](uint32_t capacity, IcfxObject** objects, uint32_t* count) {
        // The filter is captured by reference, which works because EnumerateArray calls the reader
        // before it returns and doesn't keep it.
        return GetReferenceArray(id, capacity, classFilter, objects, count);
      },
      out,
      "HRESULT CcfxOrbObject::InternalGetReferenceArrayAsEnum(CcfxOrbQuery*, cfxAttributeID, cfxID, IcfxEnumID**)");
}

HRESULT CcfxOrbObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The query argument is ignored and null is passed on. The caller's pointer is cleared
  // beforehand because EnumerateArray leaves it alone when the read fails.
  return InternalGetReferenceArrayAsEnum(nullptr, id, out);
}

HRESULT CcfxOrbObject::GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID id, cfxID classFilter, IcfxEnumID** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return InternalGetReferenceArrayAsEnum(nullptr, id, classFilter, out);
}
