// The configuration as a storage: operations passed through to the attached
// storage, and those that hand out or take objects, which are wrapped as
// configuration objects on the way out.
#include <memory>
#include <new>

#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxCfgSmartObject.h"
#include "source/Servers/In/Orb/experts/CcfxCfgObjectExpert.h"
#include "source/Servers/In/Orb/config/CcfxCfgObject.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/config/cfxThrough.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"

namespace {

// A typed read of one object's attribute through the configuration's own object.
template <class Value>
HRESULT ReadAttribute(CcfxCfgConfiguration* configuration, const cfxID& id,
                      HRESULT (IcfxObject::*read)(cfxAttributeID, Value*), cfxAttributeID attribute, Value* out) {
  // The read goes through the wrapped object, so an object claimed by an expert is read through
  // its CcfxCfgSmartObject, not directly from the storage. If the object can't be fetched, out is
  // left as it was.
  IcfxObject* object = nullptr;
  HRESULT result = static_cast<IcfxStorage*>(configuration)->GetObject(id, &object);
  if (FAILED(result)) return result;
  result = (object->*read)(attribute, out);
  object->Release();
  return result;
}

}  // namespace

// ---- Passed straight through

HRESULT CcfxCfgConfiguration::GetURL(wchar_t** url) { return storage_ ? storage_->GetURL(url) : E_FAIL; }
// These calls share one rule: without an attached storage they answer E_FAIL and leave the output
// argument untouched, so a caller must not read it after a failure.
HRESULT CcfxCfgConfiguration::SetLocale(cfxLocale locale) { return storage_ ? storage_->SetLocale(locale) : E_FAIL; }
HRESULT CcfxCfgConfiguration::GetLocale(cfxLocale* out) { return storage_ ? storage_->GetLocale(out) : E_FAIL; }
HRESULT CcfxCfgConfiguration::CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  return storage_ ? storage_->CreateClassQuery(classID, deep, op, out) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  return storage_ ? storage_->CreateObjectQuery(classID, deep, op, out) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::GetClass(cfxID classID, IcfxClass** out) {
  return storage_ ? storage_->GetClass(classID, out) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::EnumClasses(IcfxQuery* query, IcfxEnumID** out) {
  return storage_ ? storage_->EnumClasses(query, out) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  return storage_ ? storage_->AddObserver(mask, target, observer) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::RemoveObserver(IcfxStorageObserver* observer) {
  return storage_ ? storage_->RemoveObserver(observer) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::ReserveSpace(cfxID classID, uint32_t count) {
  return storage_ ? storage_->ReserveSpace(classID, count) : E_FAIL;
}
// This overload hands out IDs, not objects, so nothing has to be wrapped. The overload that yields
// objects goes through InternalEnumObjects.
HRESULT CcfxCfgConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumID** out) {
  return storage_ ? storage_->EnumObjects(query, out) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::AddIndex(cfxID classID, cfxAttributeID id) {
  return storage_ ? storage_->AddIndex(classID, id) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::RemoveIndex(cfxID classID, cfxAttributeID id) {
  return storage_ ? storage_->RemoveIndex(classID, id) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::UpdateIndices() { return storage_ ? storage_->UpdateIndices() : E_FAIL; }

// The storage recognises the caller's configuration objects itself.
HRESULT CcfxCfgConfiguration::RemoveObjectByClass(cfxID classID, cfxID object) {
  // The removals by class or by object pointer depend on fastStorage_, which is tested separately
  // from storage_. They also lack the leniency that RemoveObject by ID grants to one expert.
  return fastStorage_ ? fastStorage_->RemoveObjectByClass(classID, object) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::RemoveObject(IcfxObject* object) {
  return fastStorage_ ? fastStorage_->RemoveObject(object) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::RemoveObjects(uint32_t count, IcfxObject** objects) {
  return fastStorage_ ? fastStorage_->RemoveObjects(count, objects) : E_FAIL;
}
HRESULT CcfxCfgConfiguration::GetClassByID(int32_t databaseClassID, IcfxClass** out) {
  return internalStorage_ ? internalStorage_->GetClassByID(databaseClassID, out) : E_FAIL;
}

// The purge is not a method of the storage pointer held here, so the storage's IcfxAtomicCommit
// interface is used for this one call.
HRESULT CcfxCfgConfiguration::PurgeRemovedObjects() {
  return cfxThrough<IcfxAtomicCommit>(storage_, IID_IcfxAtomicCommit,
                                      [](IcfxAtomicCommit* commit) { return commit->PurgeRemovedObjects(); });
}
// The dictionary calls from here on use internalStorage_ and not storage_, so they depend on that
// pointer being set.
HRESULT CcfxCfgConfiguration::EnumDependencies(IcfxEnumDictionaryDependency** out) {
  return cfxThrough<IcfxDictionaryDependencies>(internalStorage_, IID_IcfxDictionaryDependencies,
                                                [&](IcfxDictionaryDependencies* d) { return d->EnumDependencies(out); });
}
HRESULT CcfxCfgConfiguration::DependencyQuery(uint32_t value) {
  return cfxThrough<IcfxDictionaryDependencies>(internalStorage_, IID_IcfxDictionaryDependencies,
                                                [&](IcfxDictionaryDependencies* d) { return d->DependencyQuery(value); });
}
HRESULT CcfxCfgConfiguration::Operation5(cfxID value) {
  return cfxThrough<IcfxDictionaryDependencies>(internalStorage_, IID_IcfxDictionaryDependencies,
                                                [&](IcfxDictionaryDependencies* d) { return d->Operation5(value); });
}
HRESULT CcfxCfgConfiguration::GetDictionary(cfxID classID, cfxID* dictionary) {
  return cfxThrough<IcfxDictionaryMapping>(internalStorage_, IID_IcfxDictionaryMapping,
                                           [&](IcfxDictionaryMapping* m) { return m->GetDictionary(classID, dictionary); });
}
HRESULT CcfxCfgConfiguration::GetClasses(cfxID dictionary, IcfxEnumID** out) {
  return cfxThrough<IcfxDictionaryMapping>(internalStorage_, IID_IcfxDictionaryMapping,
                                           [&](IcfxDictionaryMapping* m) { return m->GetClasses(dictionary, out); });
}

// ---- Rules of their own

HRESULT CcfxCfgConfiguration::Revert() {
  if (storage_ == nullptr) return E_FAIL;
  // A revert asked for from inside a commit, an expert run or an import must not
  // undo the work in progress.
  if (commitRunning_.load(std::memory_order_acquire) || expertsRunning_.load(std::memory_order_acquire) ||
      importRunning_.load(std::memory_order_acquire))
    return S_OK;
  // A caller can't tell a skipped revert from a successful one by the result, since the skipped
  // one answers S_OK.
  return storage_->Revert();
}

// The object is never looked at; only the error code depends on whether a storage is attached.
HRESULT CcfxCfgConfiguration::AddObjectAsRemote(IcfxObject*) { return storage_ ? E_NOTIMPL : E_FAIL; }

HRESULT CcfxCfgConfiguration::RemoveObjects(uint32_t count, cfxID* objects) {
  if (storage_ == nullptr) return E_FAIL;
  // The pointer is tested before the count, so a null array is E_POINTER even when count is 0.
  if (objects == nullptr) return E_POINTER;
  return count == 0 ? S_FALSE : E_NOTIMPL;
}

HRESULT CcfxCfgConfiguration::RemoveObject(cfxID object, IcfxError** out) {
  if (storage_ == nullptr) return E_FAIL;
  // The removal is tried first and its failure judged afterwards, so the lenient expert's removals
  // still take effect where the storage allows them.
  const HRESULT result = storage_->RemoveObject(object, out);
  // Read without its mutex: it is written by the expert run on the thread that
  // calls here through the expert view.
  const CcfxCfgResourceExpert* running = currentExpert_.load(std::memory_order_acquire);
  // Only a failure is softened, and only while that one expert is current. RunWatched and
  // RunAsCurrent clear currentExpert_ after the call, so outside an expert call the storage's
  // failure comes back unchanged.
  if (FAILED(result) && running != nullptr && cfxIsEqualGuid(running->GetComponentID(), kCfxLenientRemovalExpert))
    return S_FALSE;
  return result;
}

// ---- Wrapping

HRESULT CcfxCfgConfiguration::TransformInternalToExternal(IcfxObject* stored, CcfxCfgObject** out) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgConfiguration::TransformInternalToExternal(IcfxObject*, CcfxCfgObject**)";
  *out = nullptr;
  CcfxCfgObjectExpert* expert = nullptr;
  // A failed lookup fails the whole wrap. A successful lookup that leaves expert null means no
  // expert claims the object, and it becomes a CcfxCfgDumbObject below.
  const HRESULT claimed = expertManager_.GetObjectExpert(stored, &expert);
  if (FAILED(claimed)) return claimed;
  CcfxCfgObject* made = nullptr;
  if (!CFX_TEST_POINT_NT()) {
    if (expert != nullptr) made = new (std::nothrow) CcfxCfgSmartObject(this, stored, expert);
    else made = new (std::nothrow) CcfxCfgDumbObject(this, stored);
  }
  if (made == nullptr) {
    // The lookup's reference to the expert is released here only when no object was made.
    // Otherwise it goes along with the new CcfxCfgSmartObject, so releasing it on the success path
    // would be one release too many.
    if (expert != nullptr) expert->Release();
    return cfxOutOfMemory(kSignature);
  }
  *out = made;
  return S_OK;
}

HRESULT CcfxCfgConfiguration::TransformInternalToExternal(CcfxOrbObject* stored, IcfxObject** out) {
  CcfxCfgObject* made = nullptr;
  // The cast to IcfxObjectWithOrbID selects the other overload and the path to IcfxObject. That
  // overload leaves made null on failure, so the output is then null as well.
  const HRESULT result = TransformInternalToExternal(static_cast<IcfxObjectWithOrbID*>(stored), &made);
  *out = made != nullptr ? static_cast<IcfxObject2*>(made) : nullptr;
  return result;
}

HRESULT CcfxCfgConfiguration::WrapForExpert(IcfxObject* stored, IcfxObject** out) {
  static constexpr char kSignature[] = "HRESULT CcfxCfgConfiguration::WrapForExpert(IcfxObject*, IcfxObject**)";
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The object is wrapped twice: first as a dumb object of this configuration, without asking for
  // an expert, then as an object of the expert view. The expert thus works on the view's object,
  // not on the stored one.
  CcfxCfgObject* dumb = new (std::nothrow) CcfxCfgDumbObject(this, stored);
  if (dumb == nullptr) return cfxOutOfMemory(kSignature);
  IcfxObject* view = nullptr;
  const HRESULT result = expertView_->TransformInternalToExternal(static_cast<IcfxObject2*>(dumb), &view);
  // The local reference to the inner object goes whether or not the view could wrap it.
  dumb->Release();
  // On failure the output is not written, so the caller must start with a null pointer or test the
  // result, as ImportObjects does.
  if (SUCCEEDED(result)) *out = view;
  return result;
}

HRESULT CcfxCfgConfiguration::WrapFetched(HRESULT fetched, IcfxObject* stored, IcfxObject** out) {
  // A fetch that succeeds but yields no object is turned into E_FAIL, so a successful result from
  // here comes with an object.
  if (FAILED(fetched) || stored == nullptr) {
    *out = nullptr;
    return FAILED(fetched) ? fetched : E_FAIL;
  }
  CcfxCfgObject* made = nullptr;
  const HRESULT result = TransformInternalToExternal(stored, &made);
  // This function uses up the caller's reference to the stored object, even when wrapping failed.
  // A caller that needs the stored object afterwards must take its own reference first, as
  // CreateInstance does.
  stored->Release();
  *out = made != nullptr ? static_cast<IcfxObject2*>(made) : nullptr;
  return result;
}

// ---- Getting objects

HRESULT CcfxCfgConfiguration::GetObject(cfxID object, IcfxObject** out) {
  // The storage is tested before out, so without a storage the output is not cleared.
  if (storage_ == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  IcfxObject* stored = nullptr;
  const HRESULT fetched = storage_->GetObject(object, &stored);
  return WrapFetched(fetched, stored, out);
}

HRESULT CcfxCfgConfiguration::GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (out == nullptr || (count > 0 && objects == nullptr)) return E_POINTER;
  if (count == 0) return S_FALSE;
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    // With the checks above passed, GetObject writes its output even on failure, which is why the
    // clean-up may look at out[i] too. With count 3 and a failure at index 1, out[0] is released
    // and nulled, out[1] is null and out[2] keeps its old content.
    result = static_cast<IcfxStorage*>(this)->GetObject(objects[i], &out[i]);
    if (FAILED(result)) {
      // Never half a result: what was fetched goes again; what follows is untouched.
      for (uint32_t j = 0; j <= i; ++j) {
        if (out[j] != nullptr) out[j]->Release();
        out[j] = nullptr;
      }
      return result;
    }
  }
  return result;
}

// This and the five typed reads below fetch, wrap and release the object for each single value.
// For several attributes of one object, GetObject followed by direct reads saves that repeated
// work.
HRESULT CcfxCfgConfiguration::GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) {
  return ReadAttribute(this, object, &IcfxObject::GetI32, id, out);
}
HRESULT CcfxCfgConfiguration::GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) {
  return ReadAttribute(this, object, &IcfxObject::GetU32, id, out);
}
HRESULT CcfxCfgConfiguration::GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) {
  return ReadAttribute(this, object, &IcfxObject::GetF64, id, out);
}
HRESULT CcfxCfgConfiguration::GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) {
  return ReadAttribute(this, object, &IcfxObject::GetString, id, out);
}
HRESULT CcfxCfgConfiguration::GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) {
  return ReadAttribute(this, object, &IcfxObject::GetGuid, id, out);
}
HRESULT CcfxCfgConfiguration::GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) {
  return ReadAttribute(this, object, &IcfxObject::GetReference, id, out);
}

HRESULT CcfxCfgConfiguration::GetObject(cfxID object, cfxID classID, IcfxObject** out) {
  if (out == nullptr) return E_POINTER;
  // Unlike the overload without a class ID, this one clears the output when its storage is absent.
  // It also tests fastStorage_ instead of storage_.
  if (fastStorage_ == nullptr) {
    *out = nullptr;
    return E_FAIL;
  }
  IcfxObject* stored = nullptr;
  const HRESULT fetched = fastStorage_->GetObject(object, classID, &stored);
  return WrapFetched(fetched, stored, out);
}

HRESULT CcfxCfgConfiguration::GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) {
  if (objects == nullptr || classes == nullptr || out == nullptr) return E_POINTER;
  if (count == 0) return S_OK;
  HRESULT lastFailure = S_OK;
  uint32_t failures = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Here a failure does not end the loop, in contrast to the overload without class IDs: the
    // other objects are still fetched and kept.
    const HRESULT result = static_cast<IcfxFastStorage*>(this)->GetObject(objects[i], classes[i], &out[i]);
    if (FAILED(result)) {
      out[i] = nullptr;
      lastFailure = result;
      ++failures;
    }
  }
  // With three objects, one failure gives S_FALSE and a null in that slot, while three failures
  // give the code of the last one. After S_FALSE the caller has to test each slot.
  if (failures == count) return lastFailure;
  return failures > 0 ? S_FALSE : S_OK;
}

HRESULT CcfxCfgConfiguration::GetObjectByID(int32_t databaseObjectID, IcfxObject** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  // Without an internal storage the answer is success with a null object, so callers must test the
  // pointer as well as the result.
  if (internalStorage_ == nullptr) {
    *out = nullptr;
    return S_OK;
  }
  IcfxObject* stored = nullptr;
  const HRESULT fetched = internalStorage_->GetObjectByID(databaseObjectID, &stored);
  return WrapFetched(fetched, stored, out);
}

// ---- Creating objects

HRESULT CcfxCfgConfiguration::CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* stored = nullptr;
  // The flag is reduced to 0 or 1, so the storage gets the same value for any nonzero input.
  const HRESULT made = storage_->CreateInstance(classID, flag != 0 ? 1 : 0, &stored);
  // WrapFetched releases the reference that came from the storage. This extra one keeps the object
  // usable for the undo below and is given back at the end under the same condition.
  if (SUCCEEDED(made) && stored != nullptr) stored->AddRef();
  const HRESULT result = WrapFetched(made, stored, out);
  if (SUCCEEDED(made) && stored != nullptr) {
    // An object nobody can be handed is no change anybody made: it goes again,
    // so that the failure changed nothing.
    if (FAILED(result)) {
      cfxID id{};
      // The undo goes to the storage itself, and its outcome is ignored so that the caller gets
      // the reason the wrap failed.
      if (SUCCEEDED(stored->GetID(&id))) storage_->RemoveObject(id, nullptr);
    }
    stored->Release();
  }
  return result;
}

HRESULT CcfxCfgConfiguration::CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxCfgConfiguration::CreateInstances(cfxID, u32, IcfxObject**)";
  if (out == nullptr) return E_POINTER;
  if (count == 0) {
    // Even for count 0 one slot is written, so out must have room for at least one pointer.
    out[0] = nullptr;
    return S_FALSE;
  }
  if (storage_ == nullptr) return E_FAIL;
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
  // The objects are gathered in a private array first, so a failure halfway leaves the caller's
  // array as it was.
  std::unique_ptr<IcfxObject*[]> made(new (std::nothrow) IcfxObject*[count]());
  if (!made) return cfxOutOfMemory(kSignature);
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    result = static_cast<IcfxStorage*>(this)->CreateInstance(classID, 1, &made[i]);
    if (FAILED(result)) {
      // Only the slots before i hold references. CreateInstance clears its output before it
      // creates, so made[i] is null when it fails.
      for (uint32_t j = 0; j < i; ++j) made[j]->Release();
      return result;
    }
  }
  std::copy_n(made.get(), count, out);
  return result;
}

// ---- Enumerating objects

HRESULT CcfxCfgConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // A null query is allowed and passed on as null. Any other query must answer for
  // IID_CcfxOrbQuery, because the enumeration below takes that class and not the interface.
  CcfxOrbQuery* own = nullptr;
  if (query != nullptr && FAILED(query->QueryInterface(IID_CcfxOrbQuery, reinterpret_cast<void**>(&own))))
    return CFX_E_INVALIDOBJECT;
  CcfxOrbEnumExternalObject* made = nullptr;
  const HRESULT result = InternalEnumObjects(own, &made);
  if (SUCCEEDED(result)) *out = made;
  // This gives back the reference QueryInterface took, whether or not the enumeration could be
  // made.
  if (own != nullptr) own->Release();
  return result;
}

HRESULT CcfxCfgConfiguration::InternalEnumObjects(CcfxOrbQuery* query, CcfxOrbEnumExternalObject** out) {
  static constexpr char kSignature[] =
      "HRESULT CcfxCfgConfiguration::InternalEnumObjects(CcfxOrbQuery*, CcfxOrbEnumExternalObject**)";
  *out = nullptr;
  if (fastStorage_ == nullptr) return E_FAIL;
  IcfxEnumObject* inner = nullptr;
  HRESULT result = fastStorage_->EnumObjects(query, &inner);
  if (FAILED(result)) return result;
  void* own = nullptr;
  // The wrapping enumerator is built from the concrete class, so an inner enumerator that does not
  // answer for it can't be used and is released.
  if (FAILED(inner->QueryInterface(IID_CcfxOrbEnumObject, &own))) {
    inner->Release();
    return E_FAIL;
  }
  // The void pointer is turned back into the interface first and into the class second. A direct
  // cast to the class would miss a pointer adjustment if that base is not at the start of the
  // object.
  auto* walk = static_cast<CcfxOrbEnumObject*>(static_cast<IcfxEnumObjectBiDirectional*>(own));
  if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxOrbEnumExternalObject(*walk, this)) == nullptr)
    result = cfxOutOfMemory(kSignature);
  // Two references to the same inner enumerator are held by now, one from EnumObjects and one from
  // QueryInterface, and both are dropped on success and on failure.
  walk->Release();
  inner->Release();
  return result;
}

// ---- Importing objects

HRESULT CcfxCfgConfiguration::ImportFromFile(const wchar_t* file) {
  if (storage_ == nullptr) return E_FAIL;
  if (file == nullptr) return E_POINTER;
  // This entry point has no use for the flag; ReadAndImport needs somewhere to write it.
  bool read = false;
  return ReadAndImport(file, read);
}

HRESULT CcfxCfgConfiguration::ReadAndImport(const wchar_t* file, bool& read) {
  read = false;
  return cfxThrough<IcfxStorageImport2>(storage_, IID_IcfxStorageImport2, [&](IcfxStorageImport2* import) {
    IcfxEnumDictionaryDependency* dictionaries = nullptr;
    IcfxEnumObject* objects = nullptr;
    HRESULT result = import->ImportFromFile2(file, &dictionaries, &objects);
    if (SUCCEEDED(result)) {
      // The flag is set before the objects are imported, so a caller can tell an unreadable file
      // from a file that was read but whose import failed.
      read = true;
      result = ImportObjects(objects, dictionaries);
    }
    // Both enumerators are released on every result, with a null test because a failed read may
    // have produced only one or neither.
    if (dictionaries != nullptr) dictionaries->Release();
    if (objects != nullptr) objects->Release();
    return result;
  });
}

HRESULT CcfxCfgConfiguration::ImportObjects(IcfxEnumObject* objects, IcfxEnumDictionaryDependency* dictionaries) {
  if (objects == nullptr || dictionaries == nullptr) return E_POINTER;
  // The earlier state is remembered so that an import started with experts already disabled does
  // not enable them at its end. The null check comes before, so its early return has nothing to
  // restore.
  const bool wereDisabled = expertManager_.ExpertsDisabled();
  expertManager_.EnableExperts(false);
  HRESULT result = S_OK;
  for (;;) {
    IcfxObject* object = nullptr;
    uint32_t fetched = 0;
    if (objects->Next(1, &object, &fetched) != S_OK || object == nullptr) break;
    uint32_t fileVersion = 0;
    uint32_t registeredVersion = 0;
    HRESULT step = GetDictionaryVersions(object, dictionaries, &fileVersion, &registeredVersion);
    if (SUCCEEDED(step)) {
      // File version 3 against registered version 5 is imported, and so are equal versions; 6
      // against 5 is left out. A dictionary without a record in the file has file version 0 and
      // therefore passes.
      if (fileVersion <= registeredVersion) {
        IcfxObject* view = nullptr;
        step = WrapForExpert(object, &view);
        if (SUCCEEDED(step)) {
          step = expertManager_.ImportObject(view, fileVersion, registeredVersion);
          // An object no expert serves is imported all the same: nothing was left out.
          if (step == S_FALSE) step = S_OK;
          view->Release();
        }
      } else {
        // Written by a newer dictionary than this installation has: left out.
        step = S_FALSE;
      }
    }
    object->Release();
    // A bad object does not stop the import. The first failure wins over everything, and S_FALSE
    // wins over S_OK: the steps S_OK, S_FALSE, E_FAIL, S_OK give E_FAIL, and without the failure
    // they give S_FALSE.
    if (FAILED(step) ? SUCCEEDED(result) : result == S_OK) result = step;
  }
  expertManager_.EnableExperts(!wereDisabled);
  return result;
}

HRESULT CcfxCfgConfiguration::GetDictionaryVersions(IcfxObject* object, IcfxEnumDictionaryDependency* dictionaries,
                                                    uint32_t* fileVersion, uint32_t* registeredVersion) {
  *fileVersion = 0;
  *registeredVersion = 0;
  cfxID dictionary{};
  // The object leads to its class, the class ID to the dictionary that holds it. That dictionary's
  // ID is the key for both version lookups below.
  HRESULT result = cfxThrough<IcfxDictionaryMapping>(storage_, IID_IcfxDictionaryMapping, [&](IcfxDictionaryMapping* map) {
    IcfxClass* objectClass = nullptr;
    HRESULT step = object->GetClass(&objectClass);
    if (FAILED(step)) return step;
    cfxID classID{};
    step = objectClass->GetID(&classID);
    objectClass->Release();
    return FAILED(step) ? step : map->GetDictionary(classID, &dictionary);
  });
  if (FAILED(result)) return result;
  cfxComponent2 component{};
  // The registered version comes from the component with the dictionary's ID. If the registrar
  // can't supply it, the object counts as a failed step in ImportObjects.
  result = registrar_->GetComponent(dictionary, &component);
  if (FAILED(result)) return result;
  *registeredVersion = component.schemaVersion;
  // The component is freed only after its version number has been copied out, and only when
  // GetComponent succeeded.
  cfxutilsFreeComponent2(&component);
  // The same enumerator serves all objects of an import, so each search has to start again at the
  // front; otherwise records passed during an earlier search would be missed.
  if (FAILED(dictionaries->Reset())) return result;
  for (;;) {
    cfxDictionaryDependency record{};
    uint32_t fetched = 0;
    if (dictionaries->Next(1, &record, &fetched) != S_OK) break;
    // The first record with this dictionary's ID decides. Without a match the file version stays 0
    // and the result is still a success.
    if (cfxIsEqualGuid(record.dictionary, dictionary)) {
      *fileVersion = record.secondVersion;
      break;
    }
  }
  return result;
}
