// Finding stored objects by GUID or database ID, wrapping them, and the ID caches.
//
// Every lookup, through the ID cache or through a search on "Identifier", refuses a
// class object (flag 0x0100) and, unless it is the downgrade's own lookup, a pending
// removal (flag 0x2000): whether a lookup was cached must never decide what a caller
// can read, change or remove.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/GuidCompare.h"

namespace {

// Turns a GUID or a database ID into a record, checks the record's flags and wraps it in a
// CcfxOrbObject for the caller. GUID lookups try guidToId first and confirm the hit against the
// record itself, then fall back to a search that refills the cache. The public getters sit on the
// InternalGetObject family, while the numeric reads take the value from the record directly. The
// storage also tracks the wrappers it has handed out, so that a rollback can reload them and
// NoteListed can drop the records of wrappers held by nothing but change lists and the batch.
// Methods lock again inside one another, so the database lock has to be re-entrant.
constexpr char kSigGetObjectByID[] = "HRESULT CcfxOrbStorage::InternalGetObject(i32, CcfxOrbObject**)";
constexpr char kSigGetObject[] = "HRESULT CcfxOrbStorage::InternalGetObject(cfxID, CcfxOrbObject**)";
constexpr char kSigGetObjectNoTemporary[] =
    "HRESULT CcfxOrbStorage::InternalGetObjectNoTemporaryChecking(cfxID, CcfxOrbObject**)";
constexpr char kSigGetObjectByClass[] = "HRESULT CcfxOrbStorage::InternalGetObject(cfxID, cfxID, CcfxOrbObject**)";
constexpr char kSigAddOutbound[] = "HRESULT CcfxOrbStorage::AddOutboundObject(CcfxOrbObject*)";
constexpr char kSigCreateQuery[] =
    "virtual HRESULT CcfxOrbStorage::CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**)";

}  // namespace

// A record without an Identifier yields an all-zero GUID rather than an error, so a caller that
// stores the result has to expect one.
cfxID CcfxOrbStorage::ReadIdentifier(COrbPersistBase* record) {
  EOrbGuid value;
  cfxID guid{};
  if (record->getValue(kIdentifierTag, kOrbGuidType, &value)) std::memcpy(&guid, value.fBytes, sizeof guid);
  return guid;
}

// ---- Record lookups

HRESULT CcfxOrbStorage::FindRecord(int32_t classID, bool deep, uint32_t tag, const void* value, Record& out) {
  out.clear();
  try {
    // The tag decides how value is read: as an int32_t for kObjectIDTag, as the bytes of a GUID
    // for any other tag. A pointer of the wrong kind would not be noticed.
    if (tag == kObjectIDTag) {
      // By ID the engine answers an object it holds from its table, without a search.
      COrbPersistBase::FindByID(out, database, classID, *static_cast<const int32_t*>(value), deep, -1);
    } else {
      TOrbSwizzler<COrbKey> key;
      COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbGuidType), tag, const_cast<void*>(value), kOrbOpEqual);
      const COrbSelect select(classID, deep, key, static_cast<const COrbOrder*>(nullptr));
      database->findObject(out, select, -1);
    }
  } catch (int32_t) {
    // An int32_t thrown by the engine ends as an empty record, so callers get CFX_E_NOOBJECT for a
    // failed search as well as for a miss.
    out.clear();
  }
  return out ? S_OK : CFX_E_NOOBJECT;
}

// The result tells whether the cache could answer, not whether a record was found. True with an
// empty out means that the object exists but not in the class asked for, and the caller must not
// search again; false sends the caller to the search by Identifier.
bool CcfxOrbStorage::FindCachedRecord(int32_t id, int32_t classID, const cfxID& guid, Record& out) {
  out.clear();
  Record record;
  // The first search covers the whole configured class, so that the GUID can be checked even when
  // the object lies outside classID.
  if (FAILED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &id, record))) return false;
  // The record took another GUID since it was cached: the cache no longer answers for it.
  if (!zk::qal::GuidEquals(ReadIdentifier(record), guid)) {
    // This invalidates the caller's iterator into guidToId. The ID is therefore passed by value,
    // and callers must not touch the iterator after a false result.
    guidToId.erase(guid);
    return false;
  }
  // A record of the very class needs no second search.
  if (classID == kConfiguredClassID || record->getClassID() == classID)
    out = record;
  else
    FindRecord(classID, true, kObjectIDTag, &id, out);
  return true;
}

// Flags 0x2000 pass when refuseTemporary is false and fail when it is true; 0x2100 fails either
// way, because the class object bit is tested first. The record must not be null, so callers check
// the lookup's result before they call.
HRESULT CcfxOrbStorage::CheckRecordFlags(const COrbPersistBase* record, bool refuseTemporary) {
  const uint16_t flags = record->getFlags();
  if ((flags & kClassObjectFlag) != 0) return CFX_E_NOOBJECT;
  if (refuseTemporary && (flags & kTemporaryFlag) != 0) return CFX_E_NOOBJECT;
  return S_OK;
}

HRESULT CcfxOrbStorage::FindObjectRecord(int32_t id, Record& out) {
  return FindObjectRecordInClass(id, kConfiguredClassID, true, out);
}

// Goes by ID alone and neither reads nor fills the ID caches; a refused record is cleared from
// out, so a failure never leaves one behind.
HRESULT CcfxOrbStorage::FindObjectRecordInClass(int32_t id, int32_t classID, bool deep, Record& out) {
  CcfxOrbLock lock;
  HRESULT hr = FindRecord(classID, deep, kObjectIDTag, &id, out);
  if (SUCCEEDED(hr)) hr = CheckRecordFlags(out, true);
  if (FAILED(hr)) out.clear();
  return hr;
}

// Adds the refusal of pending removals to the unchecked lookup. The outer lock keeps the lookup
// and the second flag check one step.
HRESULT CcfxOrbStorage::FindObjectRecordByGuid(const cfxID& guid, Record& out) {
  CcfxOrbLock lock;
  HRESULT hr = FindObjectRecordNoTemporaryChecking(guid, out);
  if (SUCCEEDED(hr)) hr = CheckRecordFlags(out, true);
  if (FAILED(hr)) out.clear();
  return hr;
}

HRESULT CcfxOrbStorage::FindObjectRecordNoTemporaryChecking(const cfxID& guid, Record& out) {
  CcfxOrbLock lock;
  HRESULT hr;
  const auto cached = guidToId.find(guid);
  if (cached != guidToId.end() && FindCachedRecord(cached->second, kConfiguredClassID, guid, out)) {
    hr = out ? S_OK : CFX_E_NOOBJECT;
  } else {
    hr = FindRecordByIdentifier(kConfiguredClassID, guid, out);
    // Cached before the flags are checked, so an entry may name a class object or a pending
    // removal. That is why the flag check below has to run for cached hits too.
    if (SUCCEEDED(hr)) CacheObjectID(out->getID(), guid);
  }
  if (SUCCEEDED(hr)) hr = CheckRecordFlags(out, false);
  if (FAILED(hr)) out.clear();
  return hr;
}

// A nil classGuid means any configured class. An unknown class gives CFX_E_NOTFOUND, while an
// object that is missing, refused or of another class gives CFX_E_NOOBJECT.
HRESULT CcfxOrbStorage::FindObjectRecordByClass(const cfxID& object, const cfxID& classGuid, Record& out) {
  CcfxOrbLock lock;
  out.clear();
  int32_t classID = kConfiguredClassID;
  if (!cfxIsNilGuid(classGuid)) {
    classID = GetClassIDForGuid(classGuid);
    if (classID == -1) return CFX_E_NOTFOUND;
  }
  const auto cached = guidToId.find(object);
  if (cached != guidToId.end() && FindCachedRecord(cached->second, classID, object, out)) {
    // An empty out here means the cached ID is right but its record is not of the class asked for,
    // so a search by Identifier is not tried.
    const HRESULT hr = out ? CheckRecordFlags(out, true) : CFX_E_NOOBJECT;
    if (FAILED(hr)) out.clear();
    return hr;
  }
  HRESULT hr = FindRecordByIdentifier(classID, object, out);
  if (SUCCEEDED(hr)) {
    CacheObjectID(out->getID(), object);
    hr = CheckRecordFlags(out, true);
  }
  if (FAILED(hr)) out.clear();
  return hr;
}

// ---- Wrapping records

HRESULT CcfxOrbStorage::WrapRecord(COrbPersistBase* record, const char* signature, CcfxOrbObject** out) {
  // A test point that fires takes the same way out as a failed allocation, with *out still null as
  // the callers set it.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
  *out = new (std::nothrow) CcfxOrbObject(this, record);
  if (*out == nullptr) return cfxOutOfMemory(signature);
  return S_OK;
}

HRESULT CcfxOrbStorage::InternalGetObject(int32_t id, CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  HRESULT hr = FindObjectRecord(id, record);
  if (FAILED(hr)) return hr;
  hr = WrapRecord(record, kSigGetObjectByID, out);
  // The lookup by ID bypassed the caches, so the pair is learned here. A record without an
  // Identifier is passed over by CacheObjectID because its GUID is nil.
  if (SUCCEEDED(hr)) CacheObjectID(record->getID(), ReadIdentifier(record));
  return hr;
}

HRESULT CcfxOrbStorage::InternalGetObject(const cfxID& guid, CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  const HRESULT hr = FindObjectRecordByGuid(guid, record);
  if (FAILED(hr)) return hr;
  return WrapRecord(record, kSigGetObject, out);
}

HRESULT CcfxOrbStorage::InternalGetObjectNoTemporaryChecking(const cfxID& guid, CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  const HRESULT hr = FindObjectRecordNoTemporaryChecking(guid, record);
  if (FAILED(hr)) return hr;
  return WrapRecord(record, kSigGetObjectNoTemporary, out);
}

HRESULT CcfxOrbStorage::InternalGetObject(const cfxID& object, const cfxID& classGuid, CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  const HRESULT hr = FindObjectRecordByClass(object, classGuid, record);
  if (FAILED(hr)) return hr;
  return WrapRecord(record, kSigGetObjectByClass, out);
}

// ---- Public object reads

HRESULT CcfxOrbStorage::GetObject(cfxID object, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (cfxIsNilGuid(object)) return CFX_E_NOOBJECT;
  CcfxOrbObject* found = nullptr;
  const HRESULT hr = InternalGetObject(object, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}

HRESULT CcfxOrbStorage::GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) {
  if (objects == nullptr || out == nullptr) return E_POINTER;
  // An empty request gives S_FALSE here but S_OK in the overload with classes; both count as
  // success under SUCCEEDED.
  if (count == 0) return S_FALSE;
  CcfxOrbLock lock;
  for (uint32_t i = 0; i < count; ++i) {
    CcfxOrbObject* found = nullptr;
    const HRESULT hr = InternalGetObject(objects[i], &found);
    // The first failure ends the call with its own code, whereas the overload with classes goes on
    // to the remaining objects.
    if (FAILED(hr)) return hr;
    out[i] = found;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::GetObject(cfxID object, cfxID classID, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbObject* found = nullptr;
  const HRESULT hr = InternalGetObject(object, classID, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}

HRESULT CcfxOrbStorage::GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) {
  if (objects == nullptr || classes == nullptr || out == nullptr) return E_POINTER;
  if (count == 0) return S_OK;
  CcfxOrbLock lock;
  HRESULT last = S_OK;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The cast selects the three-argument GetObject, which sets out[i] to null before it looks, so
    // a failed entry reads as null.
    last = static_cast<IcfxFastStorage*>(this)->GetObject(objects[i], classes[i], &out[i]);
    if (FAILED(last)) ++failed;
  }
  if (failed == 0) return S_OK;
  // With three objects, one failure gives S_FALSE and three failures give the code of the third.
  return failed == count ? last : S_FALSE;
}

// Lifts only the refusal of pending removals; a class object still gives CFX_E_NOOBJECT.
HRESULT CcfxOrbStorage::GetObjectNoTemporaryChecking(cfxID object, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (cfxIsNilGuid(object)) return CFX_E_NOOBJECT;
  CcfxOrbObject* found = nullptr;
  const HRESULT hr = InternalGetObjectNoTemporaryChecking(object, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}

HRESULT CcfxOrbStorage::GetObjectByID(int32_t databaseObjectID, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Zero stands for no object, as it does in CacheObjectID.
  if (databaseObjectID == 0) return CFX_E_NOOBJECT;
  CcfxOrbObject* found = nullptr;
  const HRESULT hr = InternalGetObject(databaseObjectID, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}

namespace {

// A typed read straight from the record, without a wrapper.
template <class T>
HRESULT ReadNumber(CcfxOrbStorage* storage, const cfxID& object, cfxAttributeID id, uint8_t type, T* out) {
  // The engine writes through an untyped address, so type must describe exactly a T: kOrbLongType
  // goes with int32_t, kOrbDoubleType with double.
  if (out == nullptr) return E_POINTER;
  *out = 0;
  CcfxOrbLock lock;
  CcfxOrbStorage::Record record;
  const HRESULT hr = storage->FindObjectRecordByGuid(object, record);
  if (FAILED(hr)) return hr;
  T value{};
  try {
    // Read into a local, so that *out stays 0 if the engine fails halfway. A missing attribute and
    // an engine error give the same code.
    if (!record->getValue(id, type, &value)) return CFX_E_NOATTRIBUTE;
  } catch (int32_t) {
    return CFX_E_NOATTRIBUTE;
  }
  *out = value;
  return S_OK;
}

}  // namespace

HRESULT CcfxOrbStorage::GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) {
  return ReadNumber(this, object, id, kOrbLongType, out);
}

HRESULT CcfxOrbStorage::GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) {
  return ReadNumber(this, object, id, kOrbULongType, out);
}

HRESULT CcfxOrbStorage::GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) {
  return ReadNumber(this, object, id, kOrbDoubleType, out);
}

HRESULT CcfxOrbStorage::GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* found = nullptr;
  // The cast picks the two-argument GetObject, which also turns a nil GUID away. The wrapper it
  // returns is owned here and released whether or not the read succeeds.
  HRESULT hr = static_cast<IcfxStorage*>(this)->GetObject(object, &found);
  if (FAILED(hr)) return hr;
  hr = found->GetString(id, out);
  found->Release();
  return hr;
}

HRESULT CcfxOrbStorage::GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) {
  // Unlike its neighbours this does not clear out, so after a failed lookup the caller's GUID is
  // what it was before.
  if (out == nullptr) return E_POINTER;
  IcfxObject* found = nullptr;
  HRESULT hr = static_cast<IcfxStorage*>(this)->GetObject(object, &found);
  if (FAILED(hr)) return hr;
  hr = found->GetGuid(id, out);
  found->Release();
  return hr;
}

HRESULT CcfxOrbStorage::GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* found = nullptr;
  HRESULT hr = static_cast<IcfxStorage*>(this)->GetObject(object, &found);
  if (FAILED(hr)) return hr;
  hr = found->GetReference(id, out);
  found->Release();
  return hr;
}

// ---- ID caches

void CcfxOrbStorage::CacheObjectID(int32_t id, const cfxID& guid) {
  // Zero and nil mean "none" in both maps; storing them would make every record without an
  // Identifier share one entry.
  if (id == 0 || cfxIsNilGuid(guid)) return;
  idToGuid[id] = guid;
  // Older pairs are not removed. If record 7 changes from GUID A to B, guidToId holds A to 7 and B
  // to 7 until FindCachedRecord reads record 7, sees B and erases A.
  guidToId[guid] = id;
}

// A nil result says only that the ID is not cached, not that no record has it.
cfxID CcfxOrbStorage::LookupObjectGuid(int32_t id) const {
  const auto found = idToGuid.find(id);
  return found != idToGuid.end() ? found->second : kCfxNilID;
}

int32_t CcfxOrbStorage::TranslateObjectID(int32_t id) {
  CcfxOrbLock lock;
  const auto found = requestedIds.find(id);
  // An ID without an entry is its own translation, so callers can pass any ID through.
  return found != requestedIds.end() ? found->second : id;
}

void CcfxOrbStorage::ForgetObjectID(int32_t id) {
  const auto found = idToGuid.find(id);
  if (found == idToGuid.end()) return;
  const auto reverse = guidToId.find(found->second);
  // The reverse entry goes only if it still names this ID. If GUID A was cached for 7 and later
  // for 9, forgetting 7 must leave A to 9 in place.
  if (reverse != guidToId.end() && reverse->second == id) guidToId.erase(reverse);
  idToGuid.erase(found);
}

// ---- Handed-out objects

HRESULT CcfxOrbStorage::AddOutboundObject(CcfxOrbObject* object) {
  CcfxOrbLock lock;
  try {
    CFX_TEST_POINT();
    // The set takes no reference. A wrapper must be taken out with RemoveOutboundObject before it
    // is destroyed, or a reload would follow a dangling pointer.
    outboundObjects.insert(object);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigAddOutbound);
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::RemoveOutboundObject(CcfxOrbObject* object) {
  CcfxOrbLock lock;
  outboundObjects.erase(object);
  return S_OK;
}

// AfterRollback calls this so that wrappers still in a client's hands are reloaded from the
// database after the revert.
HRESULT CcfxOrbStorage::ReloadOutboundObjects() {
  CcfxOrbLock lock;
  for (CcfxOrbObject* object : outboundObjects) {
    const HRESULT hr = object->ReloadPersist(database);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

namespace {

// The references a list's records for the object with this ID own on object.
int32_t ListHolds(CcfxChangeList* list, const cfxID& id, const IcfxObject* object) {
  if (list == nullptr) return 0;
  int32_t holds = 0;
  list->Lock(1);
  for (const auto* map : {&list->Adds(), &list->AddChildren(), &list->Modifies(), &list->Removes()}) {
    // Each of the four maps can hold its own reference, so one object may count up to four times.
    // The pointers are compared because another wrapper for the same GUID is not this one's
    // reference.
    const auto found = map->find(id);
    if (found != map->end() && found->second->GetObject() == object) ++holds;
  }
  list->Lock(0);
  return holds;
}

}  // namespace

// Sweeps the noted wrappers when the record cache runs short, and lets go the records of those
// that nobody outside the lists and the batch still holds. Every failure on the way only leaves
// records held longer.
void CcfxOrbStorage::NoteListed(CcfxOrbObject* object) {
  constexpr size_t kLeast = 64;
  try {
    listedObjects.push_back(object);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Waiting until the list has doubled keeps the sweeps rare: the first comes at 64 entries, and
  // after one that kept 100 the next waits for 264.
  if (listedObjects.size() < 2 * listedKept + kLeast) return;
  const int32_t size = COrbRecyclable::GetCacheSize();
  // The sweep is worth its cost only when the use has reached the size less the reserve: with a
  // size of 1000 and a reserve of 200, from 800 on. A size of 0 never sweeps.
  if (size == 0 || COrbRecyclable::GetCacheUsed() < size - COrbRecyclable::GetReserveSize()) return;
  // Must come before heldListHolds is read below, or lists kept since the last sweep would be
  // missing from the sums.
  CountHeldLists();
  std::vector<CcfxOrbObject*> noted;
  noted.swap(listedObjects);
  std::sort(noted.begin(), noted.end());
  // A wrapper noted more than once would otherwise be examined again and put back several times.
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  try {
    for (CcfxOrbObject* candidate : noted) {
      // A noted wrapper may have been destroyed since. Its address is looked up in outboundObjects
      // first, and only a hit allows the pointer to be followed.
      if (outboundObjects.find(candidate) == outboundObjects.end() || !candidate->HoldsRecord()) continue;
      // Lists and batch store this interface pointer, so the comparisons and map lookups need the
      // same base, not the CcfxOrbObject address.
      const IcfxObject* asObject = static_cast<IcfxObjectWithOrbID*>(candidate);
      const cfxID id = ReadIdentifier(candidate->GetRecord());
      int32_t holds = ListHolds(pendingChanges, id, asObject);
      // When the pending list itself is being applied, both pointers are equal and its references
      // must count once.
      if (applyingList != pendingChanges) holds += ListHolds(applyingList, id, asObject);
      const auto batch = batchHolds.find(asObject);
      if (batch != batchHolds.end()) holds += batch->second;
      const auto held = heldListHolds.find(asObject);
      if (held != heldListHolds.end()) holds += held->second;
      // Equality means that every reference is accounted for. A wrapper fresh from
      // DoAddObjectChange has two references, the batch's and the caller's, but one hold, so it is
      // put back for a later sweep. A count that falls short errs the same way, towards keeping
      // the record.
      if (holds == candidate->ReferenceCount()) candidate->LetRecordGo();
      else if (holds > 0) listedObjects.push_back(candidate);
    }
  } catch (...) {
    // Records stay held: the cache may grow up to its hard bound.
  }
  listedKept = listedObjects.size();
}

void CcfxOrbStorage::KeepHeldList(CcfxChangeList* list) {
  try {
    heldLists.push_back(list);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Taken only after the list is stored, because DropHeldLists gives back one reference for each
  // stored entry.
  list->AddRef();
}

void CcfxOrbStorage::CountHeldLists() {
  // The position outlives the call, so each kept list is counted once: after three counted lists,
  // two new ones are visited at indexes 3 and 4.
  for (; heldListsCounted < heldLists.size(); ++heldListsCounted) {
    CcfxChangeList* list = heldLists[heldListsCounted];
    list->Lock(1);
    try {
      for (const auto* map : {&list->Adds(), &list->AddChildren(), &list->Modifies(), &list->Removes()})
        for (const auto& entry : *map) ++heldListHolds[entry.second->GetObject()];
    } catch (const std::bad_alloc&) {
      // Counted short: the objects keep their records, the cache may grow to its bound.
    }
    list->Lock(0);
  }
}

void CcfxOrbStorage::DropHeldLists() {
  std::vector<CcfxChangeList*> lists;
  lists.swap(heldLists);
  // Reset together with the lists; a position left at 3 would make the next three kept lists go
  // uncounted.
  heldListsCounted = 0;
  heldListHolds.clear();
  // Released last, when the members are already empty, so that whatever a release sets off finds
  // no half-dropped state.
  for (CcfxChangeList* list : lists) list->Release();
}

// Refreshes the class wrappers only; AfterRollback then drops those whose class record no longer
// exists.
HRESULT CcfxOrbStorage::ReloadCachedClasses() {
  CcfxOrbLock lock;
  for (auto& [guid, orbClass] : classCache) {
    const HRESULT hr = orbClass->ReloadPersist(database);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// ---- Classes by GUID

int32_t CcfxOrbStorage::GetClassIDForGuid(const cfxID& classGuid) {
  CcfxOrbLock lock;
  CcfxOrbClassMap::ClassData* data = nullptr;
  // Any failure becomes -1, which FindObjectRecordByClass reports as CFX_E_NOTFOUND.
  return SUCCEEDED(classMap.FindClassData(classGuid, false, &data)) ? data->orbClassID : -1;
}

HRESULT CcfxOrbStorage::GetDictionary(cfxID classID, cfxID* dictionary) {
  if (dictionary == nullptr) return E_POINTER;
  *dictionary = kCfxNilID;
  CcfxOrbLock lock;
  CcfxOrbClassMap::ClassData* data = nullptr;
  const HRESULT hr = classMap.FindClassData(classID, false, &data);
  if (FAILED(hr)) return hr;
  // A class without a dictionary is still a success, with a nil ID as the answer.
  if (data->dictionary != nullptr) *dictionary = data->dictionary->dictionaryID;
  return S_OK;
}

HRESULT CcfxOrbStorage::CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  CcfxOrbClassMap::ClassData* data = nullptr;
  const HRESULT hr = classMap.FindClassData(classID, false, &data);
  if (FAILED(hr)) return hr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCreateQuery);
  try {
    *out = new (std::nothrow) CcfxOrbQuery(data->orbClassID, deep != 0, op);
  } catch (int32_t) {
    // The nothrow form covers only the allocation. The constructor may still throw an engine
    // error, and *out then stays null.
    return E_FAIL;
  }
  if (*out == nullptr) return cfxOutOfMemory(kSigCreateQuery);
  return S_OK;
}
