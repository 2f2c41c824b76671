// Class objects: one hidden record per schema class (flag 0x0100, "Identifier" the
// class GUID) that carries the class defaults and stands behind its CcfxOrbClass.
//
// Made only on first use and found again by the ID the class map remembers (then by
// GUID); a class whose dictionary changed gets a fresh one, with everything the old
// one reached removed. Making one never commits anyone else's pending work unless
// the caller asks for a commit; the read path (GetClass) does not ask.
#include <cstring>
#include <new>

#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbGuid.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

namespace {

// Finds or builds the record that holds a class's defaults, wraps it in a CcfxOrbClass and keeps
// the wrappers in classCache by GUID. GetClass and GetClassByID go through the InternalGetClass
// overloads, which reach EnsureClassObject, where the lookup, replacement and creation happen. The
// class map supplies the remembered record ID and the changed mark, and is updated whenever
// another record takes over. Functions here take CcfxOrbLock and call others that take it again,
// so it must allow re-entry by its holder.
constexpr char kSigGetClassByGuid[] = "HRESULT CcfxOrbStorage::InternalGetClass(cfxID, CcfxOrbClass**)";
constexpr char kSigGetClassByID[] = "HRESULT CcfxOrbStorage::InternalGetClass(i32, CcfxOrbClass**)";

// A record found for a class is its class object only when it says so.
bool IsClassObjectOf(COrbPersistBase* record, const cfxID& classGuid) {
  // Flag and GUID must both match: a remembered ID or an Identifier value alone does not prove
  // that the record stands for the class.
  if ((record->getFlags() & CcfxOrbStorage::kClassObjectFlag) == 0) return false;
  EOrbGuid value;
  if (!record->getValue(CcfxOrbStorage::kIdentifierTag, kOrbGuidType, &value)) return false;
  return std::memcmp(value.fBytes, &classGuid, sizeof value.fBytes) == 0;
}

}  // namespace

HRESULT CcfxOrbStorage::EnsureClassObject(int32_t classID, Record& out, bool commit, bool create) {
  // False means kBatched, not kNever: a commit can still happen once enough operations have
  // gathered.
  return EnsureClassObject(classID, out, commit ? ClassObjectCommit::kNow : ClassObjectCommit::kBatched, create);
}

// Looks by remembered ID, then by GUID, then creates. With create false, a class that has no
// object gives a success code and an empty out, so callers must test out as well as the result.
HRESULT CcfxOrbStorage::EnsureClassObject(int32_t classID, Record& out, ClassObjectCommit mode, bool create) {
  CcfxOrbLock lock;
  const bool commit = mode == ClassObjectCommit::kNow;
  out.clear();
  CcfxOrbClassMap::ClassData* data = nullptr;
  HRESULT hr = classMap.FindClassData(classID, true, &data);
  if (FAILED(hr)) return hr;

  bool needNew = false;
  bool searchByGuid = true;
  if (data->classObjectID != 0) {
    int32_t id = data->classObjectID;
    if (SUCCEEDED(FindRecord(classID, false, kObjectIDTag, &id, out)) && IsClassObjectOf(out, data->classGuid)) {
      if (!data->changed) return S_OK;
      // The stale record stays in out for the removal below; a GUID search would only look for it
      // again.
      searchByGuid = false;
    } else {
      out.clear();
    }
  }
  if (searchByGuid) {
    EOrbGuid key;
    std::memcpy(key.fBytes, &data->classGuid, sizeof key.fBytes);
    if (FAILED(FindRecord(classID, false, kIdentifierTag, &key, out)) || !IsClassObjectOf(out, data->classGuid)) {
      out.clear();
      needNew = true;
    } else if (!data->changed) {
      // The remembered ID was missing or wrong, so the map learns the one found by GUID and the
      // next call succeeds on the first lookup.
      classMap.UpdateClassEntry(classID, out->getID());
      if (commit) classMap.UpdateCacheChecksum();
    }
  }
  // Example: record 40 is remembered and the class is marked changed. The ID lookup finds 40, the
  // GUID search is skipped, 40 and what it reaches are removed, and needNew leads to a fresh
  // record whose ID replaces 40 in the map.
  if (out && data->changed) {
    data->changed = false;
    VisitedSet visited;
    RecursivelyRemoveObject(out, visited);
    out.clear();
    if (commit) hr = CommitDatabase();
    needNew = true;
  }
  if (!needNew || !create) return hr;

  // The class's initialiser writes the defaults; without one (its library did not
  // load) no class object can stand for the class.
  const cfxDictionaryClass* record = data->dictionaryClass;
  if (record == nullptr || record->InitializeInstance == nullptr) return CFX_E_NOTFOUND;
  Record made;
  try {
    COrbPersistBase::GetByClassID(made, classID, nullptr);
  } catch (int32_t) {
    // A throw may leave made partly set; clearing it lets the test below treat both kinds of
    // failure alike.
    made.clear();
  }
  if (!made) return CFX_E_NOTFOUND;
  try {
    database->addObject(made, true, nullptr);
  } catch (int32_t) {
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception addObject", 1);
    return E_FAIL;
  }
  classMap.UpdateClassEntry(classID, made->getID());
  // Without this flag IsClassObjectOf would reject the record on the next lookup and another would
  // be made.
  made->setFlags(static_cast<uint16_t>((made->getFlags() | kClassObjectFlag) & ~kHiddenFlag));
  record->InitializeInstance(static_cast<COrbPersist*>(made.getObject()), 1, 0, nullptr);
  EOrbGuid identifier;
  std::memcpy(identifier.fBytes, &data->classGuid, sizeof identifier.fBytes);
  // Written after the initialiser, so the GUID that later lookups compare stands whatever defaults
  // were set.
  made->setValue(kIdentifierTag, kOrbGuidType, &identifier);
  data->changed = false;
  ++opsSinceCommit;
  // The count rises in every mode, but only kBatched tests it, and strictly: with a limit of 50, a
  // count of 50 waits and 51 commits.
  if (commit || (mode == ClassObjectCommit::kBatched &&
                 static_cast<int32_t>(opsSinceCommit) > static_cast<int32_t>(commitBatchLimit))) {
    hr = CommitDatabase();
    // The checksum follows only a successful commit, so it does not vouch for class entries that
    // never reached the database.
    if (SUCCEEDED(hr)) classMap.UpdateCacheChecksum();
  }
  out = made;
  return hr;
}

HRESULT CcfxOrbStorage::EnsureClassObjectTree(CcfxOrbClassMap::ClassData* classData, bool create) {
  CcfxOrbLock lock;
  Record record;
  HRESULT hr = EnsureClassObject(classData->orbClassID, record, false, create);
  // Parents come before their children, and the first failure ends the walk; objects already made
  // for earlier classes are not undone here.
  for (size_t i = 0; SUCCEEDED(hr) && i < classData->children.size(); ++i)
    hr = EnsureClassObjectTree(classData->children[i], create);
  return hr;
}

HRESULT CcfxOrbStorage::GetClassObjectRecord(const cfxID& classGuid, Record& out) {
  CcfxOrbLock lock;
  CcfxOrbClassMap::ClassData* data = nullptr;
  const HRESULT hr = classMap.FindClassData(classGuid, false, &data);
  if (FAILED(hr)) return hr;
  // kNever keeps a mere read from committing changes that others have pending.
  return EnsureClassObject(data->orbClassID, out, ClassObjectCommit::kNever, true);
}

HRESULT CcfxOrbStorage::InternalGetClass(const cfxID& classGuid, CcfxOrbClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  const auto cached = classCache.find(classGuid);
  if (cached != classCache.end()) {
    cached->second->AddRef();
    *out = cached->second;
    return S_OK;
  }
  Record record;
  const HRESULT hr = GetClassObjectRecord(classGuid, record);
  if (FAILED(hr)) return hr;
  // A firing test point takes the same exit as a failed allocation.
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigGetClassByGuid);
  CcfxOrbClass* made = new (std::nothrow) CcfxOrbClass(this, record);
  if (made == nullptr) return cfxOutOfMemory(kSigGetClassByGuid);
  try {
    CFX_TEST_POINT();
    classCache.emplace(classGuid, made);
  } catch (const std::bad_alloc&) {
    made->Release();
    return cfxOutOfMemory(kSigGetClassByGuid);
  }
  // The reference from creation now belongs to the cache; this second one is the caller's.
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CcfxOrbStorage::InternalGetClass(int32_t classID, CcfxOrbClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbLock lock;
  Record record;
  const HRESULT hr = EnsureClassObject(classID, record, ClassObjectCommit::kNever, true);
  if (FAILED(hr)) return hr;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigGetClassByID);
  CcfxOrbClass* made = new (std::nothrow) CcfxOrbClass(this, record);
  if (made == nullptr) return cfxOutOfMemory(kSigGetClassByID);
  cfxID guid{};
  // Here the creation reference goes to the caller and the cache adds its own. If the GUID cannot
  // be read or is already cached, the caller still gets this new wrapper and the cache stays as it
  // was.
  if (SUCCEEDED(made->GetID(&guid)) && classCache.find(guid) == classCache.end()) {
    try {
      CFX_TEST_POINT();
      classCache.emplace(guid, made);
      made->AddRef();
    } catch (const std::bad_alloc&) {
      // The class is still the caller's; only the cache misses it.
    }
  }
  *out = made;
  return S_OK;
}

HRESULT CcfxOrbStorage::GetClass(cfxID classID, IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A CcfxOrbClass** cannot be passed as an IcfxClass**, hence the local pointer; its reference
  // passes to the caller without another AddRef.
  CcfxOrbClass* found = nullptr;
  const HRESULT hr = InternalGetClass(classID, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}

HRESULT CcfxOrbStorage::GetClassByID(int32_t databaseClassID, IcfxClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxOrbClass* found = nullptr;
  const HRESULT hr = InternalGetClass(databaseClassID, &found);
  if (SUCCEEDED(hr)) *out = found;
  return hr;
}
