// The storage proxy's commit, and how a change list reaches its cache.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/IcfxRemoteEventQueue.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "support/GuidCompare.h"

namespace {

constexpr const char* kSigCommit =
    "HRESULT CcfxRpcStorageProxy::CommitChanges(const WCHAR*, u32, u32, CcfxChangeList*, CcfxChangeList**, u32*)";
constexpr uint32_t kCommitReserve = 1024;

// A list read from its stream form, with one reference; null on failure.
HRESULT LoadList(uint32_t size, const unsigned char* buffer, CcfxChangeList** out) {
  *out = nullptr;
  auto* list = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxChangeList(1, cfxID{}, nullptr);
  if (list == nullptr) return cfxOutOfMemory(kSigCommit);
  list->AddRef();
  CcfxInputStream in(size, buffer);
  const HRESULT result = list->Load(&in);
  if (FAILED(result)) {
    list->Release();
    return result == E_OUTOFMEMORY ? result : CFX_E_INVALIDOBJECT;  // a list that cannot be read is out of shape
  }
  *out = list;
  return S_OK;
}

}  // namespace

bool CcfxRpcStorageProxy::IdLess::operator()(const cfxID& a, const cfxID& b) const {
  return zk::qal::CompareGuids(a, b) < 0;
}

bool CcfxRpcStorageProxy::ChangedHere(const cfxID& object) {
  const std::lock_guard<std::mutex> guard(changedHereLock_);
  return changedHere_.count(object) != 0;
}

void CcfxRpcStorageProxy::NoteChangedHere(const CcfxChangeList& list) {
  const std::lock_guard<std::mutex> guard(changedHereLock_);
  // An object this list adds had no earlier commit whose news could come late:
  // both maps are in ID order, so one walk along the adds skips them.
  const CcfxChangeList::IDLess less;
  auto added = list.Adds().begin();
  const auto addsEnd = list.Adds().end();
  const auto remember = [this](const cfxID& object) {
    if (!changedHere_.insert(object).second) return;
    changedHereOrder_.push_back(object);
    if (changedHereOrder_.size() > kRememberedChangesHere) {
      changedHere_.erase(changedHereOrder_.front());
      changedHereOrder_.pop_front();
    }
  };
  try {
    for (const auto& [object, record] : list.Modifies()) {
      while (added != addsEnd && less(added->first, object)) ++added;
      if (added != addsEnd && !less(object, added->first)) continue;
      remember(object);
    }
    // A removal here is final: any news of the object that comes after it is
    // of an earlier commit.
    for (const auto& [object, record] : list.Removes()) remember(object);
  } catch (const std::bad_alloc&) {
    // What is not remembered is taken from the service's lists as before.
  }
}

HRESULT CcfxRpcStorageProxy::ApplyChangeList(CcfxChangeList* list) {
  if (list == nullptr) return E_POINTER;
  return list->ApplyChanges(static_cast<IcfxChangeTarget*>(cache_));
}

HRESULT CcfxRpcStorageProxy::ApplyChangeBuffer(uint32_t size, const unsigned char* buffer) {
  CcfxChangeList* list = nullptr;
  HRESULT result = LoadList(size, buffer, &list);
  if (FAILED(result)) {
    // What it changed is not known: nothing cached may be served.
    cache_->FlushCache();
    return result;
  }
  result = ApplyChangeList(list);
  list->Release();
  return result;
}

bool CcfxRpcStorageProxy::HasObserversBesides(uint32_t cookie) {
  std::lock_guard<std::mutex> guard(observerLock_);
  for (const ObserverEntry& entry : observers_)
    if (entry.cookie != cookie) return true;
  return false;
}

HRESULT CcfxRpcStorageProxy::CommitChanges(const wchar_t* groupName, uint32_t identity, uint32_t sourceCookie,
                                           CcfxChangeList* changes, CcfxChangeList** serverChanges,
                                           uint32_t* changeNumber, bool* committed) {
  if (committed != nullptr) *committed = false;
  if (changes == nullptr || serverChanges == nullptr || changeNumber == nullptr) return E_POINTER;
  if (IsDisconnected()) return CFX_E_NOSERVER;
  CcfxOutputStream stream;
  HRESULT result = stream.Reserve(kCommitReserve);
  if (SUCCEEDED(result)) result = changes->Save(&stream);
  if (FAILED(result)) return result;
  uint32_t savedSize = 0;
  // Its own block: the change number is written into it before it is queued.
  unsigned char* saved = stream.TakeBuffer(&savedSize);

  *serverChanges = nullptr;
  *changeNumber = 0;
  unsigned char* serverBuffer = nullptr;
  uint32_t serverSize = 0;
  uint32_t changedCount = 0;
  unsigned char* changedBuffer = nullptr;
  uint32_t changedSize = 0;
  const BOOL returnChanged = observerCount_.load() >= 2 ? 1 : 0;  // other configurations need the bodies
  const uint64_t sent = cache_->Stamp();
  result = Remote("cfxRpcServerCommitChanges", [&](NDR_CCONTEXT context) {
    return cfxProxyCalls().commitChanges(context, identity, savedSize, saved, &serverBuffer, &serverSize,
                                         changeNumber, returnChanged, &changedCount, &changedBuffer, &changedSize);
  });
  if (SUCCEEDED(result)) {
    if (committed != nullptr) *committed = true;
    changes->Lock(1);
    NoteChangedHere(*changes);
    changes->Lock(0);
    CcfxChangeList* server = nullptr;
    if (serverSize > 0) {
      const HRESULT loaded = LoadList(serverSize, serverBuffer, &server);
      if (FAILED(loaded)) {
        // What the service changed besides the list is not known here.
        cache_->FlushCache();
        result = loaded;
      } else {
        server->SetGroupName(groupName);
        server->SetCookie(*changeNumber);
      }
    }
    // The cache forgets what the list changed straight from the list, not
    // from the bytes read back (a large list's cost once more). The changed
    // bodies are kept only when nothing else was invalidated since the commit
    // was sent: another commit's news may be newer than they are.
    uint64_t beforeOwn = 0;
    uint64_t afterOwn = CcfxRpcBufferCache::kUnstamped;
    if (cache_->ForgetChangedBy(*changes, &beforeOwn, &afterOwn) != S_OK) {
      ApplyChangeBuffer(savedSize, saved);
      beforeOwn = sent + 1;
    }
    if (server == nullptr && savedSize >= 8)
      cfxSetChangeListBufferCookie(reinterpret_cast<uint32_t*>(saved), *changeNumber);
    const bool tell = queue_ != nullptr && HasObserversBesides(sourceCookie);
    if (tell) queue_->QueueNotifyChanges(sourceCookie, savedSize, saved);
    if (server != nullptr) {
      NoteChangedHere(*server);
      ApplyChangeList(server);
      CcfxOutputStream serverStream;
      if (tell && SUCCEEDED(serverStream.Reserve(kCommitReserve)) && SUCCEEDED(server->Save(&serverStream)))
        queue_->QueueNotifyChanges(sourceCookie, serverStream.Size(), serverStream.Data());
      *serverChanges = server;
    }
    if (changedCount != 0 && beforeOwn == sent) {
      const HRESULT cached = CollapseBuffer(afterOwn, changedCount, changedSize, changedBuffer, nullptr, nullptr);
      if (FAILED(cached) && SUCCEEDED(result)) result = cached;
    }
  }
  cfxFree(serverBuffer);
  cfxFree(changedBuffer);
  std::free(saved);
  return result;
}
