/*
 * Forwards storage and configuration calls to configuration_ and translates object pointers at the
 * boundary, so callers hold view objects while the layer below sees its own. Incoming objects go
 * through TransformExternalToInternal, which lends a pointer. Results come back through
 * TransformInternalToExternal, mostly by way of WrapFetched, WrapReference or WrapAll, which also
 * settle who releases the fetched reference. Calls that create, add or remove objects run inside
 * Locked and leave the quantum with the calling thread, so a sequence of changes has to end in
 * Commit or Revert on that same thread. The view caches nothing: each call reads the configuration
 * afresh.
 */
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"

#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxIppEnumObject.h"
#include "source/Servers/In/Orb/config/CcfxIppObject.h"
#include "source/Servers/In/Orb/config/CcfxIppOrbClass.h"
#include "source/Servers/In/Orb/config/cfxIppArray.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "support/Tracer.h"

// Every checked operation begins with it.
#define CFX_VIEW_LOCKDOWN_CHECK() \
  if (cfxInLockdown()) return E_OUTOFMEMORY

// Converts by way of IcfxConfiguration3, which fixes the base path the pointer takes to
// IcfxConfiguration. Neither this nor InnerFast adds a reference; the pointer is good for as long
// as the configuration lives.
IcfxConfiguration* CcfxIppConfiguration::Inner() const { return static_cast<IcfxConfiguration3*>(configuration_); }
IcfxFastStorage* CcfxIppConfiguration::InnerFast() const { return configuration_; }

// Picks the base subobject that matches the interface asked for, because the three bases have
// different addresses within the view and the caller will use the returned pointer as exactly that
// interface.
HRESULT CcfxIppConfiguration::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  IUnknown* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxStorage) ||
      cfxIsEqualGuid(iid, IID_IcfxConfiguration)) {
    // IUnknown is answered from the IcfxConfiguration base whichever interface the question came
    // through. COM compares IUnknown pointers to decide whether two interfaces belong to one
    // object, so this choice has to stay the same for all callers.
    answer = static_cast<IcfxConfiguration*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastStorage)) {
    answer = static_cast<IcfxFastStorage*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxDictionaryMapping)) {
    answer = static_cast<IcfxDictionaryMapping*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  *out = answer;
  return S_OK;
}

// ---- Conversions

HRESULT CcfxIppConfiguration::TransformInternalToExternal(IcfxObject* inner, IcfxObject** out) {
  static constexpr char kSignature[] = "HRESULT CcfxIppConfiguration::TransformInternalToExternal(IcfxObject*, IcfxObject**)";
  if (inner == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxIppObject* made = nullptr;
  // When the test point fires, the allocation is skipped and `made` stays null, so a simulated
  // failure takes the same reported path as a real one.
  if (CFX_TEST_POINT_NT() || (made = new (std::nothrow) CcfxIppObject(inner, this)) == nullptr)
    return cfxOutOfMemory(kSignature);
  // The caller's pointer comes from the new object's own QueryInterface, which also makes that
  // call's result the result of the wrapping.
  return made->QueryInterface(IID_IcfxObject, reinterpret_cast<void**>(out));
}

// Works as the object overload does, but builds a view class. GetClass is its user here, and it
// releases the fetched class itself, since WrapFetched handles objects only.
HRESULT CcfxIppConfiguration::TransformInternalToExternal(IcfxClass* inner, IcfxClass** out) {
  static constexpr char kSignature[] = "HRESULT CcfxIppConfiguration::TransformInternalToExternal(IcfxClass*, IcfxClass**)";
  if (inner == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxIppOrbClass* made = nullptr;
  if (CFX_TEST_POINT_NT() || (made = new (std::nothrow) CcfxIppOrbClass(inner, this)) == nullptr)
    return cfxOutOfMemory(kSignature);
  return made->QueryInterface(IID_IcfxClass, reinterpret_cast<void**>(out));
}

HRESULT CcfxIppConfiguration::TransformExternalToInternal(IUnknown* object, IcfxObject** out) {
  if (object == nullptr) return E_INVALIDARG;
  if (out == nullptr) return E_POINTER;
  void* asked = nullptr;
  // The private IID serves as a type test: an object that does not know it is not a view object,
  // and its refusal is returned unchanged before `out` is written.
  const HRESULT result = object->QueryInterface(IID_CcfxIppObject, &asked);
  if (FAILED(result)) return result;
  // A void pointer must be cast back to the type it was made from before moving to the derived
  // class. Going straight to CcfxIppObject would skip the address adjustment between the two.
  auto* view = static_cast<CcfxIppObject*>(static_cast<IcfxObject2*>(asked));
  *out = view->Inner();
  // Gives back the reference QueryInterface added. From here the inner pointer is only borrowed,
  // so callers must not release it and must keep their view object until they are done with it.
  view->Release();
  return S_OK;
}

HRESULT CcfxIppConfiguration::WrapFetched(HRESULT fetched, IcfxObject* inner, IcfxObject** out) {
  // A success without an object passes through as it is: S_FALSE with a null inner object stays
  // S_FALSE, and `out` keeps the null the caller put there.
  if (inner == nullptr) return fetched;
  const HRESULT wrapped = SUCCEEDED(fetched) ? TransformInternalToExternal(inner, out) : fetched;
  // Released on success and failure alike. After a successful wrap the view object holds a
  // reference of its own, so the fetched one is surplus.
  inner->Release();
  return wrapped;
}

// WrapFetched goes by SUCCEEDED, which S_FALSE (1) satisfies, so it would wrap an object that came
// with S_FALSE. Dropping that object first makes WrapFetched return the S_FALSE with nothing
// handed out.
HRESULT CcfxIppConfiguration::WrapReference(HRESULT fetched, IcfxObject* inner, IcfxObject** out) {
  // S_FALSE (nothing referenced) hands nothing out.
  if (fetched != S_OK && inner != nullptr) {
    inner->Release();
    inner = nullptr;
  }
  return WrapFetched(fetched, inner, out);
}

HRESULT CcfxIppConfiguration::WrapAll(uint32_t count, IcfxObject** inner, IcfxObject** out) {
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    // The item is read before either slot is cleared. With `inner` and `out` being the same array,
    // clearing out[i] first would lose the object and its reference.
    IcfxObject* item = inner[i];
    inner[i] = nullptr;
    out[i] = nullptr;
    if (item == nullptr) continue;
    // After a failure the loop goes on without wrapping, because the remaining inner objects still
    // have to be released. With three objects and a failure on the second, the third is released
    // unwrapped, and the sweep below then releases the first one's wrapper.
    if (SUCCEEDED(result)) result = TransformInternalToExternal(item, &out[i]);
    item->Release();
  }
  if (FAILED(result)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (out[i] != nullptr) out[i]->Release();
      out[i] = nullptr;
    }
  }
  return result;
}

// ---- Passed through

HRESULT CcfxIppConfiguration::GetURL(wchar_t** url) {
  // The pass-through operations test for lockdown before the configuration is touched. They take
  // no quantum and leave pointer checks to the configuration, which receives the arguments as they
  // came.
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetURL(url);
}
HRESULT CcfxIppConfiguration::SetLocale(cfxLocale locale) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->SetLocale(locale);
}
HRESULT CcfxIppConfiguration::GetLocale(cfxLocale* out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetLocale(out);
}
HRESULT CcfxIppConfiguration::CreateClassQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->CreateClassQuery(classID, deep, op, out);
}
HRESULT CcfxIppConfiguration::CreateObjectQuery(cfxID classID, BOOL deep, cfxQueryOperator op, IcfxQuery** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->CreateObjectQuery(classID, deep, op, out);
}
HRESULT CcfxIppConfiguration::EnumClasses(IcfxQuery* query, IcfxEnumID** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  // An enumerator of IDs carries no object pointers, so it can go out unwrapped. The same holds
  // for the IcfxEnumID form of EnumObjects and for GetClasses.
  return Inner()->EnumClasses(query, out);
}
HRESULT CcfxIppConfiguration::AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->AddObserver(mask, target, observer);
}
HRESULT CcfxIppConfiguration::RemoveObserver(IcfxStorageObserver* observer) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->RemoveObserver(observer);
}
HRESULT CcfxIppConfiguration::ExportToFile(uint32_t count, cfxID* objects, const wchar_t* file) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->ExportToFile(count, objects, file);
}
HRESULT CcfxIppConfiguration::ImportFromFile(const wchar_t* file) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->ImportFromFile(file);
}
HRESULT CcfxIppConfiguration::ReserveSpace(cfxID classID, uint32_t count) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->ReserveSpace(classID, count);
}
HRESULT CcfxIppConfiguration::GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetObjectI32Value(object, id, out);
}
HRESULT CcfxIppConfiguration::GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetObjectU32Value(object, id, out);
}
HRESULT CcfxIppConfiguration::GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetObjectF64Value(object, id, out);
}
HRESULT CcfxIppConfiguration::GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetObjectStringValue(object, id, out);
}
HRESULT CcfxIppConfiguration::GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->GetObjectGuidValue(object, id, out);
}
HRESULT CcfxIppConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumID** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->EnumObjects(query, out);
}
HRESULT CcfxIppConfiguration::AddIndex(cfxID classID, cfxAttributeID id) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->AddIndex(classID, id);
}
HRESULT CcfxIppConfiguration::RemoveIndex(cfxID classID, cfxAttributeID id) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->RemoveIndex(classID, id);
}
HRESULT CcfxIppConfiguration::UpdateIndices() {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->UpdateIndices();
}
HRESULT CcfxIppConfiguration::Logon(const wchar_t* user, const wchar_t* domain, const wchar_t* password) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->Logon(user, domain, password);
}
HRESULT CcfxIppConfiguration::Logoff() {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->Logoff();
}
HRESULT CcfxIppConfiguration::AddConfigurationObserver(IcfxConfigurationObserver* observer) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->AddConfigurationObserver(observer);
}
HRESULT CcfxIppConfiguration::RemoveConfigurationObserver(IcfxConfigurationObserver* observer) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Inner()->RemoveConfigurationObserver(observer);
}
HRESULT CcfxIppConfiguration::GetDictionary(cfxID classID, cfxID* dictionary) {
  CFX_VIEW_LOCKDOWN_CHECK();
  // Dictionary calls use a third interface of the configuration, reached by its own cast because
  // neither Inner nor InnerFast leads to it.
  return static_cast<IcfxDictionaryMapping*>(configuration_)->GetDictionary(classID, dictionary);
}
HRESULT CcfxIppConfiguration::GetClasses(cfxID dictionary, IcfxEnumID** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return static_cast<IcfxDictionaryMapping*>(configuration_)->GetClasses(dictionary, out);
}

// ---- Wrapping

HRESULT CcfxIppConfiguration::GetClass(cfxID classID, IcfxClass** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxClass* inner = nullptr;
  const HRESULT fetched = Inner()->GetClass(classID, &inner);
  if (FAILED(fetched)) return fetched;
  // A success that brought no class becomes E_INVALIDARG here, since the transform refuses null.
  // GetObject differs: through WrapFetched it would return the success with a null object.
  const HRESULT wrapped = TransformInternalToExternal(inner, out);
  if (inner != nullptr) inner->Release();
  return wrapped;
}

HRESULT CcfxIppConfiguration::GetObject(cfxID object, IcfxObject** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  // WrapFetched relies on `out` being valid and already null, so the check and the clearing have
  // to come before the fetch.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* inner = nullptr;
  const HRESULT fetched = Inner()->GetObject(object, &inner);
  return WrapFetched(fetched, inner, out);
}

HRESULT CcfxIppConfiguration::GetObject(cfxID object, cfxID classID, IcfxObject** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* inner = nullptr;
  // The form with a class goes to the fast storage interface; the fetched object is then handled
  // exactly as in the form without one.
  const HRESULT fetched = InnerFast()->GetObject(object, classID, &inner);
  return WrapFetched(fetched, inner, out);
}

HRESULT CcfxIppConfiguration::GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxObject* inner = nullptr;
  const HRESULT fetched = Inner()->GetObjectReferenceValue(object, id, &inner);
  // WrapReference rather than WrapFetched, because a reference attribute may answer S_FALSE for
  // "nothing referenced", and that answer has to reach the caller.
  return WrapReference(fetched, inner, out);
}

HRESULT CcfxIppConfiguration::GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::GetObjects(u32, cfxID*, IcfxObject**)";
  CFX_VIEW_LOCKDOWN_CHECK();
  // `out` is required even for a count of zero, while `objects` may then be null.
  if (out == nullptr || (count > 0 && objects == nullptr)) return E_POINTER;
  // The configuration fills a scratch array, not the caller's, so unwrapped objects never appear
  // in `out`. If the fetch fails, `out` is left as the caller passed it.
  const auto inner = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSignature);
  if (!inner) return E_OUTOFMEMORY;
  const HRESULT fetched = Inner()->GetObjects(count, objects, inner.get());
  if (FAILED(fetched)) return fetched;
  const HRESULT wrapped = WrapAll(count, inner.get(), out);
  // Keeps a success code other than S_OK: a fetch answering S_FALSE whose entries all wrap still
  // returns S_FALSE. Only a wrapping failure replaces it.
  return FAILED(wrapped) ? wrapped : fetched;
}

HRESULT CcfxIppConfiguration::GetObjects(uint32_t count, cfxID* objects, cfxID* classes, IcfxObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::GetObjects(u32, cfxID*, cfxID*, IcfxObject**)";
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr || (count > 0 && (objects == nullptr || classes == nullptr))) return E_POINTER;
  const auto inner = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSignature);
  if (!inner) return E_OUTOFMEMORY;
  const HRESULT fetched = InnerFast()->GetObjects(count, objects, classes, inner.get());
  if (FAILED(fetched)) return fetched;
  const HRESULT wrapped = WrapAll(count, inner.get(), out);
  return FAILED(wrapped) ? wrapped : fetched;
}

HRESULT CcfxIppConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::EnumObjects(IcfxQuery*, IcfxEnumObject**)";
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxEnumObject* inner = nullptr;
  const HRESULT fetched = InnerFast()->EnumObjects(query, &inner);
  if (FAILED(fetched)) return fetched;
  // `out` is null whichever half of the condition holds: cleared above if the test point fires,
  // assigned null if the allocation fails. The inner enumerator is released here on that path
  // only.
  if (CFX_TEST_POINT_NT() || (*out = new (std::nothrow) CcfxIppEnumObject(this, inner)) == nullptr) {
    inner->Release();
    return cfxOutOfMemory(kSignature);
  }
  return S_OK;
}

// ---- The view itself

HRESULT CcfxIppConfiguration::GetStorage(IcfxStorage** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  // Hands out the view with a counted reference, not the storage beneath, so a caller following
  // GetStorage stays behind the same checks and wrapping.
  return QueryInterface(IID_IcfxStorage, reinterpret_cast<void**>(out));
}

// ---- Unwrapping

HRESULT CcfxIppConfiguration::DeployToStorage(IcfxObject* object, IcfxStorage* storage) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (object == nullptr) return E_POINTER;
  IcfxObject* inner = nullptr;
  const HRESULT unwrapped = TransformExternalToInternal(object, &inner);
  if (FAILED(unwrapped)) return unwrapped;
  // Only the object is unwrapped; `storage` is passed on as given. The borrowed inner pointer
  // stays valid because the caller holds its view object throughout the call.
  return Inner()->DeployToStorage(inner, storage);
}

// ---- Taking the quantum

HRESULT CcfxIppConfiguration::CreateInstance(cfxID classID, BOOL flag, IcfxObject** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // If creation or wrapping fails inside the call, the quantum is still held, because nothing here
  // unlocks it. The thread must still finish with Commit or Revert.
  return Locked([&] {
    IcfxObject* inner = nullptr;
    const HRESULT made = Inner()->CreateInstance(classID, flag, &inner);
    return WrapFetched(made, inner, out);
  });
}

HRESULT CcfxIppConfiguration::CreateInstances(cfxID classID, uint32_t count, IcfxObject** out) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::CreateInstances(cfxID, u32, IcfxObject**)";
  CFX_VIEW_LOCKDOWN_CHECK();
  if (out == nullptr) return E_POINTER;
  // Allocated before Locked, so running out of memory here returns without the thread having
  // gained the quantum.
  const auto inner = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSignature);
  if (!inner) return E_OUTOFMEMORY;
  return Locked([&] {
    const HRESULT made = Inner()->CreateInstances(classID, count, inner.get());
    if (FAILED(made)) return made;
    const HRESULT wrapped = WrapAll(count, inner.get(), out);
    return FAILED(wrapped) ? wrapped : made;
  });
}

HRESULT CcfxIppConfiguration::AddObjectAsRemote(IcfxObject* object) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (object == nullptr) return E_POINTER;
  IcfxObject* inner = nullptr;
  const HRESULT unwrapped = TransformExternalToInternal(object, &inner);
  if (FAILED(unwrapped)) return unwrapped;
  return Locked([&] { return Inner()->AddObjectAsRemote(inner); });
}

HRESULT CcfxIppConfiguration::RemoveObject(cfxID object, IcfxError** out) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Locked([&] { return Inner()->RemoveObject(object, out); });
}

HRESULT CcfxIppConfiguration::RemoveObjects(uint32_t count, cfxID* objects) {
  CFX_VIEW_LOCKDOWN_CHECK();
  if (count > 0 && objects == nullptr) return E_POINTER;
  return Locked([&] { return Inner()->RemoveObjects(count, objects); });
}

HRESULT CcfxIppConfiguration::RemoveObjectByClass(cfxID classID, cfxID object) {
  CFX_VIEW_LOCKDOWN_CHECK();
  return Locked([&] { return InnerFast()->RemoveObjectByClass(classID, object); });
}

HRESULT CcfxIppConfiguration::RemoveObject(IcfxObject* object) {
  CFX_VIEW_LOCKDOWN_CHECK();
  IcfxObject* inner = nullptr;
  // Null is not tested separately: the transform answers it with E_INVALIDARG, where
  // AddObjectAsRemote and DeployToStorage answer E_POINTER.
  const HRESULT unwrapped = TransformExternalToInternal(object, &inner);
  if (FAILED(unwrapped)) return unwrapped;
  return Locked([&] { return InnerFast()->RemoveObject(inner); });
}

HRESULT CcfxIppConfiguration::RemoveObjects(uint32_t count, IcfxObject** objects) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::RemoveObjects(u32, IcfxObject**)";
  CFX_VIEW_LOCKDOWN_CHECK();
  if (count > 0 && objects == nullptr) return E_POINTER;
  const auto inner = cfxIppObjectArray(CFX_TEST_POINT_NT(), count, kSignature);
  if (!inner) return E_OUTOFMEMORY;
  for (uint32_t i = 0; i < count; ++i) {
    // All entries are unwrapped before the quantum is taken. If the second of three is not a view
    // object, its E_NOINTERFACE is returned at once; a null entry gives E_INVALIDARG. The pointers
    // already collected are borrowed, so there is nothing to release.
    const HRESULT unwrapped = TransformExternalToInternal(objects[i], &inner[i]);
    if (FAILED(unwrapped)) return unwrapped;
  }
  return Locked([&] { return InnerFast()->RemoveObjects(count, inner.get()); });
}

// ---- Taking the quantum and releasing it

HRESULT CcfxIppConfiguration::Commit(uint32_t flags, IcfxError** error) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxIppConfiguration::Commit(u32, IcfxError**)";
  // Read once, so the entry and exit traces agree even if the trace flags change while the commit
  // runs.
  const bool traced = (cfTraceGetFlags() & kCfTraceApi) != 0;
  if (traced) {
    const cfTraceArg args[] = {{"flags", &flags, cfTracePrintUInt}};
    cfTracer::Trace(cfTracerX('>', kCfTraceApi, kSignature, 1, args));
  }
  // Comes after the entry trace, so a commit refused in lockdown leaves an entry line without an
  // exit line.
  CFX_VIEW_LOCKDOWN_CHECK();
  const HRESULT result = Locked([&] {
    const HRESULT committed = Inner()->Commit(flags, error);
    // A commit already running (an expert committing from inside the cascade) does
    // this one's work: the quantum stays with the thread.
    if (committed == CFX_S_COMMITSKIPPED) return S_OK;
    // The quantum is released whether the commit succeeded or failed. A failed release takes
    // precedence over the commit's own result, so an error from here does not prove that nothing
    // was committed.
    const HRESULT released = quantumLock_->QUnlock();
    return FAILED(released) ? released : committed;
  });
  // Placed outside Locked, so a refusal by the quantum lock is traced as the result too.
  if (traced) {
    const int32_t printed = result;
    // A caller without an error pointer reads "(NULL)", not a null error.
    const void* errorOut = error != nullptr ? static_cast<const void*>(*error) : nullptr;
    const cfTraceArg args[] = {{"result", &printed, cfTracePrintInt},
                               {"*error", error != nullptr ? &errorOut : nullptr, cfTracePrintPointer}};
    cfTracer::Trace(cfTracerX('<', kCfTraceApi, kSignature, 2, args));
  }
  return result;
}

HRESULT CcfxIppConfiguration::Revert() {
  CFX_VIEW_LOCKDOWN_CHECK();
  // Locked runs first even if the thread has made no change, so the revert always works with the
  // quantum held. The unlock follows a failed revert as well, which means a thread cannot keep the
  // quantum by failing to revert.
  return Locked([&] {
    const HRESULT reverted = Inner()->Revert();
    quantumLock_->QUnlock();
    return reverted;
  });
}
