/*
 * Keeps reference-counted proxies in a class map and an object map and answers lookups from them.
 * A lookup tries the map, then the set of IDs known to be missing, and otherwise returns S_FALSE
 * so that the caller asks the service. Object adds and removals also drive trimming: proxies whose
 * count fell to one are noted as candidates, and a map over its limit releases those still at one.
 * Code that drops a proxy updates maps and marks first and releases afterwards, because a release
 * can call back in.
 */
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"

#include <algorithm>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxNumberText.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Utilities/cfxSettings.h"

cfxClientCacheSizes cfxReadClientCacheSizes(const wchar_t* storageName) {
  cfxClientCacheSizes sizes;
  BOOL offline = 0;
  wchar_t* offlineName = nullptr;
  if (storageName == nullptr || FAILED(cfxIsOfflineStorage(storageName, &offline, &offlineName))) offline = 0;
  if (offline != 0 && offlineName != nullptr) cfxWcsupr(offlineName);
  // Read into a second struct and copied only on success, so a read that fails after filling some
  // sizes still leaves the defaults whole.
  cfxClientCacheSizes read;
  if (SUCCEEDED(cfxGetClientCacheSettings(&read.objectLimit, &read.flushPercentage, &read.missingObjectLimit,
                                          &read.missingClassLimit, nullptr, nullptr, nullptr, nullptr,
                                          offline != 0 && offlineName != nullptr, offlineName)))
    sizes = read;
  cfxFree(offlineName);
  return sizes;
}

namespace {
// Above this a ring size would read as negative.
int32_t RingCapacity(uint32_t limit) { return limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(limit); }
}  // namespace

// A flush percentage of 20 is kept as 0.2; dividing by the integer 100 would give 0 for everything
// below 100.
CcfxClientCache::CcfxClientCache(uint32_t objectLimit, uint32_t flushPercentage, uint32_t missingObjectLimit,
                                 uint32_t missingClassLimit)
    : missingClasses_(RingCapacity(missingClassLimit)),
      missingObjects_(RingCapacity(missingObjectLimit)),
      objectLimit_(objectLimit),
      flushFraction_(flushPercentage / 100.0) {}

CcfxClientCache::~CcfxClientCache() {
  for (const auto& entry : classes_) entry.second->SetHeldByCache(false);
  std::vector<IcfxCachedProxy*> held;
  held.swap(deferred_);
  // Taken out of the maps before any release, so that nothing a release runs finds them here.
  auto classes = std::move(classes_);
  auto objects = std::move(objects_);
  for (const auto& entry : classes) entry.second->Release();
  for (const auto& entry : objects) {
    entry.second->SetCacheMarks(0);
    entry.second->Release();
  }
  ReleaseAll(held);
}

void CcfxClientCache::ReleaseAll(std::vector<IcfxCachedProxy*>& proxies) {
  for (IcfxCachedProxy* proxy : proxies) proxy->Release();
  proxies.clear();
}

HRESULT CcfxClientCache::ReleaseDeferred() {
  if (deferRelease_ || deferred_.empty()) return S_OK;
  // Swapped into a local list first: a release that re-enters here finds deferred_ empty and
  // cannot release the same proxy twice.
  std::vector<IcfxCachedProxy*> due;
  due.swap(deferred_);
  ReleaseAll(due);
  return S_OK;
}

HRESULT CcfxClientCache::SetDeferRelease(bool defer) {
  deferRelease_ = defer;
  return S_OK;
}

bool CcfxClientCache::Trim() {
  std::vector<IcfxCachedProxy*> unused;
  for (const auto& entry : objects_) {
    entry.second->SetCacheMarks(kcfxCacheMapped);
    if (entry.second->ReferenceCount() == 1) unused.push_back(entry.second);
  }
  candidates_.clear();
  if (unused.empty()) return true;
  for (IcfxCachedProxy* proxy : unused) static_cast<IcfxCachedObject*>(proxy)->SetCacheMarks(0);
  // Reads the counts a second time, so they must not have changed since the first pass: a proxy
  // that differed would be erased without its release, or released while still mapped.
  for (auto it = objects_.begin(); it != objects_.end();)
    it = it->second->ReferenceCount() == 1 ? objects_.erase(it) : std::next(it);
  ReleaseAll(unused);
  return false;
}

void CcfxClientCache::NoteHeldOnlyByCache(IcfxCachedObject* proxy) noexcept {
  // Only the mapped proxy of its ID is one, and a listed one is listed already.
  if (proxy->CacheMarks() != kcfxCacheMapped) return;
  // With 100 mapped objects the list is compacted at 216 entries and keeps at most 100, so at
  // least 116 more are recorded before the next sort.
  if (candidates_.size() >= 2 * objects_.size() + 16) CompactCandidates();
  try {
    CFX_TEST_POINT();
    candidates_.push_back(proxy->CachedID());
    // Set only after the push succeeded, so a proxy never carries the listed mark without an entry
    // in the list.
    proxy->SetCacheMarks(kcfxCacheMapped | kcfxCacheCandidate);
  } catch (const std::bad_alloc&) {
    candidatesLost_ = true;
  }
}

void CcfxClientCache::CompactCandidates() noexcept {
  // std::unique drops only neighbouring duplicates, hence the sort. All steps work in place, as
  // this runs inside a release and must not throw.
  std::sort(candidates_.begin(), candidates_.end(), cfxIDLess());
  auto kept = std::unique(candidates_.begin(), candidates_.end(), zk::qal::GuidEqual());
  kept = std::remove_if(candidates_.begin(), kept, [this](const cfxID& id) { return objects_.count(id) == 0; });
  candidates_.erase(kept, candidates_.end());
}

bool CcfxClientCache::TrimOverLimit() {
  // Once a push has failed the list is incomplete, and only a walk of the whole map finds every
  // proxy the cache alone holds.
  if (candidatesLost_) {
    candidates_.clear();
    candidatesLost_ = false;
    return Trim();
  }
  std::vector<IcfxCachedProxy*> unused;
  try {
    CFX_TEST_POINT();
    // Room for every candidate is taken up front, so the push_back in the loop cannot throw after
    // a proxy's mark has been cleared.
    unused.reserve(candidates_.size());
  } catch (const std::bad_alloc&) {
    // No room to gather them: the walk releases as it goes.
    candidates_.clear();
    return Trim();
  }
  for (const cfxID& id : candidates_) {
    const auto found = objects_.find(id);
    // The ID was unmapped since it was listed, or is listed twice (its proxy was replaced and the
    // new one noted too) and this loop already erased it.
    if (found == objects_.end()) continue;
    // Taken again since it became one: its next release names it again.
    found->second->SetCacheMarks(kcfxCacheMapped);
    if (found->second->ReferenceCount() != 1) continue;
    found->second->SetCacheMarks(0);
    unused.push_back(found->second);
    objects_.erase(found);
  }
  candidates_.clear();
  const bool none = unused.empty();
  ReleaseAll(unused);
  return none;
}

HRESULT CcfxClientCache::GetObject(const cfxID& id, IcfxCachedObject** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Done before the lookup, since a release may re-enter the owner and change the map under an
  // iterator already taken.
  ReleaseDeferred();
  const auto found = objects_.find(id);
  if (found != objects_.end()) {
    found->second->AddRef();
    *out = found->second;
    return S_OK;
  }
  if (missingObjects_.Contains(id)) return CFX_E_NOOBJECT;
  return S_FALSE;
}

HRESULT CcfxClientCache::AddObject(IcfxCachedObject* proxy) {
  if (proxy == nullptr) return E_POINTER;
  // With a limit of 100, an add at 100 entries goes through and makes 101; the next one must trim
  // something first or is refused, even if its ID is already mapped.
  if (objects_.size() > objectLimit_ && TrimOverLimit()) return S_FALSE;
  const cfxID id = proxy->CachedID();
  CFX_TEST_POINT();
  // Reserved before the reference is taken, so that a failure here leaks none.
  if (deferRelease_ && deferred_.size() == deferred_.capacity()) deferred_.reserve(deferred_.size() * 2 + 4);
  const auto [slot, added] = objects_.try_emplace(id, proxy);
  // Three cases: a new ID, the same proxy added again (no second reference is taken), or another
  // proxy under a known ID, whose reference must be given back below.
  IcfxCachedObject* replaced = added || slot->second == proxy ? nullptr : slot->second;
  if (added || replaced != nullptr) proxy->AddRef();
  if (replaced != nullptr) replaced->SetCacheMarks(0);
  if (added || replaced != nullptr) proxy->SetCacheMarks(kcfxCacheMapped);
  slot->second = proxy;
  missingObjects_.Forget(id);
  // One handed to the cache alone is a candidate; one naming the proxy
  // replaced the trim checks anew.
  if (proxy->ReferenceCount() == 1) NoteHeldOnlyByCache(proxy);
  if (replaced != nullptr) {
    if (deferRelease_)
      deferred_.push_back(replaced);
    else
      replaced->Release();
  }
  ReleaseDeferred();
  return S_OK;
}

HRESULT CcfxClientCache::RemoveObject(const cfxID& id) {
  if (objects_.size() > objectLimit_) TrimOverLimit();
  // Looked up after the trim, which may erase this very entry and leave an earlier iterator
  // dangling.
  const auto found = objects_.find(id);
  if (found != objects_.end()) {
    CFX_TEST_POINT();
    missingObjects_.Insert(id);
    IcfxCachedObject* proxy = found->second;
    // The map's reference passes to the list. Pushing comes before the erase, so if growing the
    // list throws, the proxy is still mapped and its reference is not lost.
    if (deferRelease_) deferred_.push_back(proxy);
    proxy->SetCacheMarks(0);
    objects_.erase(found);
    if (!deferRelease_) proxy->Release();
  }
  ReleaseDeferred();
  return S_OK;
}

HRESULT CcfxClientCache::GetClass(const cfxID& id, IcfxCachedClass** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const auto found = classes_.find(id);
  if (found != classes_.end()) {
    *out = found->second;
    return S_OK;
  }
  if (missingClasses_.Contains(id)) return CFX_E_NOTFOUND;
  return S_FALSE;
}

HRESULT CcfxClientCache::AddClass(const cfxID& id, IcfxCachedClass* proxy) {
  if (proxy == nullptr) return E_POINTER;
  const auto [slot, added] = classes_.try_emplace(id, proxy);
  IcfxCachedClass* replaced = added || slot->second == proxy ? nullptr : slot->second;
  if (added || replaced != nullptr) proxy->AddRef();
  slot->second = proxy;
  proxy->SetHeldByCache(true);
  missingClasses_.Forget(id);
  // A replaced class proxy is released at once, even during a deferral; only object proxies go to
  // the deferred list.
  if (replaced != nullptr) {
    replaced->SetHeldByCache(false);
    replaced->Release();
  }
  return S_OK;
}

HRESULT CcfxClientCache::RememberMissingObject(const cfxID& id) {
  CFX_TEST_POINT();
  // The object map is left alone: an ID still mapped there keeps being found, because GetObject
  // looks in the map first.
  missingObjects_.Insert(id);
  return S_OK;
}

HRESULT CcfxClientCache::RememberMissingClass(const cfxID& id) {
  CFX_TEST_POINT();
  missingClasses_.Insert(id);
  return S_OK;
}

HRESULT CcfxClientCache::ForgetMissingObject(const cfxID& id) {
  missingObjects_.Forget(id);
  return S_OK;
}

HRESULT CcfxClientCache::ForgetMissingClass(const cfxID& id) {
  missingClasses_.Forget(id);
  return S_OK;
}

// Proxies stay cached with their references; only a state bit asks for a refresh before the next
// use. Those on the deferred list are not reached.
HRESULT CcfxClientCache::MarkStale(bool objects, bool classes) {
  if (objects)
    for (const auto& entry : objects_) entry.second->SetStateBits(kcfxProxyStale);
  if (classes)
    for (const auto& entry : classes_) entry.second->SetStateBits(kcfxProxyStale);
  return S_OK;
}
