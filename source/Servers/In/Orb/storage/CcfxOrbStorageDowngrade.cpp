// The data downgrade: objects of dictionaries older than the file's are read with
// the previous libraries, removed, and written back under the registered classes.
//
// The removal is committed before the objects are written back, so from then on the
// objects live only in memory: every later failure fails the whole downgrade (the
// first one is the result) and nothing more is committed, so that the open keeps its
// init marker and the next open restores the checkpoint taken before it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Servers/In/Orb/objects/cfxOrbAccess.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr char kSigPerform[] = "HRESULT CcfxOrbStorage::PerformDataDowngrade(const cfxStartupOptions*)";
constexpr char kSigSaveToMemory[] =
    "HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory(const cfxStartupOptions*, u32)";
constexpr char kSigCopyToMemory[] = "HRESULT CcfxOrbStorage::CopyDowngradedObjectFromDiskToMemory(IcfxObject*, cfxID, i32)";
constexpr char kSigSaveToDisk[] =
    "HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk(const cfxStartupOptions*, u32)";
constexpr char kSigCopyToDisk[] = "HRESULT CcfxOrbStorage::CopyInMemoryDowngradedObjectToDisk(cfxID, IcfxObject**)";
constexpr char kSigSubObjects[] = "HRESULT CcfxOrbStorage::CopyInMemorySubObjects(cfxID, IcfxObject*)";

constexpr uint32_t kReferenceType = 5;
constexpr uint32_t kReferenceArrayType = 12;
// Commit flag: observers are not told.
constexpr uint32_t kCommitQuietly = 8;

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

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) out.push_back(static_cast<char>(*c));
  return out;
}

}  // namespace

// ---- The whole downgrade

HRESULT CcfxOrbStorage::PerformDataDowngrade(const cfxStartupOptions* options) {
  if (options == nullptr || options->storageName == nullptr) return E_POINTER;
  downgradeRemovedObjects = false;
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
  ReleaseDowngradeState();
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
}

void CcfxOrbStorage::ReleaseInMemoryObjects() {
  for (auto& entry : copiedObjects) entry.second->Release();
  copiedObjects.clear();
}

void CcfxOrbStorage::ReleaseDowngradeState() {
  ReleaseInMemoryObjects();
  inMemoryObjects.clear();
  skippedObjects.clear();
}

// ---- Reading the objects with the previous libraries

HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory(const cfxStartupOptions* options, uint32_t version) {
  HRESULT hr = S_OK;
  try {
    hr = OpenDowngradeDatabase(options, version, "SaveDowngradedObjectsFromDiskToMemory");
    if (FAILED(hr)) return hr;
    HackMesrigSimulatedDevices();

    zk::qal::Vector<CcfxOrbClassMap::ClassData*> classes;
    classMap.GetDowngradeClasses(classes);
    std::vector<IcfxObject*> kept;
    for (CcfxOrbClassMap::ClassData* data : classes) {
      if (FAILED(hr)) break;
      hr = ReadDowngradedClass(*data, kept);
    }
    // Nothing is removed unless every object was read: until the removal the file
    // still holds them all.
    if (SUCCEEDED(hr)) cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_ObjectsRead");
    for (IcfxObject* object : kept) {
      if (SUCCEEDED(hr)) hr = RemoveStorageObject(object);
      object->Release();
    }
    if (SUCCEEDED(hr)) {
      ObjectIDSet ids;
      for (CcfxOrbClassMap::ClassData* data : classes) {
        int32_t id = 0;
        if (FindObjectIDByGUID(data->orbClassID, data->classGuid, &id) == S_OK && id >= 1) ids.insert(id);
      }
      hr = RemoveChangedClassObjects(ids);
      if (FAILED(hr)) LogMessage("Failed to remove all downgraded classes from the database.", 1);
    }
    if (SUCCEEDED(hr)) {
      hr = Commit(kCommitQuietly, nullptr);
      // A failed commit may have written part of the removal.
      downgradeRemovedObjects = true;
    }
    if (SUCCEEDED(hr)) {
      cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_RemovalCommitted");
      hr = PurgeRemovedObjects();
    }
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigSaveToMemory);
  } catch (...) {
    LogMessage("failed to open storage in CcfxOrbStorage::SaveDowngradedObjectsFromDiskToMemory, unknown exception",
               1);
    hr = CFX_E_DATABASE;
  }
  // A removal that was not committed is taken back before the file closes.
  if (FAILED(hr) && database && database->isOpen()) Revert();
  CloseDatabase();
  ReleaseClassCache();
  database.clear();
  return hr;
}

// Copies every object of the class into memory and keeps it (counted) in `kept`.
HRESULT CcfxOrbStorage::ReadDowngradedClass(const CcfxOrbClassMap::ClassData& data, std::vector<IcfxObject*>& kept) {
  IcfxQuery* query = nullptr;
  if (FAILED(CreateObjectQuery(data.classGuid, BOOL(0), cfxQueryOperator(0), &query))) return S_OK;
  IcfxEnumID* ids = nullptr;
  HRESULT hr = EnumObjects(query, &ids);
  query->Release();
  if (FAILED(hr)) return S_OK;
  cfxID id{};
  uint32_t fetched = 0;
  hr = S_OK;
  while (SUCCEEDED(hr) && ids->Next(1, &id, &fetched) == S_OK && fetched == 1) {
    IcfxObject* object = nullptr;
    hr = GetObject(id, &object);
    if (FAILED(hr)) break;
    if (CFX_TEST_POINT_NT()) {
      object->Release();
      hr = cfxOutOfMemory(kSigSaveToMemory);
      break;
    }
    kept.push_back(object);
    hr = CopyDowngradedObjectFromDiskToMemory(object, data.classGuid, data.orbClassID);
  }
  ids->Release();
  return hr;
}

HRESULT CcfxOrbStorage::CopyDowngradedObjectFromDiskToMemory(IcfxObject* object, const cfxID& classGuid,
                                                             int32_t classID) {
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
  DowngradeObject& entry = inMemoryObjects[guid];
  entry = DowngradeObject{guid, classGuid, classID, databaseID, {}};
  for (COrbMember* member = FirstMember(classID); member != nullptr; member = member->getNext()) {
    cfxAttributeID external = 0;
    if (!CarriesValue(member, &external)) continue;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigCopyToMemory);
    DowngradeAttribute& attribute = entry.attributes[external];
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
  return S_OK;
}

// ---- Writing the objects back under the registered classes

HRESULT CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk(const cfxStartupOptions* options, uint32_t version) {
  HRESULT hr = S_OK;
  try {
    hr = OpenDowngradeDatabase(options, version, "SaveDowngradedObjectsFromMemoryToDisk");
    if (FAILED(hr)) {
      ReleaseDowngradeState();
      return hr;
    }
    zk::qal::Vector<CcfxOrbClassMap::ClassData*> classes;
    classMap.GetDowngradeClasses(classes);
    for (auto it = inMemoryObjects.begin(); it != inMemoryObjects.end();) {
      bool kept = false;
      for (const CcfxOrbClassMap::ClassData* data : classes)
        kept = kept || (SameGuid(data->classGuid, it->second.classGuid) && data->orbClassID == it->second.classID);
      if (kept) {
        ++it;
        continue;
      }
      if (CFX_TEST_POINT_NT()) {
        hr = cfxOutOfMemory(kSigSaveToDisk);
        break;
      }
      skippedObjects.insert(inMemoryObjects.extract(it++));
    }
    for (auto& entry : inMemoryObjects) {
      if (FAILED(hr)) break;
      hr = CopyInMemoryDowngradedObjectToDisk(entry.first, nullptr);
    }
    if (SUCCEEDED(hr)) hr = RepointMovedReferences();

    if (pendingChanges != nullptr) pendingChanges->Clear();
    ReleaseInMemoryObjects();
    // A part written back is never committed: the next open restores the copy taken
    // before the downgrade instead.
    if (SUCCEEDED(hr)) hr = Commit(kCommitQuietly, nullptr);
    if (SUCCEEDED(hr)) {
      cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_WrittenBack");
      hr = PurgeRemovedObjects();
    }
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigSaveToDisk);
  } catch (...) {
    LogMessage("failed to open storage in CcfxOrbStorage::SaveDowngradedObjectsFromMemoryToDisk, unknown exception",
               1);
    hr = CFX_E_DATABASE;
  }
  ReleaseInMemoryObjects();
  CloseDatabase();
  ReleaseDowngradeState();
  ReleaseClassCache();
  database.clear();
  return hr;
}

HRESULT CcfxOrbStorage::CopyInMemoryDowngradedObjectToDisk(const cfxID& guid, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  const auto copied = copiedObjects.find(guid);
  if (copied != copiedObjects.end()) {
    if (out != nullptr) {
      copied->second->AddRef();
      *out = copied->second;
    }
    return S_OK;
  }
  const auto found = inMemoryObjects.find(guid);
  if (found == inMemoryObjects.end()) return S_OK;
  const DowngradeObject& source = found->second;

  CcfxOrbObject* created = nullptr;
  HRESULT hr = CreateInstanceWithGUID(source.classGuid, source.id, source.databaseID, BOOL(0), &created);
  if (FAILED(hr)) return hr;
  IcfxObject* target = static_cast<IcfxObject*>(created);
  // Recorded before anything is copied, so that a reference cycle ends here.
  if (CFX_TEST_POINT_NT()) {
    target->Release();
    return cfxOutOfMemory(kSigCopyToDisk);
  }
  copiedObjects.emplace(guid, target);
  hr = CopyInMemorySubObjects(guid, target);
  if (SUCCEEDED(hr)) hr = CopyInMemoryAttributes(guid, target);
  if (FAILED(hr)) return hr;
  cfxTestHook("CcfxOrbStorage::PerformDataDowngrade_ObjectWritten");
  if (out != nullptr) {
    target->AddRef();
    *out = target;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::RepointMovedReferences() {
  std::set<int32_t> written, vanished;
  for (const auto& [old, now] : requestedIds) written.insert(now);
  for (const auto& [guid, object] : skippedObjects) vanished.insert(object.databaseID);
  // Where an old ID leads now: its new ID, 0 for none, or itself when it did not move.
  const auto follow = [&](int32_t id) {
    if (vanished.count(id) != 0) return 0;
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
  // all); the records it finds change after it.
  std::vector<int32_t> holders;
  {
    const COrbSelect select(kConfiguredClassID, true, static_cast<COrbKey*>(nullptr),
                            static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIteratorBase> walk;
    database->getIterator(walk, select, true, -1, true);
    Record record;
    walk->currentObject(record);
    while (record) {
      if (written.count(record->getID()) == 0 && repoint(record, false)) holders.push_back(record->getID());
      walk->nextObject(record);
    }
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigSaveToDisk);
  for (int32_t id : holders) {
    Record record;
    if (SUCCEEDED(FindRecord(kConfiguredClassID, true, kObjectIDTag, &id, record)) && record) repoint(record, true);
  }
  return S_OK;
}

COrbMember* CcfxOrbStorage::GetInMemoryObjectMembers(const cfxID& guid, DowngradeAttributes** out) {
  *out = nullptr;
  const auto found = inMemoryObjects.find(guid);
  if (found == inMemoryObjects.end()) return nullptr;
  *out = &found->second.attributes;
  return found->second.attributes.empty() ? nullptr : FirstMember(found->second.classID);
}

// The GUID a reference to `referenced` gets in the rewritten object: nil for an
// object whose class vanished, the copy's GUID for one written back.
HRESULT CcfxOrbStorage::ResolveDowngradeReference(cfxID& referenced) {
  if (!IsNonNullGuid(referenced)) return S_OK;
  if (skippedObjects.count(referenced) != 0) {
    referenced = kCfxNilID;
    return S_OK;
  }
  if (inMemoryObjects.count(referenced) == 0) return S_OK;
  IcfxObject* copy = nullptr;
  HRESULT hr = CopyInMemoryDowngradedObjectToDisk(referenced, &copy);
  if (FAILED(hr) || copy == nullptr) return hr;
  cfxID id{};
  hr = copy->GetID(&id);
  copy->Release();
  if (SUCCEEDED(hr) && IsNonNullGuid(id)) referenced = id;
  return hr;
}

HRESULT CcfxOrbStorage::CopyInMemorySubObjects(const cfxID& guid, IcfxObject*) {
  DowngradeAttributes* attributes = nullptr;
  for (COrbMember* member = GetInMemoryObjectMembers(guid, &attributes); member != nullptr;
       member = member->getNext()) {
    cfxAttributeID external = 0;
    if (!CarriesValue(member, &external)) continue;
    const uint32_t type = ValueTypeOf(member);
    if (type != kReferenceType && type != kReferenceArrayType) continue;
    const auto found = attributes->find(external);
    if (found == attributes->end() || found->second.valueType != type) continue;
    cfxValue& value = found->second.value;
    if (type == kReferenceType) {
      if (value.payload.reference == nullptr) continue;
      const HRESULT hr = ResolveDowngradeReference(value.payload.reference->id);
      if (FAILED(hr)) return hr;
      continue;
    }
    const uint32_t count = value.payload.referenceArray.count;
    if (count == 0 || count == kCfxTemporaryCount || value.payload.referenceArray.items == nullptr) continue;
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigSubObjects);
    CcfxValue copy(value);
    if (copy.payload.referenceArray.items == nullptr) return cfxOutOfMemory(kSigSubObjects);
    cfxReference* items = copy.payload.referenceArray.items;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const HRESULT hr = ResolveDowngradeReference(items[i].id);
      if (FAILED(hr)) return hr;
      // An array holds no nil reference: the entry of a vanished object goes.
      if (IsNonNullGuid(items[i].id)) items[kept++] = items[i];
    }
    copy.payload.referenceArray.count = kept;
    if (kept == 0) {
      cfxFree(items);
      copy.payload.referenceArray.items = nullptr;
    }
    // The nested copies may have added entries to the map, never removed this one.
    found->second.value = copy;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::CopyInMemoryAttributes(const cfxID& guid, IcfxObject* target) {
  DowngradeAttributes* attributes = nullptr;
  for (COrbMember* member = GetInMemoryObjectMembers(guid, &attributes); member != nullptr;
       member = member->getNext()) {
    cfxAttributeID external = 0;
    if (!CarriesValue(member, &external)) continue;
    const auto found = attributes->find(external);
    if (found == attributes->end() || found->second.valueType != ValueTypeOf(member)) continue;
    const HRESULT hr = cfxSetValueNoTemporaryChecking(target, external, &found->second.value);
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
