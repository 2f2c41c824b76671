// Rebuilding the class objects of changed classes after an upgrade: the old class
// objects keep the old layout and defaults, so they go, with every configured
// object they reach, and each changed class gets a fresh one from its new meta class.
#include <cstring>
#include <memory>
#include <new>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"

namespace {

// Replaces the stored class objects of all classes marked as changed. EnsureAllChangedClasses runs
// the steps in a fixed order: collect the changed classes and the IDs of their old class objects,
// remove those objects with what they refer to, then create new ones. Two sets carry the work
// between the steps. The ID set grows while references are followed and shrinks as objects are
// removed, whereas the class set stays as collected. Removal must come before creation, or a class
// would have its old and new class objects side by side.
constexpr char kSigChanged[] =
    "HRESULT CcfxOrbStorage::GetAllChangedClasses(std::set<CcfxOrbClassMap::ClassData*, "
    "std::less<CcfxOrbClassMap::ClassData*>, std::allocator<CcfxOrbClassMap::ClassData*> >&, std::set<long int, "
    "std::less<long int>, std::allocator<long int> >&)";
constexpr char kSigRefs[] =
    "HRESULT CcfxOrbStorage::AddObjRefsToEnsureSet(TOrbSwizzler<COrbPersist>&, std::set<long int, std::less<long "
    "int>, std::allocator<long int> >&)";

// A walk over every configured object.
void WalkConfigured(COrbDatabaseBase* db, TOrbSwizzler<COrbIteratorBase>& walk) {
  const COrbSelect select(CcfxOrbStorage::kConfiguredClassID, true, static_cast<COrbKey*>(nullptr),
                          static_cast<const COrbOrder*>(nullptr));
  db->getIterator(walk, select, true, -1, true);
}

}  // namespace

HRESULT CcfxOrbStorage::EnsureAllChangedClasses() {
  if (namedStorage) return S_OK;
  CcfxOrbLock lock;
  ClassDataSet classes;
  ObjectIDSet ids;
  HRESULT hr = GetAllChangedClasses(classes, ids);
  if (SUCCEEDED(hr)) hr = RemoveChangedClassObjects(ids);
  // Nothing is recreated unless collecting and removing both succeeded.
  if (FAILED(hr)) return hr;
  hr = RecreateClassObjects(classes);
  CommitDatabase();
  classMap.UpdateCacheChecksum();
  return hr;
}

// A failed lookup gives S_FALSE and ID 0. S_FALSE passes SUCCEEDED, so callers must compare with
// S_OK.
HRESULT CcfxOrbStorage::FindObjectIDByGUID(int32_t classID, const cfxID& guid, int32_t* id) {
  if (id == nullptr) return E_POINTER;
  *id = 0;
  EOrbGuid key;
  std::memcpy(key.fBytes, &guid, sizeof key.fBytes);
  Record found;
  if (FAILED(FindRecord(classID, false, kIdentifierTag, &key, found))) return S_FALSE;
  *id = found->getID();
  return S_OK;
}

HRESULT CcfxOrbStorage::GetAllChangedClasses(ClassDataSet& classes, ObjectIDSet& ids) {
  try {
    CcfxOrbClassMap::DictionaryMap dictionaries;
    classMap.GetDictionaries(dictionaries);
    for (auto& [dictionaryID, dictionary] : dictionaries) {
      for (CcfxOrbClassMap::ClassData* data : dictionary->classes) {
        if (!data->changed) continue;
        int32_t id = 0;
        // A changed class that has no class object yet adds no ID, but still enters the class set
        // below and so gets its first one.
        if (FindObjectIDByGUID(data->orbClassID, data->classGuid, &id) == S_OK && id > 0) ids.insert(id);
        CFX_TEST_POINT();
        classes.insert(data);
      }
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigChanged);
  }
  return S_OK;
}

// Adds the IDs of the objects this one refers to directly, through single references and through
// blobs of IDs. It does not descend into them; RemoveChangedClassObjects does that by repeated
// walks.
HRESULT CcfxOrbStorage::AddObjRefsToEnsureSet(Record& object, ObjectIDSet& ids) {
  try {
    COrbRecordMember* members = object->getMembers();
    for (uint32_t position = 0; members != nullptr; ++position) {
      // The call gets a copy, so that it cannot disturb the loop's own count. The system tag marks
      // the end of the members.
      uint32_t index = position;
      const uint32_t tag = members->getEmbeddedTag(index);
      if (tag == kOrbSystemTag) break;
      if (object->getTagType(tag) == kOrbIDSwizzlerType) {
        COrbIDSwizzler reference;
        if (!object->getValue(tag, kOrbIDSwizzlerType, &reference)) continue;
        COrbPersistBase* target = cfxOrbGetSwizzledObject(reference);
        if (target == nullptr) continue;
        CFX_TEST_POINT();
        ids.insert(target->getID());
      } else if (((tag >> 13) & 7u) == 6 && object->getTagType(tag) == kOrbBlobType) {
        // Bits 13 to 15 of the tag read 6 here, as in 0xC000 to 0xDFFF, and the blob is taken as a
        // packed array of 32-bit object IDs. One shorter than 4 bytes holds none.
        EOrbBlob* blob = nullptr;
        if (!object->getValue(tag, kOrbBlobType, &blob) || blob == nullptr || blob->getLength() < 4) continue;
        // Bytes after the last whole ID are ignored: a blob of 10 bytes gives 2 IDs, and 8 bytes
        // are copied.
        const uint32_t count = static_cast<uint32_t>(blob->getLength()) / 4;
        if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigRefs);
        std::unique_ptr<int32_t[]> copy(new int32_t[count]);
        if (!blob->getBlobChunk(0, static_cast<int32_t>(count * 4), copy.get())) continue;
        // The IDs go in unchecked. One that names no configured object is never met by the walk
        // and is still in the set at the end of the removal.
        for (uint32_t i = 0; i < count; ++i) ids.insert(copy[i]);
      }
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRefs);
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::RemoveChangedClassObjects(ObjectIDSet& ids) {
  if (ids.empty()) return S_OK;
  CcfxOrbLock lock;
  HRESULT hr = S_OK;
  try {
    ObjectIDSet visited;
    // Walks until a pass expands nothing new, since a reference may point to an object already
    // passed. Say the walk order is 10, 20, 30, the set holds 30, 30 refers to 10 and 10 to 20.
    // The first pass expands 30 and adds 10, the second expands 10 and then 20, and the third
    // finds nothing and ends the loop.
    for (bool grew = true; grew;) {
      grew = false;
      TOrbSwizzler<COrbIteratorBase> walk;
      WalkConfigured(database, walk);
      Record record;
      walk->currentObject(record);
      while (record) {
        const int32_t id = record->getID();
        // Each object is expanded once, so objects that refer to each other in a circle do not
        // keep the loop going.
        if (ids.count(id) != 0 && visited.count(id) == 0) {
          hr = AddObjRefsToEnsureSet(record, ids);
          visited.insert(id);
          grew = true;
        }
        walk->nextObject(record);
      }
    }
    // Step first, then remove the object left behind (the iterator's rule).
    TOrbSwizzler<COrbIteratorBase> walk;
    // Removal waits for a walk of its own, when the set is complete; an object removed earlier
    // could no longer be read for its references.
    WalkConfigured(database, walk);
    Record record;
    walk->currentObject(record);
    while (record) {
      Record next;
      walk->nextObject(next);
      // The erase both tests for the ID and crosses it off, so what remains afterwards are the IDs
      // no object matched.
      if (ids.erase(record->getID()) != 0) database->removeObject(record, true);
      record = next;
    }
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigRefs);
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception removing changed class objects", 1);
    return CFX_E_DATABASE;
  }
  // IDs left name no configured object: a dangling reference of an old class
  // object. Failing here would fail every later open, so it is only traced.
  if (!ids.empty()) LogMessage("Unexpected error: Could not ensure some classes", 1);
  return hr;
}

HRESULT CcfxOrbStorage::RecreateClassObjects(ClassDataSet& classes) {
  CcfxOrbLock lock;
  for (CcfxOrbClassMap::ClassData* data : classes) {
    // The initialiser that writes the defaults comes with the class's library.
    CcfxOrbClassMap::ClassData* loaded = nullptr;
    // The result in loaded is not read; what counts is data->dictionaryClass, which is tested
    // again before the initialiser is called.
    if (data->dictionaryClass == nullptr) classMap.FindClassData(data->orbClassID, true, &loaded);
    Record made;
    try {
      COrbPersistBase::GetByClassID(made, data->orbClassID, nullptr);
    } catch (int32_t) {
      made.clear();
    }
    // A class whose object cannot be made is passed over and keeps its changed mark; the others
    // still get theirs.
    if (!made) continue;
    try {
      database->addObject(made, true, nullptr);
    } catch (int32_t) {
      return CFX_E_DISKFULL;
    } catch (...) {
      LogMessage("Fatal error: Caught DB exception addObject", 1);
      return E_FAIL;
    }
    // The class map must point to the new object, as the ID it held may belong to a removed one.
    classMap.UpdateClassEntry(data->orbClassID, made->getID());
    // Sets the class object flag and clears the hidden one; the other flags stay as they were.
    made->setFlags(static_cast<uint16_t>((made->getFlags() | kClassObjectFlag) & ~kHiddenFlag));
    if (data->dictionaryClass != nullptr && data->dictionaryClass->InitializeInstance != nullptr)
      data->dictionaryClass->InitializeInstance(static_cast<COrbPersist*>(made.getObject()), 1, 0, nullptr);
    EOrbGuid identifier;
    std::memcpy(identifier.fBytes, &data->classGuid, sizeof identifier.fBytes);
    // Written after the initialiser has run, so that no default can replace it. FindObjectIDByGUID
    // looks class objects up by this value.
    made->setValue(kIdentifierTag, kOrbGuidType, &identifier);
    // Cleared only once the object is stored, initialised and identified.
    data->changed = false;
    // Keeps one transaction from growing with the number of classes. With a limit of 100 and a
    // count starting at 0, the 101st object triggers the commit.
    if (++opsSinceCommit > commitBatchLimit) CommitDatabase();
  }
  return S_OK;
}
