#pragma once
// CcfxClientCache: the object and class proxies a client configuration has
// received from the service, by ID, so that repeated reads need no remote call,
// and the IDs the service did not have, so that repeated reads of them fail at
// once.
//
// What stays true:
// - the cache holds exactly one reference on every proxy in its class map, its
//   object map and its deferred list, and on nothing else; every class proxy in
//   the class map has its held-by-the-cache flag set;
// - an ID added as object or class leaves the matching missing set; an ID
//   enters it only when the owner says the service has none (RememberMissing*)
//   and when a cached object is removed (RemoveObject), so that the next get
//   answers CFX_E_NOOBJECT or CFX_E_NOTFOUND until it is forgotten or evicted by
//   newer misses; a get that finds nothing remembers nothing, so reads of
//   objects the service has never evict a real miss;
// - while releases are deferred, a removed proxy stays alive in the deferred
//   list; the first GetObject, AddObject, RemoveObject or ReleaseDeferred after
//   the deferral ends releases it;
// - the object map grows past its limit only by one: an add finding it over the
//   limit first trims every proxy no one else holds, and refuses (S_FALSE) only
//   when there is none;
// - every mapped proxy that no one else holds has its ID among the trim
//   candidates (the owner tells the cache, NoteHeldOnlyByCache, whenever a
//   release leaves a proxy with one reference), unless a candidate could not be
//   recorded, and then the next trim over the limit walks the whole map. A
//   candidate is only a hint: it may name an ID no longer mapped, or a proxy
//   taken again, and the trim checks each before it releases anything; a
//   mapped proxy carries the cache's mark kcfxCacheMapped and a listed one
//   kcfxCacheCandidate besides (IcfxCachedObject::CacheMarks), so a release
//   finds out without a lookup, a proxy let go again and again is listed once,
//   and a proxy marked listed is mapped and listed; the list never holds more
//   than twice the map's IDs plus a few (past that it keeps only the mapped
//   ones, once each). So the trims of adds and removals over the limit cost
//   O(1) amortised per call: each visits only candidates, each recorded once
//   per release that made it one, and a caller holding every proxy it reads
//   has its adds refused without a walk. Trim itself, the collector's, always
//   walks.
//
// No lock: the owner serialises every call. Trim reads reference counts and is
// right only while no other thread adds or releases references to the proxies.
// The test points throw std::bad_alloc; an operation that throws has changed
// nothing its invariants care about (the owner turns it into E_OUTOFMEMORY).
// Releasing a proxy may re-enter the owner: the cache lets go of a proxy only
// after its own state no longer lists it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "source/Common/cfxTypes.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"
#include "support/GuidCompare.h"

// The four sizes the cache is made with, as the client settings give them.
struct cfxClientCacheSizes {
  uint32_t objectLimit = 150000;
  uint32_t flushPercentage = 20;
  uint32_t missingObjectLimit = 20000;
  uint32_t missingClassLimit = 1000;
};

// The sizes from the client settings ("STORAGE" section) of the storage named
// (an offline storage has a settings file of its own); the defaults where
// reading fails.
cfxClientCacheSizes cfxReadClientCacheSizes(const wchar_t* storageName);

class CcfxClientCache {
 public:
  CcfxClientCache(uint32_t objectLimit, uint32_t flushPercentage, uint32_t missingObjectLimit,
                  uint32_t missingClassLimit);
  explicit CcfxClientCache(const cfxClientCacheSizes& sizes)
      : CcfxClientCache(sizes.objectLimit, sizes.flushPercentage, sizes.missingObjectLimit,
                        sizes.missingClassLimit) {}
  ~CcfxClientCache();
  CcfxClientCache(const CcfxClientCache&) = delete;
  CcfxClientCache& operator=(const CcfxClientCache&) = delete;

  // S_OK with a reference added; CFX_E_NOOBJECT for a remembered miss;
  // S_FALSE when the service must be asked.
  HRESULT GetObject(const cfxID& id, IcfxCachedObject** out);
  // Whether a proxy of the object is cached; adds no reference.
  bool HoldsObject(const cfxID& id) const { return objects_.count(id) != 0; }
  // S_OK when cached (an entry under the same ID is let go); S_FALSE when over
  // the limit with nothing to trim: the proxy is then not cached.
  HRESULT AddObject(IcfxCachedObject* proxy);
  HRESULT RemoveObject(const cfxID& id);
  // S_OK with the cached pointer, no reference added; CFX_E_NOTFOUND for a
  // remembered miss; S_FALSE when the service must be asked.
  HRESULT GetClass(const cfxID& id, IcfxCachedClass** out);
  HRESULT AddClass(const cfxID& id, IcfxCachedClass* proxy);
  // The service said it has no such object or class.
  HRESULT RememberMissingObject(const cfxID& id);
  HRESULT RememberMissingClass(const cfxID& id);
  HRESULT ForgetMissingObject(const cfxID& id);
  HRESULT ForgetMissingClass(const cfxID& id);
  HRESULT SetDeferRelease(bool defer);
  HRESULT ReleaseDeferred();
  // Releases every cached object proxy only the cache holds; true when none was.
  bool Trim();
  // A release left `proxy` with one reference: a trim candidate when that one
  // is the cache's. Never throws (it runs inside a release).
  void NoteHeldOnlyByCache(IcfxCachedObject* proxy) noexcept;
  HRESULT MarkStale(bool objects, bool classes);

  size_t objectCount() const { return objects_.size(); }
  size_t classCount() const { return classes_.size(); }
  size_t deferredCount() const { return deferred_.size(); }
  uint32_t objectLimit() const { return objectLimit_; }
  double flushFraction() const { return flushFraction_; }

 private:
  static void ReleaseAll(std::vector<IcfxCachedProxy*>& proxies);
  // The trim of an add or a removal over the limit: the candidates only (see
  // above); true when nothing was released.
  bool TrimOverLimit();
  // Keeps only the candidates still mapped, once each (the list's bound).
  void CompactCandidates() noexcept;

  std::map<cfxID, IcfxCachedClass*, cfxIDLess> classes_;
  // By hash: up to the object limit of them, and their order is never needed.
  std::unordered_map<cfxID, IcfxCachedObject*, zk::qal::GuidHash, zk::qal::GuidEqual> objects_;
  // A list, not a map by ID: one ID removed twice in one deferral keeps both proxies' references.
  std::vector<IcfxCachedProxy*> deferred_;
  CcfxMissingIdSet missingClasses_;
  CcfxMissingIdSet missingObjects_;
  uint32_t objectLimit_;
  double flushFraction_;  // kept for the owner's trimming policy
  bool deferRelease_ = false;
  // IDs of proxies that may be held by the cache alone: a list, since a node
  // per release and a removal per add cost more than the few stale entries a
  // trim skips.
  std::vector<cfxID> candidates_;
  // A candidate could not be recorded: the next trim over the limit walks.
  bool candidatesLost_ = false;
};
