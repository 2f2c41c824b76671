// The configuration's enumerations of objects: read at once with the pending
// changes merged in, or through a remote enumerator.
#include <new>
#include <set>
#include <vector>

#include "source/Common/CcfxEnumObjectSequence.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientEnumClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientEnumObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEnum.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteStorage.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"

namespace {

constexpr const char* kSigEnumObjects =
    "virtual HRESULT CcfxClientConfiguration::EnumObjects(IcfxQuery*, cfxEnumType, IcfxEnumObject**)";
constexpr const char* kSigEnumClasses = "virtual HRESULT CcfxClientConfiguration::EnumClasses(IcfxQuery*, IcfxEnumID**)";
constexpr cfxEnumType kEnumReadNow = 1;
constexpr cfxEnumType kEnumBatched = 2;
// The fewest objects one batch of the storage's own enumerations asks for: a
// caller taking one at a time must not cost a call per object, and a batch of
// this many stays far below a message's bound.
constexpr uint32_t kEnumReadAhead = 256;

void ReleaseAll(std::vector<IcfxObject*>& objects) {
  for (IcfxObject* object : objects)
    if (object != nullptr) object->Release();
  objects.clear();
}

}  // namespace

HRESULT CcfxClientConfiguration::QueryFor(IcfxQuery* query, const char* signature, CcfxClientQuery** out) {
  if (query == nullptr)
    return CcfxClientQuery::Create(static_cast<IcfxConfiguration6*>(this), kCfxNilID, 1, 0, signature, out);
  return CcfxClientQuery::FromInterface(query, out);
}

HRESULT CcfxClientConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumID** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IcfxEnumObject* objects = nullptr;
  HRESULT result = EnumObjects(query, &objects);
  if (FAILED(result)) return result;
  result = objects->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(out));
  objects->Release();
  return result;
}

// The storage's enumerations walk the service's in batches that carry the
// bodies, as the in-process library's walk its iterator: one reply of every
// object, and a proxy of each held at once, would grow with the store past any
// bound (a message's, the object cache's).
HRESULT CcfxClientConfiguration::EnumObjects(IcfxQuery* query, IcfxEnumObject** out) {
  IUnknown* made = nullptr;
  HRESULT result = EnumObjectsOf(query, kEnumBatched, kEnumReadAhead, out == nullptr ? nullptr : &made);
  if (out != nullptr) *out = nullptr;
  if (FAILED(result)) return result;
  result = made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(out));
  made->Release();
  return result;
}

HRESULT CcfxClientConfiguration::EnumObjects(IcfxQuery* query, cfxEnumType type, IUnknown** out) {
  return EnumObjectsOf(query, type, 0, out);
}

HRESULT CcfxClientConfiguration::EnumObjectsOf(IcfxQuery* query, cfxEnumType type, uint32_t readAhead,
                                               IUnknown** out) {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  if (!Connected()) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // New objects' children are made before the pending changes are merged in.
  HRESULT result = InternalCompleteRootCreate();
  if (FAILED(result)) return result;
  CcfxClientQuery* own = nullptr;
  result = QueryFor(query, kSigEnumObjects, &own);
  if (FAILED(result)) return result;
  own->PrepareTerms();
  if (type == kEnumReadNow) {
    result = EnumObjectsNow(own, out);
    own->Release();
    return result;
  }
  // An unchanged store walked whole before: its objects are the proxies held.
  if (readAhead > 0 && (result = EnumObjectsKept(own, out)) != S_FALSE) {
    own->Release();
    return result;
  }
  const uint64_t mark = WalkMark();
  IcfxRemoteEnum* remote = nullptr;
  {
    zk::qal::osdep::RecursiveMutexLock terms(own->TermLock());
    result = Noted(storage_->CreateObjectEnum(userId_, own->Record(), &remote));
  }
  if (SUCCEEDED(result)) {
    CZKComObject<CcfxClientEnumObject>* made = nullptr;
    if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientEnumObject>::CreateInstance(&made))) {
      result = cfxOutOfMemory(kSigEnumObjects);
    } else {
      IcfxEnumObject* objects = made;
      objects->AddRef();
      // A walk is kept only while the cache may hold a proxy of each object.
      const uint32_t keepUpTo = readAhead > 0 && cache_ != nullptr ? cache_->objectLimit() : 0;
      result = made->Initialize(this, remote, own, readAhead, mark, keepUpTo);
      if (SUCCEEDED(result))
        *out = objects;
      else
        objects->Release();
    }
    remote->Release();
  }
  own->Release();
  return result;
}

HRESULT CcfxClientConfiguration::EnumClasses(IcfxQuery* query, IcfxEnumID** out) {
  if (IsDisconnected() == 1) return CFX_E_DISCONNECTED;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  CcfxClientQuery* own = nullptr;
  HRESULT result = QueryFor(query, kSigEnumClasses, &own);
  if (FAILED(result)) return result;
  own->PrepareTerms();
  IcfxRemoteEnum* remote = nullptr;
  {
    zk::qal::osdep::RecursiveMutexLock terms(own->TermLock());
    result = Noted(storage_->CreateClassEnum(userId_, own->Record(), &remote));
  }
  own->Release();
  if (FAILED(result)) return result;
  CZKComObject<CcfxClientEnumClass>* made = nullptr;
  if (CFX_TEST_POINT_NT() || FAILED(CZKComObject<CcfxClientEnumClass>::CreateInstance(&made))) {
    result = cfxOutOfMemory(kSigEnumClasses);
  } else {
    IcfxEnumID* classes = made;
    classes->AddRef();
    result = made->Initialize(this, remote);
    if (SUCCEEDED(result))
      *out = classes;
    else
      classes->Release();
  }
  remote->Release();
  return result;
}

uint64_t CcfxClientConfiguration::WalkMark() { return storage_->EnumerationMark(); }

void CcfxClientConfiguration::KeepWalk(uint64_t mark, CcfxClientQuery* query, const std::vector<cfxID>& ids) {
  if (query == nullptr) return;
  // In the IDs' wire form, as a collapsed read of the query keeps them.
  CcfxOutputStream stream;
  for (const cfxID& id : ids)
    if (FAILED(stream.WriteGuid(id))) return;
  zk::qal::osdep::RecursiveMutexLock terms(query->TermLock());
  storage_->KeepEnumeration(mark, query->Record(), static_cast<uint32_t>(ids.size()), stream.Data());
}

bool CcfxClientConfiguration::HoldsEvery(uint32_t count, const unsigned char* ids, uint32_t size) const {
  if (cache_ == nullptr || count > size / sizeof(cfxID)) return false;
  CcfxInputStream stream(size, ids);
  for (uint32_t i = 0; i < count; ++i) {
    cfxID id{};
    if (FAILED(stream.ReadGuid(&id)) || !cache_->HoldsObject(id)) return false;
  }
  return true;
}

HRESULT CcfxClientConfiguration::EnumObjectsNow(CcfxClientQuery* query, IUnknown** out) {
  return EnumObjectsFrom(query, false, out);
}

HRESULT CcfxClientConfiguration::EnumObjectsKept(CcfxClientQuery* query, IUnknown** out) {
  return EnumObjectsFrom(query, true, out);
}

HRESULT CcfxClientConfiguration::EnumObjectsFrom(CcfxClientQuery* query, bool keptOnly, IUnknown** out) {
  uint32_t n = 0;
  unsigned char* buffer = nullptr;
  uint32_t size = 0;
  std::vector<IcfxObject*> loaded;
  std::vector<IcfxObject*> kept;
  IcfxEnumObject* sequence = nullptr;
  pendingChanges_->Lock(1);
  HRESULT result = S_OK;
  {
    zk::qal::osdep::RecursiveMutexLock terms(query->TermLock());
    result = keptOnly ? Noted(storage_->KeptEnumeration(query->Record(), &n, &buffer, &size))
                      : Noted(storage_->EnumObjects(userId_, query->Record(), &n, &buffer, &size));
  }
  // A kept walk whose proxies the collector let go would cost a read an
  // object: the service's batches bring them back cheaper.
  if (keptOnly && result == S_OK && !HoldsEvery(n, buffer, size)) result = S_FALSE;
  if (result == S_FALSE && keptOnly) {
    pendingChanges_->Lock(0);
    cfxRpcFreeBuffer(buffer);
    return S_FALSE;
  }
  try {
    // Each ID takes 16 bytes of the reply: a count beyond them is refused
    // before anything is allocated.
    if (SUCCEEDED(result) && n > size / 16) result = CFX_E_INVALIDOBJECT;
    if (SUCCEEDED(result)) {
      CFX_TEST_POINT();
      loaded.assign(n, nullptr);
      result = LoadObjectsFromBuffer(n, loaded.data(), size, buffer, true, 0);
    }
    if (SUCCEEDED(result)) {
      std::set<cfxID, cfxIDLess> seen;
      CFX_TEST_POINT();
      kept.reserve(loaded.size());
      for (IcfxObject*& object : loaded) {
        if (object == nullptr || IsExcludedByPendingChanges(query, object) != 0) continue;
        cfxID id{};
        if (FAILED(object->GetID(&id))) continue;
        CFX_TEST_POINT();
        seen.insert(id);
        kept.push_back(object);
        object = nullptr;
      }
      // Objects created or changed here that the service cannot know of yet.
      IcfxEnumObject* dirty = nullptr;
      if (query->MergesLocalChanges() && SUCCEEDED(pendingChanges_->EnumDirtyObjects(&dirty)) && dirty != nullptr) {
        IcfxObject* object = nullptr;
        uint32_t fetched = 0;
        while (dirty->Next(1, &object, &fetched) == S_OK && fetched == 1) {
          cfxID id{};
          const bool add = SUCCEEDED(object->GetID(&id)) && seen.count(id) == 0 &&
                           pendingChanges_->IsObjectRemoved(object) != S_OK && query->Matches(object) == 0;
          if (add) {
            try {
              CFX_TEST_POINT();
              kept.push_back(object);
              seen.insert(id);
              object = nullptr;
            } catch (const std::bad_alloc&) {
              object->Release();
              dirty->Release();
              throw;
            }
          }
          if (object != nullptr) object->Release();
        }
        dirty->Release();
      }
      CFX_TEST_POINT();
      zk::qal::Vector<IcfxObject*> items;
      items.reserve(kept.size());
      for (IcfxObject* object : kept) items.push_back(object);
      // Counts each object again; the caller's reference comes with the query.
      auto* made = new CcfxEnumObjectVector(items);
      result = made->QueryInterface(IID_IcfxEnumObject, reinterpret_cast<void**>(&sequence));
    }
  } catch (const std::bad_alloc&) {
    result = cfxOutOfMemory(kSigEnumObjects);
  }
  pendingChanges_->Lock(0);
  cfxRpcFreeBuffer(buffer);
  ReleaseAll(loaded);
  ReleaseAll(kept);
  if (FAILED(result)) return result;
  *out = sequence;
  return S_OK;
}
