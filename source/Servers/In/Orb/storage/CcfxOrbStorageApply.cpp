// The storage as the target of change lists, and the hand-over of its pending list.
//
// One application runs from BeginApplyChanges to EndApplyChanges as one database
// transaction: committed when every change succeeded, rolled back otherwise. The
// database mutex is held for the whole of it (taken again by Begin and let go by
// End), so that a thread recording a change, which takes the database mutex before
// the pending list's lock, can never meet the application in the other order.
//
// Objects made or touched during an application are kept in `batchReferences`, so
// that later changes of the same batch find records that are not committed yet.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

constexpr char kSigCommitChanges[] = "virtual HRESULT CcfxOrbStorage::CommitChanges(IcfxChangeList*, IcfxChangeList**)";
constexpr char kSigAdd[] = "virtual HRESULT CcfxOrbStorage::DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject**)";
constexpr char kSigAddChild[] =
    "virtual HRESULT CcfxOrbStorage::DoAddChildObjectChange(cfxID, cfxID, ULONG, const cfxChildPathEntry*, "
    "IcfxObject**)";
constexpr char kSigRemove[] = "virtual HRESULT CcfxOrbStorage::DoRemoveObjectChange(cfxID, cfxID, IcfxObject**)";
constexpr char kSigModify[] =
    "virtual HRESULT CcfxOrbStorage::DoModifyObjectChange(cfxID, cfxID, u32, const cfxAttributeID*, const "
    "cfxValue*, cfxValue*, u32*, IcfxObject**)";
constexpr char kSigOptimize[] =
    "HRESULT CcfxOrbStorage::OptimizeSetRefArrays(CcfxOrbObject*, cfxAttributeID, cfxValue*, const cfxValue*, u32, "
    "i32*, i32*)";

// The interface every object of this storage hands out first.
IcfxObject* AsObject(CcfxOrbObject* object) { return static_cast<IcfxObjectWithOrbID*>(object); }

cfxID GuidOf(IcfxObject* object) {
  cfxID guid{};
  object->GetID(&guid);
  return guid;
}

}  // namespace

// ---- The batch's objects

void CcfxOrbStorage::ReserveBatch(CcfxChangeList* list) {
  if (list == nullptr || FAILED(list->Lock(1))) return;
  const size_t objects = list->Adds().size() + list->AddChildren().size() + list->Modifies().size();
  list->Lock(0);
  try {
    batchReferences.reserve(objects);
    batchHolds.reserve(objects);
  } catch (const std::bad_alloc&) {
  }
}

void CcfxOrbStorage::AddBatchReference(const cfxID& guid, uint32_t attribute, IcfxObject* object) {
  const auto at = batchReferences.try_emplace({guid, attribute}).first;
  try {
    AddBatchReference(at->second, object);
  } catch (const std::bad_alloc&) {
    if (at->second.empty()) batchReferences.erase(at);
    throw;
  }
}

void CcfxOrbStorage::AddBatchReference(BatchObjects& entry, IcfxObject* object) {
  int32_t& holds = batchHolds[object];
  // Counted only once kept: a failure to keep it leaves no reference behind.
  entry.push_back(object);
  object->AddRef();
  ++holds;
}

void CcfxOrbStorage::ReleaseBatchReferences() {
  BatchReferences taken;
  taken.swap(batchReferences);
  batchHolds.clear();
  for (auto& [key, objects] : taken)
    for (size_t i = 0; i < objects.size(); ++i) objects[i]->Release();
}

void CcfxOrbStorage::AfterRollback() {
  ReloadOutboundObjects();
  ReloadCachedClasses();
  // A class whose class object the rollback took back has no wrapper any more: the
  // next lookup makes one class object again, not a second beside a stale wrapper.
  for (auto it = classCache.begin(); it != classCache.end();) {
    const COrbPersistBase* record = it->second->GetRecord();
    Record found;
    try {
      COrbPersistBase::FindByID(found, database, record->getClassID(), record->getID(), false, 0);
    } catch (int32_t) {
      found.clear();
    }
    if (found.isSet()) {
      ++it;
      continue;
    }
    it->second->Release();
    it = classCache.erase(it);
    ++classCacheDrops;
  }
  // A removal made since the last commit is gone with the rollback; only those an
  // applied list committed are still pending for the purge. A record added since
  // then is gone too and keeps its mark in memory: its ID may be given again.
  for (size_t i = removedObjects.size(); i-- > 0;) {
    CcfxOrbObject* object = removedObjects[i];
    const COrbPersistBase* record = object->GetRecord();
    Record found;
    try {
      if (record->isTemporary())
        COrbPersistBase::FindByID(found, database, record->getClassID(), record->getID(), false, 0);
    } catch (int32_t) {
      found.clear();
    }
    if (found.isSet()) continue;
    committedRemovals.erase(record->getID());
    removedObjects.erase(removedObjects.begin() + static_cast<std::ptrdiff_t>(i));
    object->Release();
  }
  // The changes recorded since then are gone from the file as well.
  if (pendingChanges != nullptr) pendingChanges->Clear();
  // IDs given out since the last commit may belong to no record now, and class
  // objects made since then are gone with the rollback.
  idToGuid.clear();
  guidToId.clear();
  guidIndex.Reset();
  ensuredQueries.clear();
}

// ---- The commit protocol

HRESULT CcfxOrbStorage::CommitChanges(IcfxChangeList* list, IcfxChangeList** out) {
  CcfxOrbLock lock;
  if (list != nullptr) {
    const HRESULT reloaded = ReloadIfRefused();
    if (FAILED(reloaded)) return reloaded;
    applyingList = dynamic_cast<CcfxChangeList*>(list);
    ReserveBatch(applyingList);
    const HRESULT hr = list->ApplyChanges(static_cast<IcfxChangeTarget*>(this));
    applyingList = nullptr;
    if (FAILED(hr)) {
      idToGuid.clear();
      guidToId.clear();
    }
    return hr;
  }
  if (out == nullptr) return E_FAIL;
  HRESULT hr = S_OK;
  const bool changed = pendingChanges != nullptr && pendingChanges->HasChanges() == S_OK;
  if (changed) {
    hr = CommitDatabase();
    if (FAILED(hr)) return hr;
  }
  // The new list is made before the old one goes, so the storage is never left
  // without a list to record into.
  CcfxChangeList* next = CFX_TEST_POINT_NT() ? nullptr : NewPendingList();
  if (next == nullptr) return cfxOutOfMemory(kSigCommitChanges);
  next->AddRef();
  // An empty list holds no object to count: kept, every take after an expert
  // that changed nothing would leave one more list to the transaction's end.
  if (transactionHeld && changed) KeepHeldList(pendingChanges);
  *out = pendingChanges;
  pendingChanges = next;
  return hr;
}

// ---- One application

HRESULT CcfxOrbStorage::BeginApplyChanges() {
  cfxOrbDatabaseMutex().lock();
  if (pendingChanges != nullptr) {
    pendingChanges->Lock(1);
    pendingChanges->EnableRecording(0);
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::EndApplyChanges(HRESULT outcome) {
  HRESULT hr = outcome;
  {
    CcfxOrbLock lock;
    if (FAILED(outcome)) {
      try {
        database->revert(true, nullptr);
      } catch (...) {
        LogMessage("Fatal error: Caught DB exception revert", 1);
      }
      AfterRollback();
    } else {
      hr = CommitDatabase();
    }
    if (pendingChanges != nullptr) {
      pendingChanges->EnableRecording(1);
      pendingChanges->Lock(0);
    }
    ReleaseBatchReferences();
  }
  cfxOrbDatabaseMutex().unlock();
  return hr;
}

// ---- The change operations

void CcfxOrbStorage::CoverEngineIDs() {
  // An add now and then gives IDs to the engine's own index nodes as well; one
  // probe by ID each is far cheaper than the walk over every configured class that
  // the next lookup would make to learn that none of them is a configured record.
  constexpr int32_t kProbed = 4;
  const int32_t next = database->getNextID();
  const int32_t first = guidIndex.CoveredBelow();
  if (next - first > kProbed) return;
  try {
    for (int32_t id = first; id < next; ++id) {
      Record found;
      COrbPersistBase::FindByID(found, database, kConfiguredClassID, id, true, -1);
      if (found.isSet()) return;
    }
  } catch (int32_t) {
    return;  // a probe that failed proves nothing: the walk decides
  }
  guidIndex.SetCoveredBelow(next);
}

bool CcfxOrbStorage::IdentityTaken(const cfxID& identity) {
  if (batchReferences.find({identity, 0}) != batchReferences.end()) return true;
  // A miss of the GUID index brought up to date is never stale: no record has
  // the identity, so a new object's ID costs one probe, not the ID cache's too.
  int32_t id = 0;
  if (UpdateGuidIndex() && !guidIndex.Find(identity, &id)) return false;
  // A record pending removal keeps its identity until the purge.
  Record existing;
  return SUCCEEDED(FindObjectRecordNoTemporaryChecking(identity, existing));
}

HRESULT CcfxOrbStorage::DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  // One identity, one object: a list may not add an object that exists.
  if (IdentityTaken(object)) return CFX_E_INVALIDOBJECT;
  CcfxOrbClassMap::ClassData* data = nullptr;
  HRESULT hr = classMap.FindClassData(classID, true, &data);
  if (FAILED(hr)) return hr;
  Record record;
  hr = NewRecord(data->orbClassID, kSigAdd, record);
  if (FAILED(hr)) return hr;
  EOrbGuid identifier;
  std::memcpy(identifier.fBytes, &object, sizeof identifier.fBytes);
  record->setValue(kIdentifierTag, kOrbGuidType, &identifier);
  record->setFlags(static_cast<uint16_t>(record->getFlags() & ~(kClassObjectFlag | kHiddenFlag)));
  // A record added here and not wanted later goes with the rollback of the batch.
  try {
    database->addObject(record, true, nullptr);
  } catch (int32_t) {
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception addObject", 1);
    return E_FAIL;
  }
  // The GUID index learns the newest record at once, so that the next add's identity
  // lookup has nothing to read in.
  if (guidIndex.Database() == database.getObject() && guidIndex.CoveredBelow() == record->getID()) {
    try {
      guidIndex.Add(object, record->getID());
      guidIndex.SetCoveredBelow(record->getID() + 1);
      CoverEngineIDs();
    } catch (const std::bad_alloc&) {
      // The next lookup reads the records in instead.
    }
  }
  if (data->dictionaryClass != nullptr && data->dictionaryClass->InitializeInstance != nullptr) {
    const int32_t code = data->dictionaryClass->InitializeInstance(static_cast<COrbPersist*>(record.getObject()), 0,
                                                                   flag ? 0 : -1, nullptr);
    if (code != 0) return FAILED(code) ? code : E_FAIL;
  }
  CcfxOrbObject* made = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxOrbObject(this, record);
  if (made == nullptr) return cfxOutOfMemory(kSigAdd);
  try {
    AddBatchReference(object, 0, AsObject(made));
    CacheObjectID(record->getID(), object);
  } catch (const std::bad_alloc&) {
    made->Release();
    return cfxOutOfMemory(kSigAdd);
  }
  *out = AsObject(made);
  NoteListed(made);
  return S_OK;
}

HRESULT CcfxOrbStorage::StepChildPath(IcfxObject* current, const cfxChildPathEntry& entry, IcfxObject** next) {
  *next = nullptr;
  const cfxID guid = GuidOf(current);
  const auto known = batchReferences.find({guid, entry.attributeID});
  if (known != batchReferences.end()) {
    const BatchObjects& objects = known->second;
    const size_t index = entry.index < 0 ? 0 : static_cast<size_t>(entry.index);
    if (index >= objects.size()) return CFX_E_NOOBJECT;
    *next = objects[index];
    (*next)->AddRef();
    return S_OK;
  }
  if (entry.index < 0) {
    IcfxObject* found = nullptr;
    if (FAILED(current->GetReference(entry.attributeID, &found)) || found == nullptr) return CFX_E_NOOBJECT;
    if (batchReferences.find({GuidOf(found), 0}) == batchReferences.end()) AddBatchReference(GuidOf(found), 0, found);
    AddBatchReference(guid, entry.attributeID, found);
    *next = found;
    return S_OK;
  }
  uint32_t count = 0;
  if (FAILED(current->GetReferenceArray(entry.attributeID, 0, nullptr, &count))) return CFX_E_NOOBJECT;
  if (count == 0) return CFX_E_NOOBJECT;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigAddChild);
  std::unique_ptr<IcfxObject*[]> objects(new (std::nothrow) IcfxObject*[count]());
  if (!objects) return cfxOutOfMemory(kSigAddChild);
  uint32_t read = 0;
  const HRESULT hr = current->GetReferenceArray(entry.attributeID, count, objects.get(), &read);
  struct Drop {
    IcfxObject** objects;
    uint32_t count;
    ~Drop() {
      for (uint32_t i = 0; i < count; ++i)
        if (objects[i] != nullptr) objects[i]->Release();
    }
  } drop{objects.get(), read};
  if (FAILED(hr) || static_cast<uint32_t>(entry.index) >= read) return CFX_E_NOOBJECT;
  for (uint32_t i = 0; i < read; ++i) {
    if (objects[i] == nullptr) continue;
    const cfxID element = GuidOf(objects[i]);
    if (batchReferences.find({element, 0}) == batchReferences.end()) AddBatchReference(element, 0, objects[i]);
    AddBatchReference(guid, entry.attributeID, objects[i]);
  }
  *next = objects[static_cast<uint32_t>(entry.index)];
  if (*next == nullptr) return CFX_E_NOOBJECT;
  (*next)->AddRef();
  return S_OK;
}

// The path comes from a client: an index outside the array, an empty array or a
// missing reference ends the walk with CFX_E_NOOBJECT and no object.
HRESULT CcfxOrbStorage::DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count,
                                               const cfxChildPathEntry* path, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (count > 0 && path == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  IcfxObject* current = nullptr;
  try {
    const auto known = batchReferences.find({parent, 0});
    if (known != batchReferences.end() && !known->second.empty()) {
      current = known->second.front();
      current->AddRef();
    } else {
      Record record;
      const HRESULT hr = FindObjectRecordByGuid(parent, record);
      if (FAILED(hr)) return hr;
      CcfxOrbObject* made = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxOrbObject(this, record);
      if (made == nullptr) return cfxOutOfMemory(kSigAddChild);
      current = AsObject(made);
      AddBatchReference(parent, 0, current);
    }
    for (uint32_t i = 0; i < count; ++i) {
      IcfxObject* next = nullptr;
      const HRESULT hr = StepChildPath(current, path[i], &next);
      current->Release();
      current = next;
      if (FAILED(hr)) return hr;
    }
    const cfxID reached = GuidOf(current);
    const bool taken = std::memcmp(&child, &reached, sizeof child) != 0 && IdentityTaken(child);
    const HRESULT hr = taken ? CFX_E_INVALIDOBJECT : current->SetGuid(kIdentifierTag, child);
    AddBatchReference(child, 0, current);
    *out = current;
    return hr;
  } catch (const std::bad_alloc&) {
    if (current != nullptr) current->Release();
    return cfxOutOfMemory(kSigAddChild);
  }
}

HRESULT CcfxOrbStorage::UndoAddObjectChange(IcfxObject* object, BOOL recursive) {
  CcfxOrbLock lock;
  CcfxOrbObject* own = nullptr;
  const HRESULT unwrapped = UnwrapObject(object, &own);
  if (FAILED(unwrapped)) return unwrapped;
  COrbPersistBase* record = own->GetRecord();
  HRESULT hr = S_OK;
  if (recursive) {
    VisitedSet visited;
    RecursivelyRemoveObject(record, visited);
  } else {
    hr = RemoveRecord(record);
  }
  if (SUCCEEDED(hr)) ForgetObjectID(record->getID());
  own->Release();
  return hr;
}

HRESULT CcfxOrbStorage::DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  if (FAILED(FindObjectRecordByClass(object, classID, record))) return CFX_E_NOOBJECT;
  try {
    record->setTemporary(true);
  } catch (int32_t) {
    return CFX_E_DISKFULL;
  }
  CcfxOrbObject* made = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxOrbObject(this, record);
  if (made != nullptr) {
    made->AddRef();
    try {
      CFX_TEST_POINT();
      removedObjects.push_back(made);
      *out = AsObject(made);
      return S_OK;
    } catch (const std::bad_alloc&) {
      made->Release();
      made->Release();
    }
  }
  try {
    record->setTemporary(false);
  } catch (int32_t) {
  }
  return cfxOutOfMemory(kSigRemove);
}

HRESULT CcfxOrbStorage::DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                                             const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                                             IcfxObject** out) {
  if (out == nullptr || (count > 0 && (ids == nullptr || newValues == nullptr || oldValues == nullptr)))
    return E_POINTER;
  // An object the caller left in out is released on every path, not only when the
  // lookup fails: each path below writes out.
  if (*out != nullptr) (*out)->Release();
  *out = nullptr;
  CcfxOrbLock lock;
  CcfxOrbObject* target = nullptr;
  // One probe of the batch finds the object or makes its entry; an entry left
  // without an object is taken out again on every failure below.
  BatchReferences::iterator known;
  try {
    known = batchReferences.try_emplace({object, 0}).first;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigModify);
  }
  if (!known->second.empty()) {
    *out = known->second.front();
    (*out)->AddRef();
    void* found = nullptr;
    if (SUCCEEDED((*out)->QueryInterface(IID_CcfxOrbObject, &found)))
      target = static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(found));
  } else {
    Record record;
    const HRESULT hr = FindObjectRecordByClass(object, classID, record);
    if (FAILED(hr)) {
      batchReferences.erase(known);
      for (uint32_t i = 0; i < count; ++i) std::memset(&oldValues[i], 0, sizeof oldValues[i]);
      if (failedIndex != nullptr) *failedIndex = 0;
      return hr;
    }
    CcfxOrbObject* made = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxOrbObject(this, record);
    if (made == nullptr) {
      batchReferences.erase(known);
      return cfxOutOfMemory(kSigModify);
    }
    try {
      AddBatchReference(known->second, AsObject(made));
    } catch (const std::bad_alloc&) {
      batchReferences.erase(known);
      made->Release();
      return cfxOutOfMemory(kSigModify);
    }
    *out = AsObject(made);
    made->AddRef();
    target = made;
  }

  HRESULT hr = S_OK;
  uint32_t i = 0;
  // An Identifier may change only to one no other object has.
  for (uint32_t j = 0; j < count; ++j) {
    if (ids[j] != kIdentifierTag || newValues[j].type != cfxGuidType || newValues[j].payload.guid == nullptr ||
        std::memcmp(newValues[j].payload.guid, &object, sizeof object) == 0 || !IdentityTaken(*newValues[j].payload.guid))
      continue;
    for (uint32_t k = 0; k < count; ++k) std::memset(&oldValues[k], 0, sizeof oldValues[k]);
    if (failedIndex != nullptr) *failedIndex = j;
    if (target != nullptr) target->Release();
    (*out)->Release();
    *out = nullptr;
    return CFX_E_INVALIDOBJECT;
  }
  for (; i < count && SUCCEEDED(hr); ++i) {
    oldValues[i].type = newValues[i].type;
    if (newValues[i].type == cfxReferenceArrayType && target != nullptr) {
      hr = OptimizeSetRefArrays(target, ids[i], &oldValues[i], &newValues[i], 0, nullptr, nullptr);
      if (hr != 1) continue;
    }
    hr = cfxGetValue(*out, ids[i], &oldValues[i]);
    if (FAILED(hr)) {
      if (newValues[i].type != cfxReferenceType) continue;
      if (FAILED(cfxSetValue(*out, ids[i], &newValues[i]))) LogMessage("failed to modify object with set", 1);
      hr = S_OK;
      continue;
    }
    hr = cfxSetValue(*out, ids[i], &newValues[i]);
  }
  if (target != nullptr) target->Release();
  if (SUCCEEDED(hr)) return hr;

  const uint32_t failed = i - 1;
  if (failedIndex != nullptr) *failedIndex = failed;
  for (uint32_t j = failed; j-- > 0;) {
    cfxSetValue(*out, ids[j], &oldValues[j]);
    cfxClearValue(&oldValues[j]);
  }
  (*out)->Release();
  *out = nullptr;
  return hr;
}

// ---- Reference arrays by database ID

HRESULT CcfxOrbStorage::OptimizeSetRefArrays(CcfxOrbObject* object, cfxAttributeID id, cfxValue* oldValue,
                                             const cfxValue* newValue, uint32_t count, int32_t* ids,
                                             int32_t* secondIds) {
  if (object == nullptr || oldValue == nullptr) return 1;
  CcfxOrbLock lock;
  const cfxAttributeID internal = cfxAttributeIDExternalToInternal(id);
  uint32_t stored = 0;
  if (FAILED(object->GetArrayCount(id, &stored))) return 1;
  const uint32_t wanted = newValue != nullptr ? newValue->payload.referenceArray.count : count;
  if (stored == 0 || wanted == 0) return 1;
  if (newValue != nullptr && newValue->payload.referenceArray.items == nullptr) return 1;

  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigOptimize);
  std::unique_ptr<int32_t[]> storedIds(new (std::nothrow) int32_t[stored]);
  if (!storedIds) return cfxOutOfMemory(kSigOptimize);
  int32_t* buffer = storedIds.get();
  uint32_t read = 0;
  if (FAILED(object->GetIDArray(id, stored, &buffer, &read)) || read != stored) return 1;

  std::unique_ptr<int32_t[]> newIds;
  const int32_t* writeIds = ids;
  if (newValue != nullptr) {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigOptimize);
    newIds.reset(new (std::nothrow) int32_t[wanted]);
    if (!newIds) return cfxOutOfMemory(kSigOptimize);
    for (uint32_t k = 0; k < wanted; ++k) {
      // The lookup goes through the ID cache itself and refuses a pending removal
      // whether the ID was cached or not.
      Record record;
      if (FAILED(FindObjectRecordByGuid(newValue->payload.referenceArray.items[k].id, record))) return 1;
      newIds[k] = record->getID();
    }
    writeIds = newIds.get();
  } else if (ids == nullptr) {
    return 1;
  }

  auto* previous = static_cast<cfxReference*>(cfxAlloc(static_cast<int32_t>(stored * sizeof(cfxReference))));
  if (previous == nullptr) return cfxOutOfMemory(kSigOptimize);
  std::memset(previous, 0, stored * sizeof(cfxReference));
  for (uint32_t k = 0; k < stored; ++k) {
    const auto cached = idToGuid.find(storedIds[k]);
    if (cached != idToGuid.end()) {
      previous[k].id = cached->second;
      continue;
    }
    Record record;
    EOrbGuid identifier;
    if (FAILED(FindObjectRecord(storedIds[k], record)) ||
        !record->getValue(kIdentifierTag, kOrbGuidType, &identifier)) {
      cfxFree(previous);
      return 1;
    }
    std::memcpy(&previous[k].id, identifier.fBytes, sizeof previous[k].id);
  }
  const HRESULT hr = object->SetIDReferenceArray(internal, wanted, writeIds, secondIds, stored, previous);
  if (hr != S_OK) {
    cfxFree(previous);
    return 1;
  }
  oldValue->type = cfxReferenceArrayType;
  oldValue->payload.referenceArray.count = stored;
  oldValue->payload.referenceArray.items = previous;
  return S_OK;
}
