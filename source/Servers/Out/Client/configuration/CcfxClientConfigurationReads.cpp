// The configuration's readers: objects and classes through the object cache,
// then the storage proxy (whose reply cache may answer), then the service;
// the references the service sends unresolved; the proxies of a batch reply;
// and the merge of the pending changes into the service's answers.
#include <cstring>
#include <new>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxClientBatch.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "support/GuidCompare.h"

namespace {

// Turns IDs into proxies. A reader takes lock_, checks the connection and asks the cache, where
// S_OK is a hit, S_FALSE sends it on to the service, and another code is normally returned as the
// answer. Reply bytes are held in a Reply, read through a CcfxInputStream and loaded into a proxy,
// which is then cached. Service calls pass through Noted, so a lost service marks the whole
// configuration disconnected. Object readers give their caller a reference, while InternalGetClass
// lends the cache's own. The NewsHeard value is taken before an object request and travels with
// its reply to Load.
constexpr const char* kSigGetObject = "HRESULT CcfxClientConfiguration::InternalGetObject(const cfxID&, CcfxClientObject**)";
constexpr const char* kSigGetClass = "HRESULT CcfxClientConfiguration::InternalGetClass(const cfxID&, CcfxClientClass**)";
constexpr const char* kSigGetReferences =
    "HRESULT CcfxClientConfiguration::InternalGetReferences(u32, cfxID, cfxID, cfxAttributeID, u32*, cfxReference**)";
// Bytes one ID takes up in a reply, used to bound the count the service reports.
constexpr uint32_t kIdSize = 16;

bool IsNil(const cfxID& id) { return zk::qal::GuidEquals(id, kCfxNilID); }

// A reply buffer of the storage proxy, freed on every way out.
struct Reply {
  unsigned char* bytes = nullptr;
  uint32_t size = 0;
  Reply() = default;
  // A copy would free the same buffer a second time.
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Also runs when the call failed and bytes is still null.
  ~Reply() { cfxRpcFreeBuffer(bytes); }
};

// The cast is not checked at run time. It relies on the cache holding CcfxClientObject proxies
// only, which is what LoadObjectProxy puts there.
CcfxClientObject* AsObject(IcfxCachedObject* cached) { return static_cast<CcfxClientObject*>(cached); }

// The proxy's object interface, carrying the caller's reference on the proxy.
IcfxObject* HandOut(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }
// Picks the interface through which a proxy's references are counted. Despite the name it adds no
// reference itself; callers do that on the result.
IUnknown* Counted(CcfxClientObject* proxy) { return static_cast<IcfxObject2*>(proxy); }

}  // namespace

// Returns the code unchanged, so a storage call can be wrapped in place. Only CFX_E_NOSERVER
// changes state; other failures leave the configuration connected.
HRESULT CcfxClientConfiguration::Noted(HRESULT result) {
  if (result == CFX_E_NOSERVER) MarkDisconnected();
  return result;
}

bool CcfxClientConfiguration::IsConnectedForProxy() { return IsDisconnected() == 0; }

// ---- Objects

HRESULT CcfxClientConfiguration::InternalGetObject(const cfxID& id, CcfxClientObject** out) {
  // Tries the cache, then new objects the cache could not keep, then the service. Whichever
  // answers, the caller receives one reference and must release it.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (IsNil(id)) return CFX_E_NOOBJECT;
  IcfxCachedObject* cached = nullptr;
  HRESULT result = S_OK;
  try {
    result = cache_->GetObject(id, &cached);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetObject);
  }
  if (result == S_OK) {
    // A proxy whose read found its object gone stays only for its holders.
    if ((AsObject(cached)->StateBits() & kcfxProxyGone) != 0) {
      // The lookup handed over a reference that will not reach the caller, so it is given back
      // here.
      cached->Release();
      try {
        // Running out of memory is ignored because the answer is the same: if the entry stays
        // cached, its gone bit turns the next reader away at this same test.
        cache_->RemoveObject(id);
      } catch (const std::bad_alloc&) {
      }
      return CFX_E_NOOBJECT;
    }
    *out = AsObject(cached);
    return S_OK;
  }
  // Only S_FALSE means the cache has no answer. Anything else is final, and the service is not
  // asked.
  if (result != S_FALSE) return result;
  // A new object the full cache could not keep is still this client's.
  if (CcfxClientObject* mine = UncachedNewObject(id); mine != nullptr) {
    *out = mine;
    return S_OK;
  }
  Reply reply;
  // Must be read before the request goes out. Read afterwards, it would count news that arrived
  // during the call as if the reply already reflected it.
  const uint64_t asked = NewsHeard();
  result = Noted(storage_->GetObject(userId_, &id, &reply.bytes, &reply.size));
  if (result == CFX_E_NOOBJECT) RememberMissingObject(id);
  if (FAILED(result)) return result;
  CcfxInputStream stream(reply.size, reply.bytes);
  result = LoadObjectProxy(&stream, id, asked, out);
  ForgetIfRefused(id, result);
  return result;
}

// A body this client could not take is not kept for the next read either,
// which then asks the service again.
void CcfxClientConfiguration::ForgetIfRefused(const cfxID& id, HRESULT result) {
  // Running out of memory says nothing about the body itself, so a reply that failed for that
  // reason may stay in the reply cache.
  if (FAILED(result) && result != E_OUTOFMEMORY)
    static_cast<CcfxRpcStorageProxy*>(storage_)->ForgetRefusedObject(id);
}

// Only the service's "not found" is remembered: after any other failure the
// next read asks again. A miss that cannot be kept only costs that read a call.
void CcfxClientConfiguration::RememberMissingObject(const cfxID& id) {
  try {
    cache_->RememberMissingObject(id);
  } catch (const std::bad_alloc&) {
  }
}

// Without a storage proxy there is no news to count, and the answer is 0.
uint64_t CcfxClientConfiguration::NewsHeard() { return storage_ != nullptr ? storage_->NewsHeard() : 0; }

// Builds a proxy, fills it from the stream and caches it before handing it out. A nil id means the
// caller does not know which object the bytes describe, and turns off the comparison of IDs below.
HRESULT CcfxClientConfiguration::LoadObjectProxy(CcfxInputStream* stream, const cfxID& id, uint64_t asked,
                                                 CcfxClientObject** out) {
  *out = nullptr;
  CZKComObject<CcfxClientObject>* made = nullptr;
  // The test point leads down the same path as a failed creation, so the out of memory answer can
  // be exercised.
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientObject>::CreateInstance(&made)))
    return cfxOutOfMemory(kSigGetObject);
  CcfxClientObject* proxy = made;
  // This reference becomes the caller's on success and is dropped on failure. It also keeps the
  // proxy alive through Initialize, Load and AddObject.
  Counted(proxy)->AddRef();
  HRESULT result = proxy->Initialize(this, id);
  if (SUCCEEDED(result)) result = proxy->Load(stream, asked);
  // A buffer naming another object than the one asked for would be cached
  // under the wrong ID.
  if (SUCCEEDED(result) && !IsNil(id) && !zk::qal::GuidEquals(proxy->CachedID(), id)) result = CFX_E_INVALIDOBJECT;
  if (SUCCEEDED(result)) {
    try {
      // A proxy the cache refuses with a failure is not handed out either.
      result = cache_->AddObject(proxy);
    } catch (const std::bad_alloc&) {
      result = cfxOutOfMemory(kSigGetObject);
    }
  }
  if (FAILED(result)) {
    Counted(proxy)->Release();
    return result;
  }
  *out = proxy;
  return S_OK;
}

// Loads fresh values into the existing proxy, so its holders see them without fetching a new
// pointer. The cache entry is not replaced, and a not found answer is returned without being
// remembered.
HRESULT CcfxClientConfiguration::ReloadObject(CcfxClientObject* proxy) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (proxy == nullptr) return E_POINTER;
  // Kept as a copy because it is needed again after Load has run on the proxy.
  const cfxID id = proxy->CachedID();
  Reply reply;
  const uint64_t asked = NewsHeard();
  const HRESULT result = Noted(storage_->GetObject(userId_, &id, &reply.bytes, &reply.size));
  if (FAILED(result)) return result;
  CcfxInputStream stream(reply.size, reply.bytes);
  const HRESULT loaded = proxy->Load(&stream, asked);
  ForgetIfRefused(id, loaded);
  return loaded;
}

// Handles one object at most. Without reload, out is purely an output; with reload, it must
// already hold the proxy to refresh, and the cache lookup is skipped.
HRESULT CcfxClientConfiguration::InternalGetObjects(uint32_t count, const cfxID* objectIDs, const cfxID* classIDs,
                                                    CcfxClientObject** out, bool reload) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  // A larger count is refused before the ID arrays are looked at, and a count of zero succeeds
  // even when those arrays are null.
  if (count > 1) return E_NOTIMPL;
  if (count == 0) return S_OK;
  if (objectIDs == nullptr || classIDs == nullptr) return E_POINTER;
  if (!reload) {
    *out = nullptr;
    IcfxCachedObject* cached = nullptr;
    HRESULT found = S_FALSE;
    try {
      found = cache_->GetObject(objectIDs[0], &cached);
    } catch (const std::bad_alloc&) {
      return cfxOutOfMemory(kSigGetObject);
    }
    if (found == S_OK) {
      CcfxClientObject* proxy = AsObject(cached);
      // Asked with a class the cached object is not of: the service decides.
      CcfxClientClass* objectClass = nullptr;
      // IsType needs somewhere to put an index; the value is not used.
      int32_t index = -1;
      cfxID wanted = classIDs[0];
      // A nil class accepts any cached object without reading its class. Otherwise the object's
      // own class is fetched, which may itself call the service, and must be of the wanted type.
      if (IsNil(wanted) || (SUCCEEDED(InternalGetClass(proxy->Values().ClassID(), &objectClass)) &&
                            objectClass->IsType(1, &wanted, &index) == S_OK)) {
        *out = proxy;
        return S_OK;
      }
      // The cached proxy did not pass the class test, so its reference goes back before the
      // service is asked.
      Counted(proxy)->Release();
    }
  } else if (*out == nullptr) {
    return E_POINTER;
  }

  Reply reply;
  const uint64_t asked = NewsHeard();
  HRESULT result =
      Noted(storage_->GetObjectsByClass(userId_, 1, objectIDs, classIDs, &reply.bytes, &reply.size));
  // An empty reply is passed on with its success code. Without reload out is then still null, so
  // callers have to test the pointer as well as the result.
  if (FAILED(result) || reply.size == 0) return result;
  CcfxMultiObjectReplyReader reader;
  result = reader.Open(1, reply.size, reply.bytes, true);
  if (FAILED(result)) return result;
  const cfxReplyRecord record = reader.At(0);
  // Declared outside the branch that fills it, because bytes may point into this buffer until the
  // stream below has been read.
  Reply body;
  const unsigned char* bytes = record.bytes;
  uint32_t size = record.size;
  // An empty record means the service has no such object for this request.
  if (record.kind == cfxReplyRecordKind::kEmpty) return CFX_E_NOOBJECT;
  if (record.kind == cfxReplyRecordKind::kIdOnly) {
    // The service sent the ID alone: the body is one more call.
    result = Noted(storage_->GetObject(userId_, &record.id, &body.bytes, &body.size));
    if (FAILED(result)) return result;
    bytes = body.bytes;
    size = body.size;
  }
  CcfxInputStream stream(size, bytes);
  // Refreshes the caller's proxy in place; no reference is added and nothing new is cached.
  if (reload) return (*out)->Load(&stream, asked);
  return LoadObjectProxy(&stream, objectIDs[0], asked, out);
}

// ---- Classes

HRESULT CcfxClientConfiguration::InternalGetClass(const cfxID& id, CcfxClientClass** out) {
  // The pointer handed out is borrowed from the cache, unlike the one from InternalGetObject. Use
  // it while lock_ is held, or call GetClassProxy to get a reference.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxCachedClass* cached = nullptr;
  HRESULT result = S_OK;
  try {
    result = cache_->GetClass(id, &cached);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetClass);
  }
  if (result == S_OK) {
    *out = static_cast<CcfxClientClass*>(cached);
    return S_OK;
  }
  // S_FALSE alone leads to the service; other answers from the cache are final.
  if (result != S_FALSE) return result;
  Reply reply;
  result = Noted(storage_->GetClass(userId_, &id, &reply.bytes, &reply.size));
  // Other failures are not remembered, so the next read of this class asks the service again.
  if (result == CFX_E_NOTFOUND) {
    try {
      cache_->RememberMissingClass(id);
    } catch (const std::bad_alloc&) {
      // Not remembered: the next read asks again.
    }
  }
  if (SUCCEEDED(result)) {
    CZKComObject<CcfxClientClass>* made = nullptr;
    if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientClass>::CreateInstance(&made))) {
      result = cfxOutOfMemory(kSigGetClass);
    } else {
      CcfxClientClass* proxy = made;
      // A working reference that keeps the proxy alive while it is loaded and offered to the
      // cache.
      static_cast<IcfxClass*>(proxy)->AddRef();
      proxy->Initialize(this, id);
      CcfxInputStream stream(reply.size, reply.bytes);
      result = proxy->Load(stream);
      if (SUCCEEDED(result)) {
        try {
          result = cache_->AddClass(id, proxy);
        } catch (const std::bad_alloc&) {
          result = cfxOutOfMemory(kSigGetClass);
        }
      }
      // The cache's reference is the only one kept.
      if (SUCCEEDED(result)) *out = proxy;
      // After a successful AddClass the cache's reference keeps out valid. After a failure this
      // drops the proxy, and out is still null.
      static_cast<IcfxClass*>(proxy)->Release();
    }
  }
  return result;
}

// The counted form of InternalGetClass: the caller must release the result. The lock covers both
// steps, so the borrowed proxy cannot be dropped by another holder of lock_ before AddRef.
HRESULT CcfxClientConfiguration::GetClassProxy(const cfxID& id, CcfxClientClass** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  const HRESULT result = InternalGetClass(id, out);
  if (SUCCEEDED(result)) static_cast<IcfxClass*>(*out)->AddRef();
  return result;
}

// Refreshes the class in place for those who hold it. Unlike an object reload, it passes no
// NewsHeard value to Load.
HRESULT CcfxClientConfiguration::ReloadClass(CcfxClientClass* proxy) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (proxy == nullptr) return E_POINTER;
  Reply reply;
  const HRESULT result = Noted(storage_->GetClass(userId_, &proxy->ID(), &reply.bytes, &reply.size));
  if (FAILED(result)) return result;
  CcfxInputStream stream(reply.size, reply.bytes);
  return proxy->Load(stream);
}

// ---- References the service sent unresolved

HRESULT CcfxClientConfiguration::InternalGetReference(int32_t objectNumber, const cfxID& objectID,
                                                      const cfxID& classFilter, cfxAttributeID attribute,
                                                      CcfxClientObject** out, cfxID* id) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr || id == nullptr) return E_POINTER;
  *out = nullptr;
  *id = kCfxNilID;
  Reply reply;
  HRESULT result = Noted(storage_->GetReference(userId_, static_cast<uint32_t>(objectNumber), &objectID,
                                                &classFilter, attribute, &reply.bytes, &reply.size));
  // Tests for S_OK and not just for success: with any other code the reply is not read, and the
  // caller gets a null object and the nil ID.
  if (result != S_OK) return result;
  CcfxInputStream stream(reply.size, reply.bytes);
  cfxID target{};
  result = stream.ReadGuid(&target);
  if (FAILED(result)) return result;
  result = InternalGetObject(target, out);
  // Set only once the target itself could be had, so a failed lookup leaves the nil ID even though
  // the service named a target.
  if (SUCCEEDED(result)) *id = target;
  return result;
}

HRESULT CcfxClientConfiguration::InternalGetReferences(int32_t objectNumber, const cfxID& objectID,
                                                       const cfxID& classFilter, cfxAttributeID attribute,
                                                       uint32_t* count, cfxReference** records) {
  // Returns the IDs of the targets that can be read, packed at the front of a block from cfxAlloc.
  // The block passes to the caller, who must free it; when count is 0, records is null.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (count == nullptr || records == nullptr) return E_POINTER;
  *count = 0;
  *records = nullptr;
  uint32_t n = 0;
  Reply reply;
  HRESULT result = Noted(storage_->GetReferences(userId_, static_cast<uint32_t>(objectNumber), &objectID,
                                                 &classFilter, attribute, &n, &reply.bytes, &reply.size));
  if (FAILED(result)) return result;
  // The count is checked against the IDs the reply can hold before anything is allocated.
  if (n > reply.size / kIdSize) return CFX_E_INVALIDOBJECT;
  if (n == 0) return S_OK;
  // The count is bounded by the reply by now: a reply of 64 bytes allows at most 4 IDs, so a count
  // of 5 has already been refused.
  auto* block = CFX_TEST_POINT_NT() ? nullptr : static_cast<cfxReference*>(cfxAlloc(int32_t(n * sizeof(cfxReference))));
  if (block == nullptr) return cfxOutOfMemory(kSigGetReferences);
  // The loop copies only IDs, so whatever else a record holds, and the slots of targets that are
  // skipped, must start out as zero.
  std::memset(block, 0, n * sizeof(cfxReference));
  CcfxInputStream stream(reply.size, reply.bytes);
  uint32_t resolved = 0;
  for (uint32_t i = 0; i < n; ++i) {
    cfxID target{};
    if (FAILED(stream.ReadGuid(&target))) continue;
    CcfxClientObject* proxy = nullptr;
    result = InternalGetObject(target, &proxy);
    if (FAILED(result)) continue;
    // The separate index closes the gaps. With three targets of which the second fails, the first
    // and third land in slots 0 and 1, and count becomes 2.
    std::memcpy(&block[resolved++], &target, sizeof target);
    // The object was fetched only to learn that it can be read; the caller gets its ID and no
    // reference.
    Counted(proxy)->Release();
  }
  if (resolved == 0) {
    // Not one target could be had: the failure, and nothing handed out.
    cfxFree(block);
    return result;
  }
  *count = resolved;
  *records = block;
  // Tells the caller the list is shorter than the service's: 2 of 3 resolved gives this code, 3 of
  // 3 gives S_OK.
  if (resolved > 0 && resolved < n) return CFX_S_NOOBJECT;
  return resolved == n ? S_OK : result;
}

// ---- Batch replies

HRESULT CcfxClientConfiguration::LoadObjectsFromBuffer(uint32_t count, IcfxObject** out, uint32_t size,
                                                       const unsigned char* buffer, bool idsOnly, uint64_t asked) {
  // Reads one of two layouts: bare IDs, each resolved through InternalGetObject, or whole object
  // records in a framed batch. Each non-null entry in out carries a reference for the caller.
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (count == 0) return S_OK;
  if (out == nullptr || buffer == nullptr) return E_POINTER;
  HRESULT result = S_OK;
  if (idsOnly) {
    CcfxInputStream stream(size, buffer);
    for (uint32_t i = 0; i < count; ++i) {
      out[i] = nullptr;
      cfxID id{};
      result = stream.ReadGuid(&id);
      CcfxClientObject* proxy = nullptr;
      if (SUCCEEDED(result)) result = InternalGetObject(id, &proxy);
      // A missing object does not fail the list. Its slot stays null, so callers must expect gaps
      // even with S_OK.
      if (result == CFX_E_NOOBJECT) {
        result = S_OK;
        continue;
      }
      if (FAILED(result)) {
        // Undoes the earlier entries only, since slot i is already null. A failure at i = 2
        // releases entry 1, then entry 0.
        for (uint32_t j = i; j-- > 0;) {
          if (out[j] != nullptr) out[j]->Release();
          out[j] = nullptr;
        }
        return result;
      }
      out[i] = HandOut(proxy);
    }
    return S_OK;
  }
  // A batch out of frame keeps nothing of itself: checked whole first.
  CcfxClientBatch batch(buffer, size);
  result = batch.CheckFraming(count);
  if (FAILED(result)) {
    for (uint32_t i = 0; i < count; ++i) out[i] = nullptr;
    return result;
  }
  // The slots are cleared before any record is loaded, so the cleanup below can tell filled ones
  // from empty ones.
  for (uint32_t i = 0; i < count; ++i) out[i] = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    cfxBatchRecord record;
    result = batch.Next(&record) == S_OK ? LoadBatchRecord(record.data, record.size, asked, &out[i])
                                         : CFX_E_INVALIDOBJECT;
    // One this client removed (and has not committed) comes back reading as
    // gone, and its enumerator leaves it out; any failure fails the batch whole.
    if (FAILED(result)) {
      // Slot i is included because LoadBatchRecord can fail and still have stored an object there:
      // a cached proxy whose Load failed is handed out with its reference.
      for (uint32_t j = 0; j <= i; ++j) {
        if (out[j] != nullptr) out[j]->Release();
        out[j] = nullptr;
      }
      return result;
    }
  }
  return S_OK;
}

// Handles three cases by what the cache says of the ID: a cached proxy is refreshed, an unknown
// one is created and cached, and one under any other answer becomes a detached proxy marked as
// gone.
HRESULT CcfxClientConfiguration::LoadBatchRecord(const unsigned char* record, uint32_t size, uint64_t asked,
                                                 IcfxObject** out) {
  *out = nullptr;
  // The identity: the version, then the object's ID.
  CcfxInputStream head(size, record);
  uint32_t version = 0;
  cfxID id{};
  HRESULT result = head.ReadU32(&version);
  if (SUCCEEDED(result)) result = head.ReadGuid(&id);
  if (FAILED(result)) return result;
  IcfxCachedObject* cached = nullptr;
  try {
    result = cache_->GetObject(id, &cached);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigGetObject);
  }
  // Starts again at the front of the record, since Load needs the version and ID that head has
  // already consumed.
  CcfxInputStream stream(size, record);
  if (result == S_OK) {
    CcfxClientObject* proxy = AsObject(cached);
    IcfxObject* object = HandOut(proxy);
    // A proxy the caller has changed keeps its local values.
    pendingChanges_->Lock(1);
    // The check and the Load share one hold of the pending list's lock, so a change cannot be
    // recorded between them and then be overwritten.
    const bool changed = pendingChanges_->IsObjectChanged(object) == S_OK;
    if (!changed) result = proxy->Load(&stream, asked);
    pendingChanges_->Lock(0);
    *out = object;
    return changed ? S_OK : result;
  }
  if (result == S_FALSE) {
    CcfxClientObject* proxy = nullptr;
    // The nil ID skips the comparison with an expected ID; the record is the only source of it
    // here.
    result = LoadObjectProxy(&stream, kCfxNilID, asked, &proxy);
    if (FAILED(result)) return result;
    *out = HandOut(proxy);
    return S_OK;
  }
  // Known to be missing here (removed since): a detached proxy, never cached.
  CZKComObject<CcfxClientObject>* made = nullptr;
  if (FAILED(CZKComObject<CcfxClientObject>::CreateInstance(&made))) return cfxOutOfMemory(kSigGetObject);
  CcfxClientObject* proxy = made;
  // Nothing is added to the cache on this path, so this reference, passed to the caller, is the
  // one that keeps the proxy alive.
  Counted(proxy)->AddRef();
  result = proxy->Initialize(this, kCfxNilID);
  if (SUCCEEDED(result)) result = proxy->Load(&stream);
  if (FAILED(result)) {
    Counted(proxy)->Release();
    return result;
  }
  proxy->SetStateBits(kcfxProxyGone);
  *out = HandOut(proxy);
  return S_OK;
}

// ---- Pending changes

int32_t CcfxClientConfiguration::IsExcludedByPendingChanges(CcfxClientQuery* query, IcfxObject* object) {
  // Returns 1 when a query's result should leave the object out. A removed object is left out
  // whatever the query; an unchanged one is kept, because the service's own answer still holds for
  // it.
  if (object == nullptr) return 0;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (pendingChanges_->HasChanges() != S_OK) return 0;
  if (pendingChanges_->IsObjectRemoved(object) == S_OK) return 1;
  if (pendingChanges_->IsObjectChanged(object) != S_OK) return 0;
  if (query == nullptr) return 0;
  // Taken after lock_. Code that needs both must keep this order, or two threads could block each
  // other.
  zk::qal::osdep::RecursiveMutexLock terms(query->TermLock());
  // Zero from Matches keeps the changed object in the result; any other value leaves it out.
  return query->Matches(object) == 0 ? 0 : 1;
}
