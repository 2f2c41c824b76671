// Creating, cloning and removing objects.
//
// A new object is at once a record of the database, a handed-out wrapper and an add
// record of the pending list; a creation or clone that fails at any step takes the
// record (and any requested-ID or cache entry it made) out again, so that no record
// exists without its add record.
//
// Removal has two phases: the record is marked temporary (0x2000) and the object
// joins `removedObjects` with an entry in the pending list; then either the purge
// removes the record, or the undo clears the mark. A removal whose list entry cannot
// be recorded is undone at once, so the two always go together. Once a commit has
// made the mark durable the object takes no more writes: the purge would drop them.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxCopyOrbPersist.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbCacheGrace.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

constexpr char kSigCreate[] =
    "HRESULT CcfxOrbStorage::InternalCreateInstanceWithGUID(cfxID, const cfxID*, const i32*, bool, "
    "CcfxOrbObject**)";
constexpr char kSigClone[] = "HRESULT CcfxOrbStorage::CloneObject(CcfxOrbObject*, CcfxOrbObject**, bool, bool)";
constexpr char kSigRemove[] = "virtual HRESULT CcfxOrbStorage::RemoveObject(IcfxObject*)";
constexpr char kSigRecursive[] =
    "HRESULT CcfxOrbStorage::RecursivelyRemoveObject(COrbPersist*, std::set<long int, std::less<long int>, "
    "std::allocator<long int> >&)";

void WriteIdentifier(COrbPersistBase* record, const cfxID& guid) {
  EOrbGuid value;
  std::memcpy(value.fBytes, &guid, sizeof value.fBytes);
  record->setValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value);
}

}  // namespace

HRESULT CcfxOrbStorage::NewRecord(int32_t orbClassID, const char* signature, Record& out) {
  try {
    COrbPersistBase::GetByClassID(out, orbClassID, nullptr);
  } catch (int32_t code) {
    // A full object cache (every cached record in use) is not an unknown class.
    if (code == kOrbErrNoMemory) return cfxOutOfMemory(signature);
    out.clear();
  }
  return out ? S_OK : CFX_E_NOTFOUND;
}

HRESULT CcfxOrbStorage::RemoveRecord(COrbPersistBase* record, TemporaryFlag temporary) {
  try {
    if (temporary != TemporaryFlag::kAsIs) record->setTemporary(temporary == TemporaryFlag::kSet);
    database->removeObject(record, true);
  } catch (int32_t) {
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception removeObject", 1);
    return E_FAIL;
  }
  return S_OK;
}

void CcfxOrbStorage::DiscardRecord(COrbPersistBase* record) {
  if (record->getDatabase() == nullptr) return;
  const CcfxOrbCacheGrace grace;
  // The creation's own failure is the one reported.
  (void)RemoveRecord(record);
}

// ---- Creating

HRESULT CcfxOrbStorage::InternalCreateInstanceWithGUID(const cfxID& classGuid, const cfxID* guid,
                                                       const int32_t* requestedID, bool initFlag,
                                                       CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  HRESULT hr = ReloadIfRefused();
  if (FAILED(hr)) return hr;
  CcfxOrbClassMap::ClassData* data = nullptr;
  hr = classMap.FindClassData(classGuid, true, &data);
  if (FAILED(hr)) return hr;
  // A class whose library did not load has no initialiser to give the defaults.
  if (data->dictionaryClass == nullptr) return E_FAIL;

  Record record;
  hr = NewRecord(data->orbClassID, kSigCreate, record);
  if (FAILED(hr)) return hr;
  cfxID newGuid{};
  if (guid != nullptr) {
    newGuid = *guid;
  } else {
    hr = cfxCreateGuid(&newGuid);
    if (FAILED(hr)) return hr;
  }
  WriteIdentifier(record, newGuid);
  record->setFlags(static_cast<uint16_t>(record->getFlags() & ~(kClassObjectFlag | kHiddenFlag)));

  CcfxOrbObject* object = nullptr;
  bool requestedRecorded = false;
  try {
    database->addObject(record, true, nullptr);
  } catch (int32_t) {
    hr = CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception addObject", 1);
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr) && data->dictionaryClass->InitializeInstance != nullptr) {
    const int32_t code = data->dictionaryClass->InitializeInstance(static_cast<COrbPersist*>(record.getObject()), 0,
                                                                   initFlag ? 0 : -1, nullptr);
    if (code != 0) hr = FAILED(code) ? code : E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    if (guid == nullptr) CacheObjectID(record->getID(), newGuid);
    if (CFX_TEST_POINT_NT() || (object = new (std::nothrow) CcfxOrbObject(this, record)) == nullptr)
      hr = cfxOutOfMemory(kSigCreate);
  }
  if (SUCCEEDED(hr) && requestedID != nullptr) {
    try {
      CFX_TEST_POINT();
      requestedRecorded = requestedIds.find(*requestedID) == requestedIds.end();
      requestedIds[*requestedID] = record->getID();
    } catch (const std::bad_alloc&) {
      requestedRecorded = false;
      hr = cfxOutOfMemory(kSigCreate);
    }
  }
  if (SUCCEEDED(hr)) hr = pendingChanges != nullptr ? pendingChanges->AppendAddObject(object, 0) : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) {
    *out = object;
    NoteListed(object);
    return hr;
  }

  if (object != nullptr) object->Release();
  if (requestedRecorded) requestedIds.erase(*requestedID);
  ForgetObjectID(record->getID());
  DiscardRecord(record);
  return hr;
}

HRESULT CcfxOrbStorage::InternalCreateInstance(const cfxID& classGuid, bool initFlag, CcfxOrbObject** out) {
  return InternalCreateInstanceWithGUID(classGuid, nullptr, nullptr, initFlag, out);
}

HRESULT CcfxOrbStorage::CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbObject* made = nullptr;
  const HRESULT hr = InternalCreateInstance(classID, flag != 0, &made);
  if (SUCCEEDED(hr)) *out = made;
  return hr;
}

HRESULT CcfxOrbStorage::CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  if (count == 0) return S_FALSE;
  CcfxOrbLock lock;
  for (uint32_t i = 0; i < count; ++i) {
    CcfxOrbObject* made = nullptr;
    const HRESULT hr = InternalCreateInstance(classID, true, &made);
    if (FAILED(hr)) return hr;
    out[i] = made;
  }
  return S_OK;
}

// ---- Cloning

HRESULT CcfxOrbStorage::CloneObject(CcfxOrbObject* source, CcfxOrbObject** out, bool deepReferences,
                                    bool deepReferenceArrays) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (source == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  Record record;
  try {
    source->GetRecord()->getAnother(record, nullptr);
  } catch (int32_t code) {
    // A full object cache is not a class without records.
    if (code == kOrbErrNoMemory) return cfxOutOfMemory(kSigClone);
    record.clear();
  }
  if (!record) return E_FAIL;
  // The clone and the records copied with it take their GUIDs after they were added:
  // the GUID index reads them in again.
  struct Reread {
    CcfxOrbGuidIndex& index;
    int32_t first;
    ~Reread() { index.Uncover(first); }
  } reread{guidIndex, database->getNextID()};
  try {
    database->addObject(record, true, nullptr);
  } catch (int32_t code) {
    return code == kOrbErrNoMemory ? cfxOutOfMemory(kSigClone) : CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception addObject", 1);
    return E_FAIL;
  }
  // From here every way out either hands the clone over or takes the record and the
  // object back; no engine error leaves as an exception.
  cfxID newGuid{};
  CcfxOrbObject* object = nullptr;
  HRESULT hr = cfxCreateGuid(&newGuid);
  if (SUCCEEDED(hr) && (CFX_TEST_POINT_NT() ||
                        (object = new (std::nothrow) CcfxOrbObject(this, record, newGuid)) == nullptr))
    hr = cfxOutOfMemory(kSigClone);
  {
    CcfxOrbRecordCopy copy(deepReferences, deepReferenceArrays);
    if (SUCCEEDED(hr)) {
      const HRESULT copied = copy.Run(source->GetRecord(), record);
      if (FAILED(copied)) hr = copied == E_OUTOFMEMORY || copied == CFX_E_DATABASE ? copied : E_FAIL;
    }
    if (SUCCEEDED(hr)) {
      try {
        WriteIdentifier(record, newGuid);
      } catch (int32_t code) {
        hr = cfxOrbEngineFailure(code, kSigClone);
      }
    }
    if (SUCCEEDED(hr)) hr = pendingChanges != nullptr ? pendingChanges->AppendAddObject(object, 0) : E_OUTOFMEMORY;
    if (SUCCEEDED(hr)) {
      copy.Keep();
      *out = object;
      return S_OK;
    }
  }  // a copy not kept is taken back here, before its destination goes
  if (object != nullptr) object->Release();
  DiscardRecord(record);
  return hr;
}

// ---- Removing

HRESULT CcfxOrbStorage::RemoveObject(IcfxObject* object) {
  CcfxOrbObject* own = nullptr;
  HRESULT hr = UnwrapObject(object, &own);
  if (FAILED(hr)) return hr;
  CcfxOrbLock lock;
  hr = ReloadIfRefused();
  if (FAILED(hr)) {
    own->Release();
    return hr;
  }
  COrbPersistBase* record = own->GetRecord();
  // A record whose removal is already pending (reached through an older wrapper) is
  // not listed twice: the purge removes each record once.
  if (record->isTemporary()) {
    own->Release();
    return CFX_E_NOOBJECT;
  }
  try {
    record->setTemporary(true);
  } catch (int32_t) {
    own->Release();
    return CFX_E_DISKFULL;
  }
  try {
    CFX_TEST_POINT();
    removedObjects.push_back(own);
  } catch (const std::bad_alloc&) {
    record->setTemporary(false);
    own->Release();
    return cfxOutOfMemory(kSigRemove);
  }
  hr = pendingChanges != nullptr ? pendingChanges->AppendRemoveObject(own) : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    // Both steps or neither: a listed object without a remove record would be
    // purged later without anyone learning of it.
    removedObjects.erase(removedObjects.end() - 1);
    record->setTemporary(false);
    own->Release();
  }
  return hr;
}

HRESULT CcfxOrbStorage::RemoveObjects(uint32_t count, IcfxObject** objects) {
  if (objects == nullptr) return E_POINTER;
  if (count == 0) return E_FAIL;
  CcfxOrbLock lock;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (FAILED(static_cast<IcfxFastStorage*>(this)->RemoveObject(objects[i]))) ++failed;
  if (failed == 0) return S_OK;
  return failed == count ? E_FAIL : S_FALSE;
}

HRESULT CcfxOrbStorage::RemoveObject(cfxID object, IcfxError** out) {
  if (out != nullptr) *out = nullptr;
  CcfxOrbLock lock;
  CcfxOrbObject* found = nullptr;
  HRESULT hr = InternalGetObject(object, &found);
  if (FAILED(hr)) return hr;
  hr = static_cast<IcfxFastStorage*>(this)->RemoveObject(found);
  found->Release();
  return hr;
}

HRESULT CcfxOrbStorage::RemoveObjects(uint32_t count, cfxID* objects) {
  if (objects == nullptr) return E_POINTER;
  if (count == 0) return S_FALSE;
  CcfxOrbLock lock;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
    hr = static_cast<IcfxStorage*>(this)->RemoveObject(objects[i], nullptr);
  return hr;
}

HRESULT CcfxOrbStorage::RemoveObjectByClass(cfxID classID, cfxID object) {
  CcfxOrbLock lock;
  CcfxOrbObject* found = nullptr;
  HRESULT hr = InternalGetObject(object, classID, &found);
  if (FAILED(hr)) return hr;
  hr = static_cast<IcfxFastStorage*>(this)->RemoveObject(found);
  found->Release();
  return hr;
}

HRESULT CcfxOrbStorage::PurgeRemovedObjects() {
  CcfxOrbLock lock;
  HRESULT hr = S_OK;
  for (CcfxOrbObject* object : removedObjects) {
    COrbPersistBase* record = object->GetRecord();
    ForgetObjectID(record->getID());
    hr = RemoveRecord(record, TemporaryFlag::kClear);
    if (FAILED(hr)) break;
  }
  for (CcfxOrbObject* object : removedObjects) object->Release();
  removedObjects.clear();
  committedRemovals.clear();
  if (FAILED(hr)) return hr;
  return CommitDatabase();
}

HRESULT CcfxOrbStorage::RecursivelyRemoveObject(COrbPersistBase* record, VisitedSet& visited) {
  CcfxOrbLock lock;
  Record hold(record);
  const int32_t id = record->getID();
  if (visited.count(id) != 0) return S_OK;
  try {
    visited.insert(id);
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRecursive);
  }
  COrbRecordMember* members = record->getMembers();
  for (uint32_t position = 0; members != nullptr; ++position) {
    uint32_t index = position;
    const uint32_t tag = members->getEmbeddedTag(index);
    if (tag == kOrbSystemTag) break;
    try {
      if (record->getTagType(tag) == kOrbIDSwizzlerType) {
        COrbIDSwizzler reference;
        if (!record->getValue(tag, kOrbIDSwizzlerType, &reference)) continue;
        COrbPersistBase* target = cfxOrbGetSwizzledObject(reference);
        if (target != nullptr) RecursivelyRemoveObject(target, visited);
      } else if (((tag >> 13) & 7u) == 6 && record->getTagType(tag) == kOrbBlobType) {
        EOrbBlob* blob = nullptr;
        if (!record->getValue(tag, kOrbBlobType, &blob) || blob == nullptr || blob->getLength() < 4) continue;
        const uint32_t count = static_cast<uint32_t>(blob->getLength()) / 4;
        if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRecursive);
        std::unique_ptr<int32_t[]> ids(new (std::nothrow) int32_t[count]);
        if (!ids) return cfxOutOfMemory(kSigRecursive);
        if (!blob->getBlobChunk(0, static_cast<int32_t>(count * 4), ids.get())) continue;
        for (uint32_t i = 0; i < count; ++i) {
          int32_t targetID = ids[i];
          Record target;
          if (SUCCEEDED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &targetID, target)))
            RecursivelyRemoveObject(target, visited);
        }
      }
    } catch (int32_t) {
      // A reference that leads nowhere is skipped.
    }
  }
  const HRESULT hr = RemoveRecord(record);
  if (SUCCEEDED(hr)) ForgetObjectID(id);
  return hr;
}
