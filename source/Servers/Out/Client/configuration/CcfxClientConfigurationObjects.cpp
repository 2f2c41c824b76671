// The configuration's read operations on objects, classes and queries, over
// the readers of CcfxClientConfigurationReads.cpp.
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"

namespace {

// Answers read calls by checking the connection and the out pointer, clearing the output, and
// passing the work under lock_ to the Internal readers. An object proxy comes back from those
// readers with a reference that becomes the caller's, so the interface pointer is handed out
// without another AddRef. A class proxy comes back borrowed from the cache, so GetClass has to
// take a reference of its own. The typed attribute calls share ReadValue, which fetches the
// object, runs one getter on it and lets the object go. Public methods call each other while
// holding lock_, which works only because the mutex is recursive.
constexpr const char* kSigCreateQuery =
    "virtual HRESULT CcfxClientConfiguration::CreateObjectQuery(cfxID, BOOL, cfxQueryOperator, IcfxQuery**)";

bool IsNil(const cfxID& id) { return zk::qal::GuidEquals(id, kCfxNilID); }

}  // namespace

// The first connection check runs before the lock is taken; InternalGetObject checks again once
// lock_ is held. A nil ID is answered with CFX_E_NOOBJECT here, so it reaches neither the cache
// nor the service.
HRESULT CcfxClientConfiguration::GetObject(cfxID object, IcfxObject** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsNil(object)) return CFX_E_NOOBJECT;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // On success proxy already carries a reference for the caller. Adding one here would leak the
  // object, and releasing it would leave the caller with a pointer it does not own.
  CcfxClientObject* proxy = nullptr;
  HRESULT result = InternalGetObject(object, &proxy);
  if (FAILED(result)) return result;
  *out = static_cast<IcfxObject2*>(proxy);
  return S_OK;
}

HRESULT CcfxClientConfiguration::GetObjects(uint32_t count, cfxID* objects, IcfxObject** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (objects == nullptr || out == nullptr) return E_POINTER;
  // An empty batch succeeds without writing to out, but both pointers must be valid even then,
  // because they are checked first.
  if (count == 0) return S_OK;
  // Held over the whole loop, so other users of lock_ cannot come in between two objects of the
  // batch. Each GetObject takes it again.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  out[0] = nullptr;
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) result = GetObject(objects[i], &out[i]);
  if (FAILED(result)) {
    // Nothing of a failed batch is handed out.
    for (uint32_t i = count; i-- > 0;) {
      if (out[i] != nullptr) out[i]->Release();
      out[i] = nullptr;
    }
  }
  return result;
}

namespace {

// One attribute of one object through the object's own getter.
template <class Read>
HRESULT ReadValue(CcfxClientConfiguration* configuration, const cfxID& id, Read read) {
  // When the object cannot be had, read is not run, and the output keeps the default its caller
  // stored beforehand.
  IcfxObject* object = nullptr;
  HRESULT result = configuration->GetObject(id, &object);
  if (FAILED(result)) return result;
  result = read(object);
  // Gives back the reference GetObject handed out, whether or not the getter succeeded.
  object->Release();
  return result;
}

}  // namespace

// The zero is stored before the lookup, so a caller that gets a failure from GetObject finds 0 and
// not an old value. The lambda may capture id and out by reference because ReadValue runs it
// before returning.
HRESULT CcfxClientConfiguration::GetObjectI32Value(cfxID object, cfxAttributeID id, int32_t* out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = 0;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetI32(id, out); });
}

HRESULT CcfxClientConfiguration::GetObjectU32Value(cfxID object, cfxAttributeID id, uint32_t* out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = 0;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetU32(id, out); });
}

HRESULT CcfxClientConfiguration::GetObjectF64Value(cfxID object, cfxAttributeID id, double* out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = 0;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetF64(id, out); });
}

HRESULT CcfxClientConfiguration::GetObjectStringValue(cfxID object, cfxAttributeID id, wchar_t** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetString(id, out); });
}

// The default is the nil ID, which stays in place when the object cannot be read.
HRESULT CcfxClientConfiguration::GetObjectGuidValue(cfxID object, cfxAttributeID id, GUID* out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = kCfxNilID;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetGuid(id, out); });
}

// Two objects are involved: ReadValue releases the one that was asked, while the referenced one
// goes to out through GetReference.
HRESULT CcfxClientConfiguration::GetObjectReferenceValue(cfxID object, cfxAttributeID id, IcfxObject** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  return ReadValue(this, object, [&](IcfxObject* o) { return o->GetReference(id, out); });
}

// Goes through InternalGetObjects with a count of one and reload off, so a cached object is used
// only if its class fits classid or classid is nil.
HRESULT CcfxClientConfiguration::GetObject(cfxID objid, cfxID classid, IcfxObject** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxClientObject* proxy = nullptr;
  HRESULT result = InternalGetObjects(1, &objid, &classid, &proxy, false);
  // The null test matters on its own: InternalGetObjects returns success with no proxy when the
  // service's reply is empty. The caller then sees a success code with a null object.
  if (FAILED(result) || proxy == nullptr) return result;
  *out = static_cast<IcfxObject2*>(proxy);
  return S_OK;
}

HRESULT CcfxClientConfiguration::GetObjects(uint32_t, cfxID*, cfxID*, IcfxObject**) { return E_NOTIMPL; }

// ---- Classes and queries

HRESULT CcfxClientConfiguration::GetClass(cfxID classID, IcfxClass** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  // Borrowed: InternalGetClass adds no reference for its caller, so this pointer must not be
  // released here.
  CcfxClientClass* proxy = nullptr;
  const HRESULT result = InternalGetClass(classID, &proxy);
  if (FAILED(result)) return result;
  // QueryInterface takes the reference the caller will own; the cache keeps its own.
  return static_cast<IcfxClass*>(proxy)->QueryInterface(IID_IcfxClass, reinterpret_cast<void**>(out));
}

HRESULT CcfxClientConfiguration::CreateObjectQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op,
                                                   IcfxQuery** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  *out = nullptr;
  // Looked up only to fail early when the class cannot be read. The query is built from classID,
  // and the borrowed proxy is not used again.
  CcfxClientClass* found = nullptr;
  HRESULT result = InternalGetClass(classID, &found);
  if (FAILED(result)) return result;
  CcfxClientQuery* query = nullptr;
  result = CcfxClientQuery::Create(static_cast<IcfxConfiguration6*>(this), classID, includeSubclasses, op,
                                           kSigCreateQuery, &query);
  if (FAILED(result)) return result;
  result = query->QueryInterface(IID_IcfxQuery, reinterpret_cast<void**>(out));
  // Drops the reference from Create. After a successful QueryInterface the caller's reference
  // keeps the query alive; after a failed one nothing here still holds it.
  query->Release();
  return result;
}

// Takes the same path as an object query, with the arguments passed on unchanged, so the checks
// and error codes are the same.
HRESULT CcfxClientConfiguration::CreateClassQuery(cfxID classID, BOOL includeSubclasses, cfxQueryOperator op,
                                                  IcfxQuery** out) {
  return CreateObjectQuery(classID, includeSubclasses, op, out);
}
