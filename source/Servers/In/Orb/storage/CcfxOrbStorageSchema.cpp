// Schema versions of the storage's file: the registered dictionaries against the
// file's dictionary records, the file's new schema version, the records rewritten
// after a change, and meta classes loaded when the engine meets an unknown class.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxRecordWalk.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "support/Tracer.h"

namespace {

// These signature texts go to cfxOutOfMemory from the bad_alloc handler of the collecting method
// each one spells out, so a text has to stay paired with its method.
constexpr char kSigActive[] =
    "HRESULT CcfxOrbStorage::CollectActiveSchemas(COrbDatabase*, zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&)";
constexpr char kSigRegistered[] =
    "HRESULT CcfxOrbStorage::CollectRegisteredSchemas(IcfxRegistrar*, "
    "zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&)";
constexpr char kSigChanges[] =
    "HRESULT CcfxOrbStorage::CollectSchemaChanges(const zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&, const "
    "zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&, u32, zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&, "
    "zk::qal::Vector<CcfxOrbStorage::SchemaInfo>&, zk::qal::Vector<_cfxStorageUpgrade>&, "
    "zk::qal::Vector<_cfxStorageUpgrade>&, u32&)";

// The class ID whose meta classes are being loaded right now; a second request for
// it while it loads means its library did not register it.
int32_t gLoadingClassID = 0;

// The one GUID order of this code. Sorting, set_difference and the merge walk in
// CollectSchemaChanges must agree on it, or matching dictionaries would be missed.
bool GuidLess(const GUID& a, const GUID& b) { return CfxGuidLess()(a, b); }
// Compares the ID alone. Two entries for the same dictionary with different versions therefore
// count as equal, which keeps them out of the added and removed lists and leaves them to the
// version comparison.
bool InfoLess(const CcfxOrbStorage::SchemaInfo& a, const CcfxOrbStorage::SchemaInfo& b) {
  return GuidLess(a.id, b.id);
}

// Both collecting methods end with this sort because CollectSchemaChanges walks its two inputs as
// sorted ranges.
void SortInfos(CcfxOrbStorage::SchemaList& list) { std::sort(list.begin(), list.end(), InfoLess); }

// Narrows by plain cast, which is enough because GUID text is ASCII. The wide text belongs to the
// caller of cfxGuidToString and is released here with cfxFree; a null text gives an empty string.
std::string GuidText(const GUID& id) {
  wchar_t* text = cfxGuidToString(id);
  std::string narrow;
  if (text != nullptr) {
    for (const wchar_t* c = text; *c != 0; ++c) narrow.push_back(static_cast<char>(*c));
    cfxFree(text);
  }
  return narrow;
}

// The file's dictionary record of a dictionary; empty when there is none.
void FindDictionaryRecord(COrbDatabaseBase* db, const cfxID& id, TOrbSwizzler<COrbPersistBase>& out) {
  // The engine compares its own GUID type, so the ID's raw bytes are copied into one before the
  // key is built.
  EOrbGuid value;
  std::memcpy(value.fBytes, &id, sizeof value.fBytes);
  TOrbSwizzler<COrbKey> key;
  // The key asks for an identifier equal to the given GUID, and the select below applies it to
  // dictionary records. Callers must test `out` before writing through it, since a dictionary may
  // have no record.
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbGuidType), CcfxOrbStorage::kIdentifierTag, &value,
                            kOrbOpEqual);
  const COrbSelect select(kOrbDictionaryClassID, false, key, static_cast<const COrbOrder*>(nullptr));
  db->findObject(out, select, -1);
}

// Stops at the first value that cannot be set, so false can mean that the first version was
// already changed and the second was not.
bool WriteVersions(COrbPersistBase* record, uint32_t first, uint32_t second) {
  return record->setValue(kOrbMetaDataSchemaVersionTag, kOrbULongType, &first) &&
         record->setValue(kOrbDataSchemaVersionTag, kOrbULongType, &second);
}

}  // namespace

// ---- Collecting

HRESULT CcfxOrbStorage::CollectActiveSchemas(COrbDatabaseBase* db, SchemaList& out) {
  CcfxOrbLock lock;
  try {
    // A record counts only when its ID and both versions can be read. One that lacks a value is
    // left out without an error, and the callback still returns true for it.
    cfxForEachRecord(db, kOrbDictionaryClassID, false, [&](COrbPersistBase* record) {
      EOrbGuid id;
      SchemaInfo info;
      if (record->getValue(kIdentifierTag, kOrbGuidType, &id) &&
          record->getValue(kOrbMetaDataSchemaVersionTag, kOrbULongType, &info.firstVersion) &&
          record->getValue(kOrbDataSchemaVersionTag, kOrbULongType, &info.secondVersion)) {
        std::memcpy(&info.id, id.fBytes, sizeof info.id);
        CFX_TEST_POINT();
        out.push_back(info);
      }
      return true;
    });
    SortInfos(out);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigActive);
  }
  return S_OK;
}

// Reads the registrar's components one at a time and turns each into a SchemaInfo. A component has
// a single schema version, so it fills both version fields, whereas a file record supplies two
// separate values.
HRESULT CcfxOrbStorage::CollectRegisteredSchemas(IcfxRegistrar* source, SchemaList& out) {
  CcfxOrbLock lock;
  if (source == nullptr) return E_POINTER;
  IcfxEnumComponent* components = nullptr;
  HRESULT hr = source->EnumComponents(2, &components);
  if (FAILED(hr)) return hr;
  if (components == nullptr) return E_FAIL;
  try {
    for (;;) {
      // A fresh zeroed structure with its size set goes into every call, so nothing from the
      // component freed in the last round is carried over.
      cfxComponent2 component{};
      component.size = sizeof component;
      uint32_t fetched = 0;
      if (components->Next(1, &component, &fetched) != S_OK) break;
      // The ID and version are copied out before the component's contents are freed, and the free
      // comes before push_back, so a bad_alloc there cannot leak them.
      const SchemaInfo info{component.id, component.schemaVersion, component.schemaVersion};
      cfxutilsFreeComponent2(&component);
      out.push_back(info);
    }
    SortInfos(out);
  } catch (const std::bad_alloc&) {
    // The enumerator is released on this path as well as on the normal one, because the handler
    // returns directly.
    components->Release();
    return cfxOutOfMemory(kSigRegistered);
  }
  components->Release();
  return S_OK;
}

// Compares the file's dictionaries (active) with the registered ones. Both lists must be sorted by
// InfoLess. Results are appended, so the caller passes empty output lists if it wants only this
// comparison's changes.
HRESULT CcfxOrbStorage::CollectSchemaChanges(const SchemaList& active, const SchemaList& registered,
                                             uint32_t currentVersion, SchemaList& added, SchemaList& removed,
                                             UpgradeList& upgraded, UpgradeList& downgraded, uint32_t& newVersion) {
  try {
    // Registered but not in the file means added; the reverse difference below gives the removed
    // ones.
    std::set_difference(registered.begin(), registered.end(), active.begin(), active.end(),
                        std::back_inserter(added), InfoLess);
    std::set_difference(active.begin(), active.end(), registered.begin(), registered.end(),
                        std::back_inserter(removed), InfoLess);
    uint32_t maxUpgrade = 0;
    uint32_t maxDictionary = 0;
    // The highest version is taken over both lists, so a dictionary that was removed or downgraded
    // still counts with the version the file holds for it.
    for (const SchemaInfo& info : active) maxDictionary = std::max(maxDictionary, info.firstVersion);
    for (const SchemaInfo& info : registered) maxDictionary = std::max(maxDictionary, info.firstVersion);
    auto a = active.begin();
    // Merge walk over two sorted lists: `a` only moves forward, to the first file entry whose ID
    // is not below r's.
    for (const SchemaInfo& r : registered) {
      while (a != active.end() && InfoLess(*a, r)) ++a;
      // With no file entries left, the remaining registered dictionaries can only be additions,
      // which set_difference has already collected.
      if (a == active.end()) break;
      // r has no file entry. `a` stays where it is, since its entry may match a later registered
      // dictionary.
      if (InfoLess(r, *a)) continue;
      char text[256];
      // Only the first version decides between upgrade and downgrade; equal first versions produce
      // no entry even if the second versions differ.
      if (r.firstVersion > a->firstVersion) {
        CFX_TEST_POINT();
        upgraded.push_back(_cfxStorageUpgrade{r.id, a->firstVersion, r.firstVersion});
        maxUpgrade = std::max(maxUpgrade, r.firstVersion);
        std::snprintf(text, sizeof text,
                      "   CcfxOrbStorage::CollectSchemaChanges() - upgradedSchemas += { id=%s, oldV=%" PRIu32
                      ", newV=%" PRIu32 " }",
                      GuidText(r.id).c_str(), a->firstVersion, r.firstVersion);
        cfTraceIfFlagged(text, 0x20);
      } else if (r.firstVersion < a->firstVersion) {
        CFX_TEST_POINT();
        downgraded.push_back(_cfxStorageUpgrade{r.id, a->firstVersion, r.firstVersion});
        std::snprintf(text, sizeof text,
                      "   CcfxOrbStorage::CollectSchemaChanges() - downgradedSchemas += { id=%s, oldV=%" PRIu32
                      ", newV=%" PRIu32 " }",
                      GuidText(r.id).c_str(), a->firstVersion, r.firstVersion);
        cfTraceIfFlagged(text, 0x20);
      }
    }
    // The new version never falls below the file's current one or below any dictionary's version.
    const uint32_t base = std::max(maxDictionary, currentVersion);
    // Without upgrades the base is kept, even when dictionaries were added, removed or downgraded.
    // With an upgrade the number has to move: a dictionary going from 3 to 5 in a file at 7 gives
    // base 7 and maxUpgrade 5, so the result is 8. In a file at 4 the base is 5, maxUpgrade is not
    // above it, and the result is 6.
    if (maxUpgrade == 0)
      newVersion = base;
    else if (maxUpgrade > base)
      newVersion = maxUpgrade;
    else
      newVersion = base + 1;
    char text[256];
    std::snprintf(text, sizeof text,
                  "   CcfxOrbStorage::CollectSchemaChanges() - New schema version: %" PRIu32
                  " ( currentVersion=%" PRIu32 ", maxDDSchemaVersion=%" PRIu32 ", maxUpgradeVersion=%" PRIu32 " )",
                  newVersion, currentVersion, maxDictionary, maxUpgrade);
    cfTraceIfFlagged(text, 0x20);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigChanges);
  }
  return S_OK;
}

// Opens the file briefly to work out what changed and closes it again without applying anything.
// The lists and the version it fills are the kind InitClassMap takes to do the real open. For a
// named storage it returns S_OK and leaves the outputs untouched.
HRESULT CcfxOrbStorage::UpdateSchemaVersions(const cfxStartupOptions* options, uint32_t* newVersion,
                                             SchemaList& added, SchemaList& removed, UpgradeList& upgraded,
                                             UpgradeList& downgraded) {
  // Comes before the named storage test, so the meta classes are sorted for both kinds of storage.
  COrbMetaClassBase::SortMetaClasses();
  if (namedStorage) return S_OK;
  if (options == nullptr || newVersion == nullptr) return E_POINTER;
  std::string name;
  for (const wchar_t* c = options->storageName; c != nullptr && *c != 0; ++c) name.push_back(static_cast<char>(*c));
  if (name.size() > kMaxFileName) return E_INVALIDARG;
  try {
    TOrbSwizzler<COrbDatabaseBase> db;
    COrbDatabaseBase::GetDBByType(db, kOrbDBTypeFile, 0, 0);
    // Clears just the convert bit; the other mode bits keep their values.
    db->setMode(static_cast<uint16_t>(db->getMode() & ~kOrbModeConvert));
    db->setJournalling(journalingActive != 0);
    // The engine can report trouble through this code or by throwing. Both ways end in a log
    // message and CFX_E_DATABASE.
    const int32_t code = db->open(COrbString(name.c_str()), kOrbPermReadWrite, true);
    if (code != 0) {
      char text[128];
      std::snprintf(text, sizeof text, "failed to open storage in CcfxOrbStorage::UpdateSchemaVersions, error 0x%08" PRIX32,
                    static_cast<uint32_t>(code));
      LogMessage(text, 1);
      return CFX_E_DATABASE;
    }
    SchemaList active, registered;
    // Each step runs only if the one before succeeded, and hr carries the first failure past the
    // close below, so a failed collection still closes the file.
    HRESULT hr = CollectActiveSchemas(db, active);
    if (SUCCEEDED(hr)) hr = CollectRegisteredSchemas(registrar, registered);
    if (SUCCEEDED(hr))
      hr = CollectSchemaChanges(active, registered, db->getFileUserFormat(), added, removed, upgraded, downgraded,
                                *newVersion);
    // Either pointer may be null. The location's link to this local database is cleared before the
    // close.
    COrbContainerStream* stream = db->getStream();
    if (stream != nullptr && stream->getLocation() != nullptr) stream->getLocation()->setTargetDatabase(nullptr);
    db->close(false);
    return hr;
  } catch (...) {
    LogMessage("failed to open storage in CcfxOrbStorage::UpdateSchemaVersions, unknown exception", 1);
    return CFX_E_DATABASE;
  }
}

// ---- Applying

HRESULT CcfxOrbStorage::ApplySchemaChanges(const SchemaList& added, const SchemaList&, const UpgradeList& upgraded,
                                           const UpgradeList& downgraded, COrbDatabaseBase* db) {
  // A named storage is created empty at every open, so there are no earlier dictionary records to
  // bring up to date.
  if (namedStorage) return S_OK;
  if (db == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  // Stays false when there is nothing to write, which spares an unchanged storage the commit. An
  // exception in the loops returns before the commit is reached.
  bool commitDue = false;
  try {
    for (const SchemaInfo& info : added) {
      Record record;
      COrbPersistBase::GetByClassID(record, kOrbDictionaryClassID, nullptr);
      if (!record) continue;
      EOrbGuid id;
      std::memcpy(id.fBytes, &info.id, sizeof id.fBytes);
      // The record joins the database only when its ID and both versions were set; an incomplete
      // one is dropped, and the loop goes on with the next dictionary.
      if (record->setValue(kIdentifierTag, kOrbGuidType, &id) &&
          WriteVersions(record, info.firstVersion, info.secondVersion)) {
        db->addObject(record, true, nullptr);
        commitDue = true;
      }
    }
    for (const _cfxStorageUpgrade& change : upgraded) {
      Record record;
      // The file may have no record for this ID. The version write is then skipped, but the
      // dictionary's classes are still marked below.
      FindDictionaryRecord(db, change.dictionaryID, record);
      if (record) WriteVersions(record, change.newSchemaVersion, change.newSchemaVersion);
      CcfxOrbClassMap::DictionaryData* dictionary = nullptr;
      // Marks every class of the upgraded dictionary as changed. This has to happen before
      // InitClassMap calls EnsureAllChangedClasses at its end.
      if (SUCCEEDED(classMap.FindDictionaryData(change.dictionaryID, true, &dictionary)) && dictionary != nullptr)
        for (CcfxOrbClassMap::ClassData* data : dictionary->classes) data->changed = true;
      commitDue = true;
    }
    // A downgrade rewrites the record's versions but, unlike an upgrade, marks no classes as
    // changed.
    for (const _cfxStorageUpgrade& change : downgraded) {
      Record record;
      FindDictionaryRecord(db, change.dictionaryID, record);
      if (record) WriteVersions(record, change.newSchemaVersion, change.newSchemaVersion);
      commitDue = true;
    }
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception applying schema changes", 1);
    return CFX_E_DATABASE;
  }
  if (!commitDue) return S_OK;
  try {
    db->setDirty(2, nullptr);
    db->commit(0, true);
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception applying schema changes", 1);
    return CFX_E_DATABASE;
  }
  return S_OK;
}

// Sets the format on the engine's global environment, and does nothing while that does not exist.
// InitClassMap also sets the same version on the database itself.
void CcfxOrbStorage::SetDefaultUserFormat(uint32_t version) {
  if (COrbEnvironment::FEnvironment != nullptr) COrbEnvironment::FEnvironment->setUserFormat(version);
}

HRESULT CcfxOrbStorage::CollectUpgradedCompatabilityDictionaries(SchemaList&) { return S_OK; }

HRESULT CcfxOrbStorage::HackUpgrades(const SchemaList&, UpgradeList&) { return S_OK; }

// ---- Upgrade records

HRESULT CcfxOrbStorage::GetUpgradeInfo(uint32_t capacity, _cfxStorageUpgrade* buffer, uint32_t* count) {
  // The buffer must not be null even when the caller only wants the count.
  if (buffer == nullptr || count == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  const auto size = static_cast<uint32_t>(upgradeInfo.size());
  *count = size;
  // The needed count is already stored by now, so a caller can retry with a larger buffer. With 3
  // records and a capacity of 2, the count is 3, the result is S_FALSE and nothing is copied.
  if (capacity < size) return S_FALSE;
  std::copy(upgradeInfo.begin(), upgradeInfo.end(), buffer);
  return S_OK;
}

HRESULT CcfxOrbStorage::SetUpgradeInfo(uint32_t count, const _cfxStorageUpgrade* records) {
  // A null pointer is accepted with a count of zero, which empties the list.
  if (count != 0 && records == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  try {
    // The new list is built aside and swapped in only when complete, so running out of memory
    // leaves the old records as they were.
    UpgradeList copy;
    for (uint32_t i = 0; i < count; ++i) copy.push_back(records[i]);
    upgradeInfo.swap(copy);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- Meta classes on demand

HRESULT CcfxOrbStorage::LoadOrbMetaClass(int32_t classID) {
  // Looks up the dictionary that owns the class and registers the meta classes of all its classes,
  // not just the one asked for.
  CcfxOrbLock lock;
  CcfxOrbClassMap::ClassData* data = nullptr;
  HRESULT hr = classMap.FindClassData(classID, true, &data);
  if (FAILED(hr)) return hr;
  // The engine is asking again for the class whose lookup is under way below. Stopping here ends
  // what would otherwise be endless recursion between the lookup and this method.
  if (classID == gLoadingClassID) {
    std::string name;
    if (data->dictionary != nullptr)
      for (const wchar_t* c = data->dictionary->libraryPath; *c != 0; ++c) name.push_back(static_cast<char>(*c));
    char text[512];
    std::snprintf(text, sizeof text,
                  "CcfxOrbStorage::LoadOrbMetaClass() - class ID %" PRId32
                  " is missing from the global COrbMetaClassTable after loading \"%s\"",
                  classID, name.c_str());
    LogMessage(text, 1);
    return E_FAIL;
  }
  hr = S_OK;
  if (data->dictionary != nullptr) {
    for (CcfxOrbClassMap::ClassData* member : data->dictionary->classes) {
      // The old value is kept and put back because loads can nest: a lookup for one class may lead
      // to a request for a different one, and the outer load must then find its own ID again.
      const int32_t saved = gLoadingClassID;
      gLoadingClassID = classID;
      COrbMetaClass* meta = COrbMetaClassBase::FindByID(member->orbClassID);
      gLoadingClassID = saved;
      if (meta == nullptr) {
        // The first class without a meta class ends the loop. Those registered before it stay
        // registered.
        hr = E_FAIL;
        break;
      }
      // The database can still be null here: InitClassMap patches the dictionaries, which looks up
      // meta classes, before it obtains the database.
      if (database) database->registerMeta(meta);
    }
  }
  // Runs after a failure too, since some classes may have been registered before the loop stopped.
  if (database) database->sortMetaClasses();
  return hr;
}

// Answers the engine with 1 when the missing class could be loaded and 0 otherwise, including for
// notifications of other kinds.
int32_t CcfxOrbStorage::OnEnvironmentNotify(uint32_t code, const void*, int32_t classID, CcfxOrbStorage* storage) {
  if (code != kNotifyMissingMetaClass || storage == nullptr) return 0;
  // LoadOrbMetaClass takes the same lock again on this thread, so CcfxOrbLock has to remain
  // re-entrant.
  CcfxOrbLock lock;
  return SUCCEEDED(storage->LoadOrbMetaClass(classID)) ? 1 : 0;
}

// ---- Opening under the new version

HRESULT CcfxOrbStorage::PatchDataDictionaries(uint32_t version, const UpgradeList& upgraded) {
  // Handles upgraded dictionaries only, and the first failure ends the loop. `version` is the
  // storage's new schema version, not the version of the component being patched.
  for (const _cfxStorageUpgrade& change : upgraded) {
    if (registrar == nullptr) return E_POINTER;
    cfxComponent2 component{};
    component.size = sizeof component;
    const HRESULT hr = registrar->GetComponent(change.dictionaryID, &component);
    if (FAILED(hr)) {
      char text[200];
      std::snprintf(text, sizeof text, "CcfxOrbStorage::PatchDataDictionaries() - GetComponent(%s) failed, error 0x%08" PRIX32,
                    GuidText(change.dictionaryID).c_str(), static_cast<uint32_t>(hr));
      LogMessage(text, 1);
      return hr;
    }
    std::string name;
    for (const wchar_t* c = component.name; c != nullptr && *c != 0; ++c) name.push_back(static_cast<char>(*c));
    char text[400];
    std::snprintf(text, sizeof text,
                  "CcfxOrbStorage::PatchDataDictionaries() - patching dictionary \"%s\", version=%" PRIu32
                  ", lastInstalledSchemaVersion=%" PRId32,
                  name.c_str(), component.schemaVersion, static_cast<int32_t>(change.oldSchemaVersion));
    LogMessage(text, 0x20);
    const HRESULT patched = PatchDataDictionary(version, component);
    // Freed before the result is tested, so the component's contents are released whether or not
    // the patch worked.
    cfxutilsFreeComponent2(&component);
    if (FAILED(patched)) return patched;
  }
  return S_OK;
}

// A format member a dictionary declared takes the new version as its lowest user
// format when the component never recorded an installed schema, or recorded one
// below that lowest format; the engine's own members are never changed.
HRESULT CcfxOrbStorage::PatchDataDictionary(uint32_t version, const cfxComponent2& component) {
  CcfxOrbLock lock;
  CcfxOrbClassMap::DictionaryData* dictionary = nullptr;
  const HRESULT hr = classMap.FindDictionaryData(component.id, true, &dictionary);
  if (FAILED(hr)) return hr;
  const uint32_t installed = component.lastInstalledSchemaVersion;
  for (CcfxOrbClassMap::ClassData* data : dictionary->classes) {
    COrbMetaClass* meta = nullptr;
    try {
      meta = COrbMetaClassBase::GetMetaClass(data->orbClassID);
    } catch (int32_t) {
      // The engine reports a class it cannot find by throwing; here it is logged.
    }
    if (meta == nullptr) {
      const std::string text = "CcfxOrbStorage::PatchDataDictionary() - failed to GetMetaClass for class ID " +
                               std::to_string(data->orbClassID);
      LogMessage(text.c_str(), 1);
      // One unknown class does not stop the patch; the dictionary's other classes are still
      // handled and the method can still succeed.
      continue;
    }
    COrbRecordMember* record = meta->getMembers();
    for (COrbMember* member = record != nullptr ? record->getEmbeddedMembers() : nullptr; member != nullptr;
         member = member->getNext()) {
      // The embedded members form a linked list of mixed types. The cast picks out the format
      // members, and a nonzero engine marker excludes the engine's own.
      auto* format = dynamic_cast<COrbFormatMember*>(member);
      if (format == nullptr || format->getEngineMarker() != 0) continue;
      // The all-ones value needs its own test because, being unsigned, it is never below a lowest
      // format. With version 8 and a member covering 6 to 9, an installed version of 4 changes the
      // range to 8 to 9, while an installed version of 6 leaves it alone.
      if (installed == 0xFFFFFFFFu || installed < format->getMinUserFormat())
        format->setUserFormats(version, format->getMaxUserFormat());
    }
  }
  return hr;
}

HRESULT CcfxOrbStorage::InitClassMap(const cfxStartupOptions* options, uint32_t newVersion, const SchemaList& added,
                                     const SchemaList& removed, const UpgradeList& upgraded,
                                     const UpgradeList& downgraded) {
  if (options == nullptr) return E_POINTER;
  std::string name;
  for (const wchar_t* c = options->storageName; c != nullptr && *c != 0; ++c) name.push_back(static_cast<char>(*c));
  if (name.size() > kMaxFileName) return E_INVALIDARG;
  try {
    LogMessage("CcfxOrbStorage::InitClassMap - Initializing class map", 0x20);
    // Must come first: PatchDataDictionary and ApplySchemaChanges both look dictionaries up in
    // this map.
    HRESULT hr = classMap.Initialize(options->storageName, false, namedStorage);
    if (FAILED(hr)) return hr;
    // The format members are patched and the new version is set before the file is opened, so the
    // open already works with the new formats.
    hr = PatchDataDictionaries(newVersion, upgraded);
    if (FAILED(hr)) return hr;
    SetDefaultUserFormat(newVersion);
    COrbDatabaseBase::GetDBByType(database, kOrbDBTypeFile, 0, 0);
    database->setUserFormat(newVersion);
    // A named storage is a scratch storage: its file starts empty at every open.
    if (namedStorage) {
      database->setFileSpec(COrbString(name.c_str()));
      database->create();
    }
    LogMessage("CcfxOrbStorage::InitClassMap - Opening the database", 0x20);
    database->setJournalling(journalingActive != 0);
    const int32_t code = database->open(COrbString(name.c_str()), kOrbPermReadWrite, true);
    if (code != 0) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "CcfxOrbStorage::InitClassMap - failed to open storage in CcfxOrbStorage::InitClassMap, error "
                    "0x%08" PRIX32,
                    static_cast<uint32_t>(code));
      LogMessage(text, 1);
      return CFX_E_DATABASE;
    }
    // Checked before any dictionary record is rewritten, so a file that fails the check gets no
    // schema changes.
    hr = ValidateDBStructuralIntegrity();
    if (FAILED(hr)) return hr;
    LogMessage("CcfxOrbStorage::InitClassMap - Collecting Upgraded Compatability Dictionaries", 0x20);
    SchemaList compatibility;
    CollectUpgradedCompatabilityDictionaries(compatibility);
    // Copied first and swapped after, so a failed allocation keeps the previous records. From here
    // GetUpgradeInfo hands out this run's upgrades.
    UpgradeList copy(upgraded);
    upgradeInfo.swap(copy);
    LogMessage("CcfxOrbStorage::InitClassMap - Applying schema changes", 0x20);
    hr = ApplySchemaChanges(added, removed, upgraded, downgraded, database);
    if (FAILED(hr)) return hr;
    LogMessage("CcfxOrbStorage::InitClassMap - Hacking Upgrades To Include Compatability Issues", 0x20);
    HackUpgrades(compatibility, upgradeInfo);
    LogMessage("Ensuring all changed classes", 0x20);
    // Comes last because it depends on the changed marks that ApplySchemaChanges set for the
    // upgraded dictionaries. Its result is the result of the whole open.
    return EnsureAllChangedClasses();
  } catch (...) {
    LogMessage("CcfxOrbStorage::InitClassMap - failed to open storage in CcfxOrbStorage::InitClassMap, unknown exception",
               1);
    return CFX_E_DATABASE;
  }
}
