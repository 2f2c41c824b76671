// The data downgrade: objects of dictionaries older than the file's are read with
// the previous libraries into a spill file, removed, and written back under the
// registered classes.
//
// Memory stays bounded whatever the configuration's size: one object is in memory
// at a time, records are committed in batches the object cache holds, and nothing
// follows a reference chain. The write-back takes two passes over the spill: every
// object with its other attributes first, then every object's references, whose
// targets all exist by then.
//
// Any failure fails the downgrade, and the open with it: the open runs a downgrade
// only inside its initialisation window, over a copy taken just before, so the next
// open restores that copy and tries again.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbCacheGrace.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Servers/In/Orb/storage/cfxDurableFiles.h"
#include "source/Servers/In/Orb/storage/cfxRecordWalk.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr int32_t kDowngradeCacheFloor = 1024 * 1024;
constexpr char kSigPerform[] = "HRESULT CcfxOrbStorage::PerformDataDowngrade(const cfxStartupOptions*)";
constexpr char kSigSaveToMemory[] =
    "HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory(const cfxStartupOptions*, u32)";
constexpr char kSigCopyToMemory[] = "HRESULT CcfxOrbStorage::CopyDowngradedObjectFromDiskToMemory(IcfxObject*, cfxID, i32)";
constexpr char kSigSaveToDisk[] =
    "HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk(const cfxStartupOptions*, u32)";

constexpr uint32_t kReferenceType = 5;
constexpr uint32_t kReferenceArrayType = 12;
// Commit flag: observers are not told.
constexpr uint32_t kCommitQuietly = 8;
// A batch of written records may take this share of the usable object cache, each
// reckoned (with its index entries) at this many bytes; never fewer than the
// minimum, so that a tiny cache still moves.
constexpr int32_t kBatchShare = 4;
constexpr int32_t kBytesPerRecord = 1024;
constexpr uint32_t kMinimumBatch = 16;

// The members of the class the object database now registers under the ID, in
// chain order; null when it registers none.
COrbMember* FirstMember(int32_t classID) {
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  COrbRecordMember* record = meta != nullptr ? meta->getMembers() : nullptr;
  return record != nullptr ? record->getEmbeddedMembers() : nullptr;
}

// A member a data dictionary declared and whose value travels with the object.
bool CarriesValue(const COrbMember* member, cfxAttributeID* external) {
  if (member->getEngineMarker() == 1) return false;
  *external = cfxAttributeIDInternalToExternal(member->getTag());
  return CcfxOrbStorage::IsCopiedAttribute(*external);
}

// A reference read from the file may carry the object it was read through; that
// object is removed before the value is written back, so only the GUID is kept.
void ForgetReferencedObjects(cfxValue& value) {
  if (value.type == static_cast<cfxAttributeType>(kReferenceType) && value.payload.reference != nullptr)
    value.payload.reference->object = nullptr;
  if (value.type == static_cast<cfxAttributeType>(kReferenceArrayType) &&
      value.payload.referenceArray.count != kCfxTemporaryCount && value.payload.referenceArray.items != nullptr)
    for (uint32_t i = 0; i < value.payload.referenceArray.count; ++i) value.payload.referenceArray.items[i].object = nullptr;
}

uint32_t ValueTypeOf(const COrbMember* member) {
  return cfxOrbMemberTypeToValueType(member->getType(), member->getTag());
}

bool IsReference(uint32_t valueType) { return valueType == kReferenceType || valueType == kReferenceArrayType; }

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether the registered dictionaries still have the object's class: the same GUID
// under the same class ID.
bool ClassKept(const zk::qal::Vector<CcfxOrbClassMap::ClassData*>& classes, const CcfxDowngradeObject& object) {
  for (const CcfxOrbClassMap::ClassData* data : classes)
    if (SameGuid(data->classGuid, object.classGuid) && data->orbClassID == object.classID) return true;
  return false;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

}  // namespace

// ---- The whole downgrade

HRESULT CcfxOrbStorage::PerformDataDowngrade(const cfxStartupOptions* options) {
  if (options == nullptr || options->storageName == nullptr) return E_POINTER;
  // Below this the engine's own removals and commits cannot make room for a batch,
  // and a downgrade that cannot finish leaves the store unopenable.
  const CcfxOrbCacheGrace room(CcfxOrbCacheGrace::Floor{kDowngradeCacheFloor});
  HRESULT hr = S_OK;
  try {
    hr = classMap.LoadPreviousDictionaries(false);
    classMap.SortMetaClasses();
    if (SUCCEEDED(hr)) {
      uint32_t version = 0;
      if (FAILED(ReadConfigFileVersion(zk::qal::String(options->storageName), &version))) version = 0;
      char text[80];
      std::snprintf(text, sizeof text, "cfxinGetStorageVersion returned %" PRIu32, version);
      LogMessage(text, 2);
      hr = SaveDowngradedObjectsFromDiskToMemory(options, version);
      UnloadDowngradeClasses();
      if (SUCCEEDED(hr)) {
        cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_Unloaded");
        hr = classMap.LoadDictionaries(true);
        classMap.SortMetaClasses();
      }
      if (SUCCEEDED(hr)) hr = SaveDowngradedObjectsFromMemoryToDisk(options, version);
    }
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigPerform);
  }
  // Whatever happened, no class of either set of libraries stays registered: the
  // open goes on to load the registered ones.
  UnloadDowngradeClasses();
  downgradeSpill.reset();
  return hr;
}

void CcfxOrbStorage::UnloadDowngradeClasses() {
  CcfxOrbClassMap::ClassIdMap classes;
  classMap.GetClassesByID(classes);
  for (const auto& entry : classes) UnregisterMetaClass(entry.first);
  classMap.UnloadLibraries();
  idToGuid.clear();
  guidToId.clear();
  classMap.ClearClassMaps();
}

HRESULT CcfxOrbStorage::OpenDowngradeDatabase(const cfxStartupOptions* options, uint32_t version,
                                              const char* operation) {
  const std::string name = Narrow(options->storageName);
  int32_t code = 0;
  if (name.size() > kMaxFileName) {
    code = -1;
  } else {
    SetDefaultUserFormat(version);
    COrbDatabaseBase::GetDBByType(database, kOrbDBTypeFile, 0, 0);
    database->setUserFormat(version);
    database->setJournalling(false);
    code = database->open(COrbString(name.c_str()), kOrbPermReadWrite, true);
  }
  if (code == 0) return S_OK;
  char text[200];
  std::snprintf(text, sizeof text, "failed to open storage in CcfxOrbStorage::%s, error 0x%08" PRIX32, operation,
                static_cast<uint32_t>(code));
  LogMessage(text, 1);
  database.clear();
  return CFX_E_DATABASE;
}

// Drops every class wrapper: the classes they stand for are about to change.
void CcfxOrbStorage::ReleaseClassCache() {
  for (auto& entry : classCache) entry.second->Release();
  classCache.clear();
  ++classCacheDrops;
}

HRESULT CcfxOrbStorage::CommitDowngradeBatch() {
  const int32_t usable = COrbRecyclable::GetCacheSize() - COrbRecyclable::GetReserveSize();
  const uint32_t batch = std::max(kMinimumBatch, static_cast<uint32_t>(std::max(usable, 0) / kBatchShare / kBytesPerRecord));
  if (++opsSinceCommit < batch) return S_OK;
  // The downgrade's own records are nobody's changes to report, and the ID caches
  // would otherwise grow with every object it looks up.
  if (pendingChanges != nullptr) pendingChanges->Clear();
  idToGuid.clear();
  guidToId.clear();
  return CommitDatabase();
}

// ---- Reading the objects with the previous libraries

HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory(const cfxStartupOptions* options, uint32_t version) {
  HRESULT hr = S_OK;
  downgradeSpill.reset();
  try {
    hr = OpenDowngradeDatabase(options, version, "SaveDowngradedObjectsFromDiskToMemory");
    if (FAILED(hr)) return hr;
    HackMesrigSimulatedDevices();

    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    downgradeSpill = std::make_unique<CcfxDowngradeSpill>();
    hr = downgradeSpill->Create(cfxParentDirectory(Narrow(options->storageName)));
    zk::qal::Vector<CcfxOrbClassMap::ClassData*> classes;
    classMap.GetDowngradeClasses(classes);
    for (CcfxOrbClassMap::ClassData* data : classes)
      if (SUCCEEDED(hr)) hr = ReadDowngradedClass(*data);
    if (SUCCEEDED(hr)) hr = downgradeSpill->Finish();
    // Nothing is removed unless every object is in the spill: until the removal the
    // file still holds them all.
    if (SUCCEEDED(hr)) {
      cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_ObjectsRead");
      hr = RemoveDowngradedObjects(classes);
    }
    if (SUCCEEDED(hr)) hr = Commit(kCommitQuietly, nullptr);
    if (SUCCEEDED(hr)) cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted");
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigSaveToMemory);
  } catch (...) {
    LogMessage("failed to open storage in CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory, unknown exception",
               1);
    hr = CFX_E_DATABASE;
  }
  if (FAILED(hr)) {
    downgradeSpill.reset();
    // What was not committed is taken back before the file closes.
    if (database && database->isOpen()) Revert();
  }
  CloseDatabase();
  ReleaseClassCache();
  database.clear();
  return hr;
}

// Copies every object of exactly the class into the spill; the class object goes
// with its class later.
HRESULT CcfxOrbStorage::ReadDowngradedClass(const CcfxOrbClassMap::ClassData& data) {
  HRESULT hr = S_OK;
  cfxForEachRecord(database, data.orbClassID, false, [&](COrbPersistBase* record) {
    if ((record->getFlags() & kClassObjectFlag) != 0) return true;
    CcfxOrbObject* object = nullptr;
    hr = WrapRecord(record, kSigSaveToMemory, &object);
    if (SUCCEEDED(hr)) {
      hr = CopyDowngradedObjectFromDiskToMemory(object, data.classGuid, data.orbClassID);
      object->Release();
    }
    return SUCCEEDED(hr);
  });
  return hr;
}

HRESULT CcfxOrbStorage::CopyDowngradedObjectFromDiskToMemory(IcfxObject* object, const cfxID& classGuid,
                                                             int32_t classID) {
  if (!downgradeSpill) return E_UNEXPECTED;
  cfxID guid{};
  HRESULT hr = object->GetID(&guid);
  if (FAILED(hr)) return hr;
  CcfxOrbObject* own = nullptr;
  hr = UnwrapObject(object, &own);
  if (FAILED(hr)) return hr;
  int32_t databaseID = 0;
  hr = own->GetOrbID(&databaseID);
  own->Release();
  if (FAILED(hr)) return hr;

  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCopyToMemory);
  CcfxDowngradeObject entry{guid, classGuid, classID, databaseID, {}};
  for (COrbMember* member = FirstMember(classID); member != nullptr; member = member->getNext()) {
    cfxAttributeID external = 0;
    if (!CarriesValue(member, &external)) continue;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCopyToMemory);
    CcfxDowngradeObject::Attribute& attribute = entry.attributes[external];
    attribute.id = external;
    attribute.valueType = ValueTypeOf(member);
    // The read fills an empty payload of the type.
    attribute.value.Clear();
    attribute.value.type = static_cast<cfxAttributeType>(attribute.valueType);
    std::memset(static_cast<void*>(&attribute.value.payload), 0, sizeof attribute.value.payload);
    // A value that cannot be read would be written back as a default: the object
    // would change without anyone asking.
    hr = cfxGetValue(object, external, &attribute.value);
    if (FAILED(hr)) return hr;
    ForgetReferencedObjects(attribute.value);
  }
  hr = downgradeSpill->Append(entry);
  return hr == E_OUTOFMEMORY ? cfxOutOfMemory(kSigCopyToMemory) : hr;
}

HRESULT CcfxOrbStorage::RemoveDowngradedObjects(const zk::qal::Vector<CcfxOrbClassMap::ClassData*>& classes) {
  downgradeSpill->Rewind();
  CcfxDowngradeObject object;
  HRESULT hr = S_OK;
  while ((hr = downgradeSpill->Next(object)) == S_OK) {
    int32_t id = object.databaseID;
    Record record;
    if (SUCCEEDED(FindRecord(object.classID, false, kObjectIDTag, &id, record))) hr = RemoveRecord(record);
    if (SUCCEEDED(hr)) hr = CommitDowngradeBatch();
    if (FAILED(hr)) return hr;
  }
  if (FAILED(hr)) return hr;
  ObjectIDSet ids;
  for (CcfxOrbClassMap::ClassData* data : classes) {
    int32_t id = 0;
    if (FindObjectIDByGUID(data->orbClassID, data->classGuid, &id) == S_OK && id >= 1) ids.insert(id);
  }
  hr = RemoveChangedClassObjects(ids);
  if (FAILED(hr)) LogMessage("Failed to remove all downgraded classes from the database.", 1);
  return hr;
}

// ---- Writing the objects back under the registered classes

HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk(const cfxStartupOptions* options, uint32_t version) {
  if (!downgradeSpill) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  try {
    hr = OpenDowngradeDatabase(options, version, "SaveDowngradedObjectsFromMemoryToDisk");
    zk::qal::Vector<CcfxOrbClassMap::ClassData*> classes;
    classMap.GetDowngradeClasses(classes);
    // Every record made from here on is the downgrade's.
    const int32_t firstWritten = SUCCEEDED(hr) ? database->getNextID() : 0;
    // The old IDs of the objects whose class is gone.
    std::vector<int32_t> vanished;
    CcfxDowngradeObject object;

    // The objects, with every attribute but their references.
    downgradeSpill->Rewind();
    while (SUCCEEDED(hr) && (hr = downgradeSpill->Next(object)) == S_OK) {
      if (!ClassKept(classes, object)) {
        if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
        vanished.push_back(object.databaseID);
        continue;
      }
      CcfxOrbObject* created = nullptr;
      hr = CreateInstanceWithGUID(object.classGuid, object.id, object.databaseID, BOOL(0), &created);
      if (SUCCEEDED(hr)) {
        hr = CopyInMemoryAttributes(object, static_cast<IcfxObjectWithOrbID*>(created), false);
        created->Release();
      }
      if (SUCCEEDED(hr)) {
        cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_ObjectWritten");
        hr = CommitDowngradeBatch();
      }
    }
    std::sort(vanished.begin(), vanished.end());

    // Their references: every target is written by now.
    if (SUCCEEDED(hr)) {
      cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_ObjectsWritten");
      downgradeSpill->Rewind();
    }
    while (SUCCEEDED(hr) && (hr = downgradeSpill->Next(object)) == S_OK) {
      if (!ClassKept(classes, object) ||
          std::none_of(object.attributes.begin(), object.attributes.end(),
                       [](const auto& entry) { return IsReference(entry.second.valueType); }))
        continue;
      int32_t id = TranslateObjectID(object.databaseID);
      Record record;
      CcfxOrbObject* written = nullptr;
      hr = FindRecord(kConfiguredClassID, true, kObjectIDTag, &id, record);
      if (SUCCEEDED(hr)) hr = WrapRecord(record, kSigSaveToDisk, &written);
      if (SUCCEEDED(hr)) {
        hr = CopyInMemoryAttributes(object, static_cast<IcfxObjectWithOrbID*>(written), true);
        written->Release();
      }
      if (SUCCEEDED(hr)) hr = CommitDowngradeBatch();
    }
    if (hr == S_FALSE) hr = S_OK;
    if (SUCCEEDED(hr)) hr = RepointMovedReferences(firstWritten, vanished);
    if (pendingChanges != nullptr) pendingChanges->Clear();
    // A part written back is never committed: the next open restores the copy taken
    // before the downgrade instead.
    if (SUCCEEDED(hr)) hr = Commit(kCommitQuietly, nullptr);
    if (SUCCEEDED(hr)) cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_WrittenBack");
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigSaveToDisk);
  } catch (...) {
    LogMessage("failed to open storage in CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk, unknown exception",
               1);
    hr = CFX_E_DATABASE;
  }
  downgradeSpill.reset();
  CloseDatabase();
  ReleaseClassCache();
  database.clear();
  return hr;
}

HRESULT CcfxOrbStorage::RepointMovedReferences(int32_t firstWritten, const std::vector<int32_t>& vanished) {
  // Where an old ID leads now: its new ID, 0 for none, or itself when it did not move.
  const auto follow = [&](int32_t id) {
    if (std::binary_search(vanished.begin(), vanished.end(), id)) return 0;
    const auto moved = requestedIds.find(id);
    return moved != requestedIds.end() ? moved->second : id;
  };
  // Whether the record holds an ID that moved or vanished; with `change`, points
  // each such reference where its object is now.
  const auto repoint = [&](COrbPersistBase* record, bool change) {
    bool found = false;
    COrbRecordMember* members = record->getMembers();
    for (uint32_t position = 0; members != nullptr; ++position) {
      uint32_t index = position;
      const uint32_t tag = members->getEmbeddedTag(index);
      if (tag == kOrbSystemTag) break;
      if (record->getTagType(tag) == kOrbIDSwizzlerType) {
        const auto* reference = static_cast<const COrbIDSwizzler*>(record->getValuePtr(tag, kOrbIDSwizzlerType));
        if (reference == nullptr || reference->isLoaded() || reference->getID() == 0) continue;
        int32_t target = follow(reference->getID());
        if (target == reference->getID()) continue;
        found = true;
        if (!change) continue;
        Record now;
        if (target != 0 && FAILED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &target, now))) now.clear();
        record->orphan(tag, nullptr, false);
        if (now) record->adopt(tag, now);
      } else if (((tag >> 13) & 7u) == 6 && record->getTagType(tag) == kOrbBlobType) {
        EOrbBlob* blob = nullptr;
        if (!record->getValue(tag, kOrbBlobType, &blob) || blob == nullptr || blob->getLength() < 4) continue;
        std::vector<int32_t> ids(static_cast<size_t>(blob->getLength()) / 4);
        if (!blob->getBlobChunk(0, static_cast<int32_t>(ids.size() * 4), ids.data())) continue;
        std::vector<int32_t> kept;
        for (const int32_t id : ids)
          if (const int32_t target = follow(id); target != 0) kept.push_back(target);
        if (kept == ids) continue;
        found = true;
        if (!change) continue;
        EOrbBlob replaced;
        if (kept.empty())
          replaced.setBlob(nullptr, 0);
        else
          replaced.createBlob(kept.data(), static_cast<int32_t>(kept.size() * sizeof(int32_t)));
        EOrbBlob* slot = &replaced;
        record->setValue(tag, kOrbBlobType, &slot);
      }
    }
    return found;
  };

  // The walk only reads, one record at a time (the object cache need not hold them
  // all); the records it finds change after it, in batches.
  std::vector<int32_t> holders;
  cfxForEachRecord(database, kConfiguredClassID, true, [&](COrbPersistBase* record) {
    if (record->getID() < firstWritten && repoint(record, false)) holders.push_back(record->getID());
    return true;
  });
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigSaveToDisk);
  for (int32_t id : holders) {
    Record record;
    if (SUCCEEDED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &id, record)) && record) repoint(record, true);
    const HRESULT hr = CommitDowngradeBatch();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// The GUID a reference to `referenced` gets in the rewritten object: its own when
// the file holds the object, nil when it went with its class.
cfxID CcfxOrbStorage::ResolveDowngradeReference(const cfxID& referenced) {
  if (!IsNonNullGuid(referenced)) return kCfxNilID;
  Record record;
  return SUCCEEDED(FindObjectRecordNoTemporaryChecking(referenced, record)) ? referenced : kCfxNilID;
}

HRESULT CcfxOrbStorage::CopyInMemoryAttributes(CcfxDowngradeObject& object, IcfxObject* target, bool references) {
  for (COrbMember* member = FirstMember(object.classID); member != nullptr; member = member->getNext()) {
    cfxAttributeID external = 0;
    if (!CarriesValue(member, &external)) continue;
    const uint32_t type = ValueTypeOf(member);
    if (IsReference(type) != references) continue;
    const auto found = object.attributes.find(external);
    if (found == object.attributes.end() || found->second.valueType != type) continue;
    cfxValue& value = found->second.value;
    if (type == kReferenceType && value.payload.reference != nullptr) {
      value.payload.reference->id = ResolveDowngradeReference(value.payload.reference->id);
    } else if (type == kReferenceArrayType && value.payload.referenceArray.count != kCfxTemporaryCount &&
               value.payload.referenceArray.items != nullptr) {
      // An array holds no nil reference: the entry of a vanished object goes.
      cfxReference* items = value.payload.referenceArray.items;
      uint32_t kept = 0;
      for (uint32_t i = 0; i < value.payload.referenceArray.count; ++i) {
        items[i].id = ResolveDowngradeReference(items[i].id);
        if (IsNonNullGuid(items[i].id)) items[kept++] = items[i];
      }
      value.payload.referenceArray.count = kept;
      if (kept == 0) {
        cfxFree(items);
        value.payload.referenceArray.items = nullptr;
      }
    }
    const HRESULT hr = cfxSetValueNoTemporaryChecking(target, external, &value);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::CreateInstanceWithGUID(const cfxID& classGuid, const cfxID& guid, int32_t databaseID, BOOL,
                                               CcfxOrbObject** out) {
  if (out == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  const HRESULT hr = InternalCreateInstanceWithGUID(classGuid, &guid, &databaseID, false, out);
  if (FAILED(hr)) *out = nullptr;
  return hr;
}

// ---- The driver dictionary's simulated devices

HRESULT CcfxOrbStorage::HackMesrigSimulatedDevices() {
  bool boundary = false;
  if (FAILED(classMap.GetMesrigBoundaryDowngrade(&boundary)) || !boundary) return S_OK;
  LogMessage("Mesrig Downgrade 7.4+ to 7.3.1- detected, doing special simulated device hack", 0x20);
  constexpr cfxID kDeviceClass = {0xa37414e2, 0xe1de, 0x3c02, {0x8b, 0x46, 0xb5, 0xd4, 0xae, 0x81, 0xce, 0xf9}};
  constexpr cfxAttributeID kSimulatedTag = 0x58C00025;
  IcfxQuery* query = nullptr;
  if (FAILED(CreateObjectQuery(kDeviceClass, BOOL(1), cfxQueryOperator(0), &query))) return S_OK;
  IcfxEnumID* ids = nullptr;
  HRESULT hr = query->AddU32Term(kSimulatedTag, 1);
  if (SUCCEEDED(hr)) hr = EnumObjects(query, &ids);
  query->Release();
  if (FAILED(hr)) return S_OK;
  bool changed = false;
  cfxID id{};
  uint32_t fetched = 0;
  while (ids->Next(1, &id, &fetched) == S_OK && fetched == 1) {
    IcfxObject* object = nullptr;
    if (FAILED(GetObject(id, &object))) break;
    hr = object->SetU32(kSimulatedTag, 0);
    object->Release();
    if (FAILED(hr)) break;
    changed = true;
  }
  ids->Release();
  if (changed) Commit(kCommitQuietly, nullptr);
  return S_OK;
}

// ---- IcfxStorageDowngraded

HRESULT CcfxOrbStorage::GetDowngradeInfo(uint32_t capacity, _cfxStorageDowngrade* buffer, uint32_t* count) {
  if (buffer == nullptr || count == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  const auto size = static_cast<uint32_t>(downgradeInfo.size());
  *count = size;
  if (capacity < size) return S_FALSE;
  for (uint32_t i = 0; i < size; ++i) buffer[i] = downgradeInfo[i];
  return S_OK;
}
