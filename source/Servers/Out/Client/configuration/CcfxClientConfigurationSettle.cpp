// The pending list settled with what the service holds, when the service
// refused a commit for an object it named or when a commit's answer was lost.
//
// A commit is applied whole or not at all, but its answer can be lost after
// the service applied it (the service ended before it answered, the
// connection dropped): the list is kept, and sent again it would be refused
// for good (its adds name objects that exist). And news of another process's
// removal can come after this client recorded changes of the removed object:
// the service refuses every commit that carries them. Both are settled by
// asking the service about the objects the list names, on the caller's thread
// (the pump never waits on the service).
#include <new>
#include <vector>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"

namespace {

constexpr const char* kSigSettle = "HRESULT CcfxClientConfiguration::SettleWithService()";

// The objects the list adds, and those it changes or removes otherwise.
void NamedObjects(CcfxChangeList& list, std::vector<cfxID>& added, std::vector<cfxID>& changed) {
  list.Lock(1);
  struct Unlock {
    CcfxChangeList& list;
    ~Unlock() { list.Lock(0); }
  } unlock{list};
  for (const auto* map : {&list.Adds(), &list.AddChildren()})
    for (const auto& [id, record] : *map) added.push_back(id);
  for (const auto* map : {&list.Modifies(), &list.Removes()})
    for (const auto& [id, record] : *map)
      if (list.Adds().count(id) == 0 && list.AddChildren().count(id) == 0) changed.push_back(id);
}

}  // namespace

HRESULT CcfxClientConfiguration::SettleWithService() {
  zk::qal::osdep::RecursiveMutexLock guard(lock_);
  auto& pending = static_cast<CcfxChangeList&>(*pendingChanges_);
  std::vector<cfxID> added, changed;
  try {
    NamedObjects(pending, added, changed);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSettle);
  }
  auto* proxy = static_cast<CcfxRpcStorageProxy*>(storage_);
  bool dropped = false;
  const auto lost = [this](HRESULT result) {
    if (result != CFX_E_NOSERVER) return false;
    MarkDisconnected();
    return true;
  };
  for (const cfxID& id : added) {
    const HRESULT held = proxy->HoldsObject(userId_, id);
    if (lost(held)) return CFX_E_NOSERVER;
    if (held != S_OK) continue;
    // A commit whose answer was lost carried it: the add is the service's,
    // the proxy an ordinary one; its modifications go again, as they are.
    pending.DiscardAdd(id);
    ForgetNewObject(id);
    dropped = true;
  }
  for (const cfxID& id : changed) {
    const HRESULT held = proxy->HoldsObject(userId_, id);
    if (lost(held)) return CFX_E_NOSERVER;
    if (held != CFX_E_NOOBJECT) continue;
    // Another process removed it: the removal wins, as its news would have it.
    pending.DiscardObject(id);
    IcfxCachedObject* cached = nullptr;
    try {
      if (cache_->GetObject(id, &cached) == S_OK) {
        static_cast<CcfxClientObject*>(cached)->SetStateBits(kcfxProxyGone);
        cache_->RemoveObject(id);
      }
    } catch (const std::bad_alloc&) {
      // The proxy is marked gone whether or not its ID is remembered.
    }
    if (cached != nullptr) static_cast<IcfxObject2*>(static_cast<CcfxClientObject*>(cached))->Release();
    dropped = true;
  }
  return dropped ? S_OK : S_FALSE;
}
