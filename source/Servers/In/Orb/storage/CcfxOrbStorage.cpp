// The storage object's life, identity and the small operations its other parts share.
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbString.h"
#include "source/Common/CcfxBlockReserve.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbClass.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbDatabaseLock.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Tracer.h"
#include "zk/qal/Exception.h"
#include "zk/qal/String.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

constexpr char kSigConstructor[] = "CcfxOrbStorage::CcfxOrbStorage(HRESULT&)";
constexpr wchar_t kInitiatedEventName[] = L"ZK:CFX:AsyncGetCfgInitiatedEvent";
constexpr wchar_t kCompletedEventName[] = L"ZK:CFX:AsyncGetCfgCompletedEvent";

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A new manual-reset event, not set; null when the test point acts or memory or the
// system refuses.
zk::qal::osdep::NamedEvent* MakeEvent(const wchar_t* name, bool fault, HRESULT& hr) {
  if (fault) {
    hr = cfxOutOfMemory(kSigConstructor);
    return nullptr;
  }
  try {
    return new zk::qal::osdep::NamedEvent(zk::qal::String(name), true, false);
  } catch (const std::bad_alloc&) {
    hr = cfxOutOfMemory(kSigConstructor);
  } catch (const zk::qal::exception::Exception& error) {
    // A refused level of the shared directory names itself and the reason.
    cfTraceIfFlagged(error.what(), kCfTraceUnexpected);
    hr = E_FAIL;
  }
  return nullptr;
}

}  // namespace

CcfxOrbStorage::CcfxOrbStorage(HRESULT& hr) {
  hr = S_OK;
  removedObjects.reserve(128);
  CcfxOrbLock lock;
  hr = cfxCreateGuid(&storageId);
  if (FAILED(hr)) return;
  if (!CFX_TEST_POINT_NT()) {
    try {
      blockReserve = std::make_shared<CcfxBlockReserve>();
      pendingChanges = NewPendingList();
    } catch (const std::bad_alloc&) {
      // No list then: the storage answers out of memory below.
    }
  }
  if (pendingChanges == nullptr) {
    hr = cfxOutOfMemory(kSigConstructor);
    return;
  }
  pendingChanges->AddRef();

  BOOL journaling = 1, validate = 1, create = 1;
  uint32_t checkpoints = 100;
  cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       0, nullptr, &journaling, &validate, &checkpoints, &create);
  journalingOption = static_cast<uint32_t>(journaling);
  validateStructure = static_cast<uint32_t>(validate);
  numCheckpoints = checkpoints;
  createCheckpoints = static_cast<uint32_t>(create);
  journalingActive = journalingOption;

  cfgInitiatedEvent = MakeEvent(kInitiatedEventName, CFX_TEST_POINT_NT(), hr);
  if (cfgInitiatedEvent == nullptr) return;
  cfgCompletedEvent = MakeEvent(kCompletedEventName, CFX_TEST_POINT_NT(), hr);
}

// Takes the database mutex: the records of pending removals are changed and the
// database closed, and another thread may be using the same engine. The observer
// manager goes first, outside it: its events thread may be inside a notifier that
// waits for that mutex, and the last release may come on that thread itself.
CcfxOrbStorage::~CcfxOrbStorage() {
  delete pendingNotifierRemoval;
  delete observerManager;
  CcfxOrbLock lock;
  LogMessage("In CcfxOrbStorage dtor", 0x20);
  delete cfgInitiatedEvent;
  delete cfgCompletedEvent;
  if (pendingChanges != nullptr) pendingChanges->Release();
  DropHeldLists();
  // Lists still held elsewhere free their blocks from now on.
  if (blockReserve != nullptr) blockReserve->Close();
  for (CcfxOrbObject* object : removedObjects) {
    try {
      object->GetRecord()->setTemporary(false);
    } catch (int32_t) {
    } catch (...) {
      LogMessage("Fatal error: Caught DB exception from setTemporary", 1);
    }
    object->Release();
  }
  removedObjects.clear();
  committedRemovals.clear();
  ReleaseClassCache();
  CloseDatabase();
  if (registrar != nullptr) registrar->Release();
  database.clear();
  // Unloading a dictionary takes its classes out of the engine's global tables:
  // under the database mutex, since another storage may be opening meanwhile (the
  // last release may come on the events thread).
  classMap.UnloadLibraries();
  RemoveEnvironmentNotify();
}

// ---- IUnknown

HRESULT CcfxOrbStorage::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  void* answer = nullptr;
  if (SameGuid(iid, IID_IUnknown) || SameGuid(iid, IID_IcfxStorage) || SameGuid(iid, CLSID_CcfxOrbStorage))
    answer = static_cast<IcfxStorage*>(this);
  else if (SameGuid(iid, IID_IcfxStorageForDowngrade))
    answer = static_cast<IcfxStorageForDowngrade*>(this);
  else if (SameGuid(iid, IID_IcfxFastStorage))
    answer = static_cast<IcfxFastStorage*>(this);
  else if (SameGuid(iid, IID_IcfxAtomicCommit))
    answer = static_cast<IcfxAtomicCommit*>(this);
  else if (SameGuid(iid, IID_IcfxChangeTarget))
    answer = static_cast<IcfxChangeTarget*>(this);
  else if (SameGuid(iid, IID_IcfxAsyncChangeNotifier))
    answer = static_cast<IcfxAsyncChangeNotifier*>(this);
  else if (SameGuid(iid, IID_IcfxStorageImport))
    answer = static_cast<IcfxStorageImport*>(this);
  else if (SameGuid(iid, IID_IcfxDictionaryDependencies))
    answer = static_cast<IcfxDictionaryDependencies*>(this);
  else if (SameGuid(iid, IID_IcfxDictionaryMapping))
    answer = static_cast<IcfxDictionaryMapping*>(this);
  else if (SameGuid(iid, IID_IcfxStorageUpgraded))
    answer = static_cast<IcfxStorageUpgraded*>(this);
  else if (SameGuid(iid, IID_IcfxStorageDowngraded))
    answer = static_cast<IcfxStorageDowngraded*>(this);
  else if (SameGuid(iid, IID_IcfxStorageRelease))
    answer = static_cast<IcfxStorageRelease*>(this);
  else if (SameGuid(iid, IID_IcfxChangeListSource))
    answer = static_cast<IcfxChangeListSource*>(this);
  else if (SameGuid(iid, IID_IcfxStorageImport2))
    answer = static_cast<IcfxStorageImport2*>(this);
  else if (SameGuid(iid, IID_IcfxInternalStorage))
    answer = static_cast<IcfxInternalStorage*>(this);
  else if (SameGuid(iid, IID_IcfxHeldTransaction))
    answer = static_cast<IcfxHeldTransaction*>(this);
  else if (SameGuid(iid, IID_IcfxStorageInitialized))
    answer = static_cast<IcfxStorageInitialized*>(this);
  if (answer == nullptr) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *out = answer;
  return S_OK;
}

uint32_t CcfxOrbStorage::AddRef() { return static_cast<uint32_t>(refCount.increment()); }

uint32_t CcfxOrbStorage::Release() {
  const int32_t left = refCount.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

// ---- Operations the in-process storage does not support

HRESULT CcfxOrbStorage::SetLocale(cfxLocale) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::GetLocale(cfxLocale*) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  return CreateObjectQuery(classID, deep, op, out);
}
HRESULT CcfxOrbStorage::ExportToFile(uint32_t, cfxID*, const wchar_t*) { return E_FAIL; }
HRESULT CcfxOrbStorage::ReserveSpace(cfxID, uint32_t) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::AddObjectAsRemote(IcfxObject* object) { return object == nullptr ? E_POINTER : E_NOTIMPL; }
HRESULT CcfxOrbStorage::AddIndex(cfxID, cfxAttributeID) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::RemoveIndex(cfxID, cfxAttributeID) { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::UpdateIndices() { return E_NOTIMPL; }
HRESULT CcfxOrbStorage::NotifyAddChildObjectChange(IcfxObject*) { return S_OK; }
HRESULT CcfxOrbStorage::ImportWithChangesEx(const wchar_t* file, IcfxChangeList** out1, IcfxChangeList** out2) {
  return ImportWithChanges(file, out1, out2);
}
HRESULT CcfxOrbStorage::DependencyQuery(uint32_t) { return E_FAIL; }
HRESULT CcfxOrbStorage::Operation5(cfxID) { return E_FAIL; }
HRESULT CcfxOrbStorage::SaveCompleted(const wchar_t*) { return S_OK; }
HRESULT CcfxOrbStorage::ImportFromFile2(const wchar_t*, IcfxEnumDictionaryDependency**, IcfxEnumObject**) {
  return E_FAIL;
}

// ---- File persistence and names

HRESULT CcfxOrbStorage::GetURL(wchar_t** url) {
  if (url == nullptr) return E_POINTER;
  *url = nullptr;
  CcfxOrbLock lock;
  if (!database) return E_NOTIMPL;
  COrbUnicode path;
  database->getPathName(path);
  if (path.length() == 0) return E_NOTIMPL;
  return cfxDuplicateString2(path.c_str(), url);
}

HRESULT CcfxOrbStorage::GetCurFile(wchar_t** fileName) { return GetURL(fileName); }

HRESULT CcfxOrbStorage::GetClassID(GUID* out) {
  if (out == nullptr) return E_POINTER;
  *out = CLSID_CcfxOrbStorage;
  return S_OK;
}

HRESULT CcfxOrbStorage::IsDirty() {
  CcfxOrbLock lock;
  return database && database->isDirty() ? S_OK : S_FALSE;
}

// The engine keeps a file name in a fixed string that cuts what does not fit; a cut
// name would name another file, so such a name is refused before anything changes.
HRESULT CcfxOrbStorage::Save(const wchar_t* fileName, BOOL) {
  if (fileName == nullptr) return E_POINTER;
  CcfxOrbLock lock;
  const size_t length = std::wcslen(fileName);
  if (length > kMaxFileName) return E_INVALIDARG;
  try {
    COrbUnicode current;
    if (database) database->getPathName(current);
    if (static_cast<size_t>(current.length()) == length && std::wmemcmp(current.c_str(), fileName, length) == 0)
      return Commit(0, nullptr);
    const zk::qal::ANSIString narrow{zk::qal::String(fileName)};
    if (std::strlen(narrow.c_str()) >= static_cast<size_t>(COrbString::kMaxLength)) return E_INVALIDARG;
    if (!database) return E_FAIL;
    guidIndex.Reset();
    database->setFileSpec(COrbString(narrow.c_str()));
    if (database->create() != 0) return E_FAIL;
    if (database->open(kOrbPermReadWrite, false) != 0) return E_FAIL;
    return Commit(0, nullptr);
  } catch (...) {
    LogMessage("Fatal error: Caught exception saving orb db", 1);
    return E_FAIL;
  }
}

HRESULT CcfxOrbStorage::ReleaseStorage() {
  CcfxOrbLock lock;
  return CloseDatabase();
}

HRESULT CcfxOrbStorage::CloseDatabase() {
  CcfxOrbLock lock;
  guidIndex.Reset();
  if (!database) return S_OK;
  try {
    COrbContainerStream* stream = database->getStream();
    if (stream != nullptr && stream->getLocation() != nullptr) stream->getLocation()->setTargetDatabase(nullptr);
    if (database->isOpen()) database->close(false);
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception close", 1);
  }
  return S_OK;
}

// ---- Shared operations

void CcfxOrbStorage::LogMessage(const char* text, uint32_t categories) const { cfTraceIfFlagged(text, categories); }

HRESULT CcfxOrbStorage::CommitDatabase() {
  CcfxOrbLock lock;
  if (transactionHeld) return S_OK;
  opsSinceCommit = 0;
  try {
    // A database refusing commits refuses this one too, whose changes the failure
    // took back; the reload below lets the next one through.
    database->commit(0, true, nullptr);
  } catch (int32_t) {
    // A disk that failed once usually takes the rollback: a service must not need
    // a reopen to commit again.
    (void)ReloadIfRefused();
    return CFX_E_DISKFULL;
  } catch (...) {
    LogMessage("Fatal error: Caught DB exception commit", 1);
    return E_FAIL;
  }
  try {
    for (CcfxOrbObject* object : removedObjects) committedRemovals.insert(object->GetRecord()->getID());
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory("HRESULT CcfxOrbStorage::CommitDatabase()");
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::UnwrapObject(IcfxObject* object, CcfxOrbObject** out) {
  *out = nullptr;
  if (object == nullptr) return E_POINTER;
  void* found = nullptr;
  const HRESULT hr = object->QueryInterface(IID_CcfxOrbObject, &found);
  if (hr == E_NOINTERFACE) return CFX_E_INVALIDOBJECT;
  if (FAILED(hr)) return hr;
  // The identity answer is the primary interface of the object itself.
  *out = static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(found));
  if ((*out)->GetOrbStorage() != this) {
    (*out)->Release();
    *out = nullptr;
    return CFX_E_INVALIDOBJECT;
  }
  return S_OK;
}

HRESULT CcfxOrbStorage::RemoveStorageObject(IcfxObject* object) {
  CcfxOrbObject* own = nullptr;
  HRESULT hr = UnwrapObject(object, &own);
  if (FAILED(hr)) return hr;
  {
    CcfxOrbLock lock;
    hr = RemoveRecord(own->GetRecord(), TemporaryFlag::kSet);
  }
  own->Release();
  return hr;
}

HRESULT CcfxOrbStorage::UndoRemoveObjectChange(IcfxObject* object) {
  CcfxOrbLock lock;
  CcfxOrbObject* own = nullptr;
  if (FAILED(UnwrapObject(object, &own))) return S_OK;
  // Several wrappers may stand for one record: the pending removal is the record's.
  for (size_t i = 0; i < removedObjects.size(); ++i) {
    if (removedObjects[i]->GetRecord() != own->GetRecord()) continue;
    CcfxOrbObject* listed = removedObjects[i];
    removedObjects.erase(removedObjects.begin() + static_cast<std::ptrdiff_t>(i));
    committedRemovals.erase(listed->GetRecord()->getID());
    listed->Release();
    break;
  }
  try {
    own->GetRecord()->setTemporary(false);
  } catch (...) {
    // The removal stays undone in the list; the next purge finds the flag as it is.
  }
  own->Release();
  return S_OK;
}

HRESULT CcfxOrbStorage::UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                               const cfxValue* oldValues) {
  CcfxOrbLock lock;
  for (uint32_t i = 0; i < count; ++i) cfxSetValue(object, ids[i], &oldValues[i]);
  return S_OK;
}

HRESULT CcfxOrbStorage::UnregisterMetaClass(int32_t classID) {
  CcfxOrbLock lock;
  COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
  if (meta == nullptr) return E_FAIL;
  COrbMetaClassBase::Unregister(meta);
  return S_OK;
}

bool CcfxOrbStorage::IsCopiedAttribute(cfxAttributeID id) { return id != kIdentifierTag && id != kClassIDTag; }

bool CcfxOrbStorage::IsNonNullGuid(const cfxID& id) { return !SameGuid(id, kCfxNilID); }

// ---- Recording attribute changes

namespace {

// A GUID value that borrows a copy of value's GUID, which outlives the list taking value.
struct KeptGuid {
  explicit KeptGuid(const cfxValue* value) {
    if (value == nullptr || value->type != cfxGuidType || value->payload.guid == nullptr) return;
    guid = *value->payload.guid;
    kept.type = cfxGuidType;
    kept.payload.guid = &guid;
  }
  KeptGuid(const KeptGuid&) = delete;
  KeptGuid& operator=(const KeptGuid&) = delete;
  GUID guid{};
  cfxValue kept{};
};

}  // namespace

CcfxChangeList* CcfxOrbStorage::NewPendingList() {
  auto* list = new (std::nothrow) CcfxChangeList(8, storageId, L"cfx");
  if (list != nullptr) list->SetBlockReserve(blockReserve);
  return list;
}

void* CcfxOrbStorage::NewValueBytes(size_t size) {
  void* bytes = blockReserve != nullptr ? blockReserve->Take(size) : nullptr;
  return bytes != nullptr ? bytes : std::malloc(size);
}

HRESULT CcfxOrbStorage::AppendModifyObjectChange(IcfxObject* object, cfxAttributeID internalID,
                                                 cfxValue* oldValue, const cfxValue* newValue) {
  CcfxOrbLock lock;
  if (pendingChanges == nullptr) return E_OUTOFMEMORY;
  const KeptGuid before(oldValue);
  const HRESULT hr = pendingChanges->TakeModifyObject(object, cfxAttributeIDInternalToExternal(internalID), oldValue,
                                                      newValue, 0);
  if (SUCCEEDED(hr) && internalID == kIdentifierTag) NoteIdentifier(object, &before.kept, newValue);
  if (SUCCEEDED(hr))
    if (auto* stored = dynamic_cast<CcfxOrbObject*>(object)) NoteListed(stored);
  return hr;
}
