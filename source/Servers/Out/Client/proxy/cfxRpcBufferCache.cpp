/*
 * Keeps byte copies of service replies in four ordered maps that share one usage list, one size
 * counter and one lock. The public stores and reads build a key and go through the Store and Read
 * templates; a removal short of a full flush goes through Drop, which takes an entry out of map,
 * usage list and size together. Change steps and ForgetChangedBy also advance a counter of
 * invalidations, and the *Since stores check against it a stamp that the reader took with Stamp()
 * before its request. Trims and ForgetObjectBody drop entries without advancing it, so replies in
 * flight may still be stored.
 */
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"

#include <cstring>
#include <mutex>
#include <new>

#include "source/Common/CcfxChange.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"

namespace {

using Hold = std::lock_guard<zk::qal::osdep::RecursiveMutex>;

constexpr char kSigSetData[] = "HRESULT CcfxRpcBufferCache::XUsedBuffer::SetData(u32, const unsigned char*)";
// QueryKey reports a failed copy of the query text under this name.
constexpr char kSigIdentity[] = "HRESULT CcfxRpcBufferCache::XBufferID::CopyFrom(const CcfxRpcBufferCache::XBufferID&)";
constexpr char kSigObjectIds[] = "virtual HRESULT CcfxRpcBufferCache::GetCachedObjectIDs(u32*, cfxID**)";

// The caller's copy of a cached buffer; a buffer of 0 bytes is handed out as none.
HRESULT CopyOut(const std::vector<unsigned char>& from, uint32_t* size, unsigned char** bytes) {
  unsigned char* copy = nullptr;
  if (!from.empty()) {
    copy = static_cast<unsigned char*>(cfxAlloc(static_cast<int32_t>(from.size())));
    // Neither output is written yet, so a caller sees both of them set or neither. The copy is the
    // caller's own and stays valid after the entry is dropped.
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, from.data(), from.size());
  }
  *bytes = copy;
  *size = static_cast<uint32_t>(from.size());
  return S_OK;
}

}  // namespace

// ---- Life

HRESULT CcfxRpcBufferCache::Create(CcfxRpcBufferCache** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CZKComObject<CcfxRpcBufferCache>* made = nullptr;
  const HRESULT result = CZKComObject<CcfxRpcBufferCache>::CreateInstance(&made);
  if (FAILED(result)) return result;
  // This is the one reference handed to the caller, who must release it.
  made->AddRef();
  *out = made;
  return S_OK;
}

HRESULT CcfxRpcBufferCache::Create(IcfxBufferCache** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CcfxRpcBufferCache* made = nullptr;
  const HRESULT result = Create(&made);
  if (SUCCEEDED(result)) *out = made;
  return result;
}

const ZKInterfaceMapEntry* CcfxRpcBufferCache::InterfaceMap(CcfxRpcBufferCache* object) {
  // Built once, from the object of the first call; later calls get the same table whatever object
  // they pass, so the entries must hold for all instances.
  static const ZKInterfaceMapEntry map[] = {
      zkMapEntry<IcfxChangeTarget>(object, &IID_IcfxChangeTarget),
      zkMapEntry<IcfxBufferCache>(object, &IID_IcfxBufferCache),
      zkMapEntry<IcfxBufferCache2>(object, &IID_IcfxBufferCache2),
      zkMapEntry<IcfxBufferCache3>(object, &IID_IcfxBufferCache3),
      kZKMapEndEntry,
  };
  return map;
}

CcfxRpcBufferCache::~CcfxRpcBufferCache() = default;

// ---- Keys and entries

bool CcfxRpcBufferCache::IdLess::operator()(const cfxID& a, const cfxID& b) const {
  return zk::qal::CompareGuids(a, b) < 0;
}

bool CcfxRpcBufferCache::ReferenceLess::operator()(const ReferenceKey& a, const ReferenceKey& b) const {
  // The object decides first and the attribute breaks ties, so the references of one object lie
  // side by side in the map.
  const int order = zk::qal::CompareGuids(a.id, b.id);
  return order != 0 ? order < 0 : a.attribute < b.attribute;
}

HRESULT CcfxRpcBufferCache::XUsedBuffer::SetData(uint32_t size, const unsigned char* data) {
  // Within the capacity, assign allocates nothing and so cannot run out of memory halfway. A
  // larger buffer is built aside and swapped in, which leaves the old bytes whole on failure;
  // Store relies on that when it returns early with size and usage list unchanged.
  if (size <= bytes.capacity()) {
    bytes.assign(data, data + size);
    return S_OK;
  }
  if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSigSetData);
  try {
    std::vector<unsigned char> grown(data, data + size);
    bytes.swap(grown);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigSetData);
  }
}

HRESULT CcfxRpcBufferCache::QueryKey(const cfxQuery* query, std::wstring& key) {
  if (query == nullptr) return E_POINTER;
  wchar_t* text = nullptr;
  const HRESULT result = cfxConvertQueryToString(query, &text);
  if (FAILED(result)) return result;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    // The key is the query's text form, so two queries that convert to the same text share one
    // entry. A null text gives the empty key. The converted text is freed on both ways out.
    key.assign(text == nullptr ? L"" : text);
  } catch (const std::bad_alloc&) {
    cfxFree(text);
    return cfxOutOfMemory(kSigIdentity);
  }
  cfxFree(text);
  return S_OK;
}

template <class Map>
HRESULT CcfxRpcBufferCache::Store(Map& map, const typename Map::key_type& key, const XBufferID& identity,
                                  const uint32_t* count, uint32_t size, const unsigned char* bytes,
                                  const char* signature) {
  // Null bytes with size 0 make a valid empty entry. Reading it gives S_OK with a null pointer and
  // size 0, which tells it from a miss (S_FALSE).
  if (bytes == nullptr && size != 0) return E_POINTER;
  const Hold hold(lock_);
  const auto found = map.find(key);
  if (found != map.end()) {
    XUsedBuffer& entry = found->second;
    const auto old = static_cast<uint32_t>(entry.bytes.size());
    const HRESULT result = entry.SetData(size, bytes);
    if (FAILED(result)) return result;
    // The old size comes off and the new one goes on: with 1000 bytes accounted, an entry going
    // from 100 to 40 leaves 940. Relaxed loads are enough here because size_ is written only under
    // the lock; the release store serves GetCacheSize, which reads without it.
    size_.store(size_.load(std::memory_order_relaxed) - old + size, std::memory_order_release);
    // Moves the node to the most recently used end without copying it, so entry.use stays valid.
    usage_.splice(usage_.end(), usage_, entry.use);
    // A null count leaves the old one in place. S_FALSE then reports a replaced entry, where a new
    // one gives S_OK.
    if (count != nullptr) entry.count = *count;
    return S_FALSE;
  }
  // Each step either completes or throws before anything of the entry is left behind.
  Usage::iterator use = usage_.end();
  try {
    CFX_TEST_POINT();
    // The usage node goes in first because the map entry must hold its iterator. If a later step
    // throws, use no longer equals end() and the handler takes the node out again. The emplace is
    // the last step that can throw, and the size is added after it, so a failure has no size to
    // undo.
    use = usage_.insert(usage_.end(), identity);
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    XUsedBuffer entry;
    entry.bytes.assign(bytes, bytes + size);
    entry.count = count != nullptr ? *count : 0;
    entry.use = use;
    CFX_TEST_POINT();
    map.emplace(key, std::move(entry));
  } catch (const std::bad_alloc&) {
    if (use != usage_.end()) usage_.erase(use);
    return cfxOutOfMemory(signature);
  }
  size_.store(size_.load(std::memory_order_relaxed) + size, std::memory_order_release);
  return S_OK;
}

template <class Map>
HRESULT CcfxRpcBufferCache::Read(Map& map, const typename Map::key_type& key, uint32_t* count, uint32_t* size,
                                 unsigned char** bytes, const char* signature) {
  if (size == nullptr || bytes == nullptr) return E_POINTER;
  const Hold hold(lock_);
  const auto found = map.find(key);
  // A miss is a success code and leaves the outputs unwritten, so callers must test for S_OK and
  // not just for failure.
  if (found == map.end()) return S_FALSE;
  XUsedBuffer& entry = found->second;
  try {
    CFX_TEST_POINT();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
  usage_.splice(usage_.end(), usage_, entry.use);
  uint32_t copiedSize = 0;
  unsigned char* copy = nullptr;
  if (FAILED(CopyOut(entry.bytes, &copiedSize, &copy))) return cfxOutOfMemory(signature);
  if (count != nullptr) *count = entry.count;
  *size = copiedSize;
  *bytes = copy;
  return S_OK;
}

template <class Map>
void CcfxRpcBufferCache::Drop(Map& map, typename Map::iterator at) {
  // The byte size and the usage node are both reached through the map entry, so map.erase has to
  // come last. The iterator must point at a real entry; end() is not tested here.
  size_.store(size_.load(std::memory_order_relaxed) - static_cast<uint32_t>(at->second.bytes.size()),
              std::memory_order_release);
  usage_.erase(at->second.use);
  map.erase(at);
}

void CcfxRpcBufferCache::DropIdentity(const XBufferID& identity) {
  // Relies on each usage identity having its entry, so the result of find goes to Drop untested.
  // The identity may be the very node that Drop erases, as in TrimCache: find reads it before Drop
  // starts, and it must not be used afterwards.
  switch (identity.kind) {
    case Kind::kObject:
      Drop(objects_, objects_.find(identity.id));
      break;
    case Kind::kClass:
      Drop(classes_, classes_.find(identity.id));
      break;
    case Kind::kReference:
      Drop(references_, references_.find(ReferenceKey{identity.id, identity.attribute}));
      break;
    case Kind::kQuery:
      Drop(queries_, queries_.find(identity.text));
      break;
  }
}

void CcfxRpcBufferCache::DropQueries() {
  // Counted even when no query is cached, since a query reply may still be on its way. Which
  // results a change touches is not worked out, so they all go.
  NoteQueriesDropped();
  while (!queries_.empty()) Drop(queries_, queries_.begin());
}

// ---- Stores

HRESULT CcfxRpcBufferCache::CacheClassBuffer(cfxID classID, uint32_t size, const unsigned char* bytes) {
  // Class and object entries pass no count: theirs stays 0, and their reads do not ask for it.
  return Store(classes_, classID, XBufferID{Kind::kClass, classID, 0, {}}, nullptr, size, bytes,
               "virtual HRESULT CcfxRpcBufferCache::CacheClassBuffer(cfxID, u32, const unsigned char*)");
}

HRESULT CcfxRpcBufferCache::CacheObjectBuffer(cfxID object, uint32_t size, const unsigned char* bytes) {
  return Store(objects_, object, XBufferID{Kind::kObject, object, 0, {}}, nullptr, size, bytes,
               "virtual HRESULT CcfxRpcBufferCache::CacheObjectBuffer(cfxID, u32, const unsigned char*)");
}

HRESULT CcfxRpcBufferCache::CacheReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t size,
                                                 const unsigned char* bytes) {
  // A single reference also replaces an array's count: the entry holds one reference now.
  const uint32_t one = 1;
  return Store(references_, ReferenceKey{object, attribute}, XBufferID{Kind::kReference, object, attribute, {}}, &one,
               size, bytes,
               "virtual HRESULT CcfxRpcBufferCache::CacheReferenceBuffer(cfxID, cfxAttributeID, u32, const unsigned "
               "char*)");
}

HRESULT CcfxRpcBufferCache::CacheReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t count,
                                                      uint32_t size, const unsigned char* bytes) {
  // Same key as in CacheReferenceBuffer, so an array and a single reference of one attribute
  // replace each other instead of standing side by side.
  return Store(references_, ReferenceKey{object, attribute}, XBufferID{Kind::kReference, object, attribute, {}}, &count,
               size, bytes,
               "virtual HRESULT CcfxRpcBufferCache::CacheReferenceArrayBuffer(cfxID, cfxAttributeID, u32, u32, const "
               "unsigned char*)");
}

HRESULT CcfxRpcBufferCache::CacheQueryBuffer(const cfxQuery* query, uint32_t count, uint32_t size,
                                             const unsigned char* bytes) {
  static constexpr char kSig[] =
      "virtual HRESULT CcfxRpcBufferCache::CacheQueryBuffer(const cfxQuery*, u32, u32, const unsigned char*)";
  try {
    XBufferID identity{Kind::kQuery, {}, 0, {}};
    const HRESULT result = QueryKey(query, identity.text);
    if (FAILED(result)) return result;
    // Store copies both the key and the identity, so the local one may end with this call.
    return Store(queries_, identity.text, identity, &count, size, bytes, kSig);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSig);
  }
}

HRESULT CcfxRpcBufferCache::CacheReplyBodies(const CcfxMultiObjectReplyReader& reply, uint64_t stamp) {
  const Hold hold(lock_);
  for (uint32_t i = 0; i < reply.Count(); ++i) {
    const cfxReplyRecord record = reply.At(i);
    if (record.kind != cfxReplyRecordKind::kBody) continue;
    // A skipped body is not an error: S_OK also covers a reply of which nothing was stored.
    if (ObjectChangedSince(stamp, record.id)) continue;
    const HRESULT result = CacheObjectBuffer(record.id, record.size, record.bytes);
    if (FAILED(result)) return result;
  }
  return S_OK;
}

// ---- Invalidation stamps

uint64_t CcfxRpcBufferCache::Stamp() {
  const Hold hold(lock_);
  return invalidations_;
}

void CcfxRpcBufferCache::NoteEverythingDropped() {
  // The records of single objects can go because their numbers are all below the new
  // everythingAt_: a stamp that one of them would refuse is now refused by it.
  everythingAt_ = ++invalidations_;
  invalidatedAt_.clear();
  invalidatedOrder_.clear();
}

void CcfxRpcBufferCache::NoteQueriesDropped() { queriesAt_ = ++invalidations_; }

void CcfxRpcBufferCache::NoteObjectDropped(const cfxID& object) {
  // invalidatedAt_ keeps an object's latest number, while invalidatedOrder_ gets one item per
  // invalidation, so an object that changes often takes up several of the kept places.
  const uint64_t now = ++invalidations_;
  try {
    if (invalidatedOrder_.size() == kKeptInvalidations) {
      const auto& [oldest, id] = invalidatedOrder_.front();
      // Stamps from before the forgotten one can no longer be told apart.
      everythingAt_ = oldest;
      // An object dropped at 10 and again at 20 has two items in the order but one map value, 20.
      // When item 10 leaves, the values differ and the object stays known as changed at 20;
      // erasing by ID alone would lose that.
      if (const auto at = invalidatedAt_.find(id); at != invalidatedAt_.end() && at->second == oldest)
        invalidatedAt_.erase(at);
      // oldest and id refer into the front item, so it is removed after their last use.
      invalidatedOrder_.pop_front();
    }
    invalidatedOrder_.emplace_back(now, object);
    invalidatedAt_[object] = now;
  } catch (const std::bad_alloc&) {
    // Without room to remember it, every earlier stamp sees it.
    everythingAt_ = now;
  }
}

bool CcfxRpcBufferCache::ObjectChangedSince(uint64_t stamp, const cfxID& object) const {
  if (stamp == kUnstamped) return false;
  if (everythingAt_ > stamp) return true;
  const auto at = invalidatedAt_.find(object);
  // With an object dropped as number 6, a reply stamped 5 is refused (6 > 5), while one stamped 6,
  // taken after the drop, is accepted.
  return at != invalidatedAt_.end() && at->second > stamp;
}

bool CcfxRpcBufferCache::QueriesChangedSince(uint64_t stamp) const {
  return stamp != kUnstamped && (everythingAt_ > stamp || queriesAt_ > stamp);
}

HRESULT CcfxRpcBufferCache::CacheClassBufferSince(uint64_t stamp, cfxID classID, uint32_t size,
                                                  const unsigned char* bytes) {
  const Hold hold(lock_);
  // Object changes drop nothing from classes_, so there is no record per class and everythingAt_
  // alone decides. It also rises when old object records are forgotten, which can turn away a
  // class reply that is still good; the cost is one more request.
  if (stamp != kUnstamped && everythingAt_ > stamp) return S_FALSE;
  return CacheClassBuffer(classID, size, bytes);
}

HRESULT CcfxRpcBufferCache::CacheObjectBufferSince(uint64_t stamp, cfxID object, uint32_t size,
                                                   const unsigned char* bytes) {
  // One hold spans the check and the store. If the lock were let go between them, a change could
  // drop the object there and the old body would be stored after it. The inner store takes the
  // lock again, which needs it to be recursive.
  const Hold hold(lock_);
  if (ObjectChangedSince(stamp, object)) return S_FALSE;
  return CacheObjectBuffer(object, size, bytes);
}

HRESULT CcfxRpcBufferCache::CacheReferenceBufferSince(uint64_t stamp, cfxID object, cfxAttributeID attribute,
                                                      uint32_t size, const unsigned char* bytes) {
  const Hold hold(lock_);
  // Judged by the object, not the attribute: a change to some other attribute refuses this
  // reference too.
  if (ObjectChangedSince(stamp, object)) return S_FALSE;
  return CacheReferenceBuffer(object, attribute, size, bytes);
}

HRESULT CcfxRpcBufferCache::CacheReferenceArrayBufferSince(uint64_t stamp, cfxID object, cfxAttributeID attribute,
                                                           uint32_t count, uint32_t size,
                                                           const unsigned char* bytes) {
  const Hold hold(lock_);
  if (ObjectChangedSince(stamp, object)) return S_FALSE;
  return CacheReferenceArrayBuffer(object, attribute, count, size, bytes);
}

HRESULT CcfxRpcBufferCache::CacheQueryBufferSince(uint64_t stamp, const cfxQuery* query, uint32_t count,
                                                  uint32_t size, const unsigned char* bytes) {
  const Hold hold(lock_);
  // NoteObjectDropped does not set queriesAt_. The change paths call DropQueries as well, and that
  // is what refuses late query replies; a new change path must do the same.
  if (QueriesChangedSince(stamp)) return S_FALSE;
  return CacheQueryBuffer(query, count, size, bytes);
}

// ---- Reads

HRESULT CcfxRpcBufferCache::GetCachedClassBuffer(cfxID classID, uint32_t* size, unsigned char** bytes) {
  return Read(classes_, classID, nullptr, size, bytes,
              "virtual HRESULT CcfxRpcBufferCache::GetCachedClassBuffer(cfxID, u32*, unsigned char**)");
}

HRESULT CcfxRpcBufferCache::GetCachedObjectBuffer(cfxID object, uint32_t* size, unsigned char** bytes) {
  return Read(objects_, object, nullptr, size, bytes,
              "virtual HRESULT CcfxRpcBufferCache::GetCachedObjectBuffer(cfxID, u32*, unsigned char**)");
}

HRESULT CcfxRpcBufferCache::GetCachedReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t* size,
                                                     unsigned char** bytes) {
  return Read(references_, ReferenceKey{object, attribute}, nullptr, size, bytes,
              "virtual HRESULT CcfxRpcBufferCache::GetCachedReferenceBuffer(cfxID, cfxAttributeID, u32*, unsigned "
              "char**)");
}

HRESULT CcfxRpcBufferCache::GetCachedReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t* count,
                                                          uint32_t* size, unsigned char** bytes) {
  // Tested here because Read takes a null count to mean that none is wanted.
  if (count == nullptr) return E_POINTER;
  return Read(references_, ReferenceKey{object, attribute}, count, size, bytes,
              "virtual HRESULT CcfxRpcBufferCache::GetCachedReferenceArrayBuffer(cfxID, cfxAttributeID, u32*, u32*, "
              "unsigned char**)");
}

HRESULT CcfxRpcBufferCache::GetCachedQueryBuffer(const cfxQuery* query, uint32_t* count, uint32_t* size,
                                                 unsigned char** bytes) {
  static constexpr char kSig[] =
      "virtual HRESULT CcfxRpcBufferCache::GetCachedQueryBuffer(const cfxQuery*, u32*, u32*, unsigned char**)";
  if (count == nullptr) return E_POINTER;
  try {
    std::wstring key;
    const HRESULT result = QueryKey(query, key);
    if (FAILED(result)) return result;
    return Read(queries_, key, count, size, bytes, kSig);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSig);
  }
}

// ---- Bounds, flush and trim

HRESULT CcfxRpcBufferCache::GetCacheSize(uint32_t* size) {
  if (size == nullptr) return E_POINTER;
  *size = size_.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT CcfxRpcBufferCache::GetCacheLimit(uint32_t* limit) {
  if (limit == nullptr) return E_POINTER;
  *limit = limit_.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT CcfxRpcBufferCache::SetCacheLimit(uint32_t limit) {
  const Hold hold(lock_);
  // Nothing is dropped here; a lower limit takes effect at the next TrimCache.
  limit_.store(limit, std::memory_order_release);
  return S_OK;
}

HRESULT CcfxRpcBufferCache::SetCacheFlushFraction(double fraction) {
  const Hold hold(lock_);
  // Taken as given. TrimCache keeps the share 1 - fraction, so 0 makes its second pass drop
  // nothing and 1 makes it go on until the size is 0.
  flushFraction_ = fraction;
  return S_OK;
}

HRESULT CcfxRpcBufferCache::SetCacheMinimumLimit(uint32_t limit) {
  const Hold hold(lock_);
  minimumLimit_ = limit;
  return S_OK;
}

HRESULT CcfxRpcBufferCache::GetCacheFlushPercentage(uint32_t* percentage) {
  if (percentage == nullptr) return E_POINTER;
  *percentage = 0;
  return E_FAIL;
}

HRESULT CcfxRpcBufferCache::FlushCache() {
  const Hold hold(lock_);
  // Cleared wholesale instead of through Drop, so the usage list and the size have to be reset
  // here too. A usage node left behind would send DropIdentity after an entry that no longer
  // exists.
  classes_.clear();
  objects_.clear();
  references_.clear();
  queries_.clear();
  usage_.clear();
  size_.store(0, std::memory_order_release);
  // Keeps replies requested before the flush from refilling the cache through the *Since stores.
  NoteEverythingDropped();
  return S_OK;
}

HRESULT CcfxRpcBufferCache::TrimCache() {
  const Hold hold(lock_);
  // The size before the first pass is the base for the second. With the initial settings (limit
  // 33,554,432, fraction 0.2) and 40,000,000 bytes at the start, the first pass goes down to the
  // limit or below and the second to 32,000,000 or below. From 50,000,000 the second pass has
  // nothing to do, as its mark of 40,000,000 lies above the limit.
  const uint32_t start = size_.load(std::memory_order_relaxed);
  const uint32_t limit = limit_.load(std::memory_order_relaxed);
  while (size_.load(std::memory_order_relaxed) > limit && !usage_.empty()) DropIdentity(usage_.front());
  // Tested once, between the passes, so the second may end below the minimum: 2,200,000 bytes with
  // fraction 0.2 go down to 1,760,000 or less. A cache within its limit but above the minimum
  // still shrinks at each trim.
  if (size_.load(std::memory_order_relaxed) <= minimumLimit_) return S_OK;
  const double keep = (1.0 - flushFraction_) * static_cast<double>(start);
  while (static_cast<double>(size_.load(std::memory_order_relaxed)) > keep && !usage_.empty())
    DropIdentity(usage_.front());
  return S_OK;
}

HRESULT CcfxRpcBufferCache::GetCachedObjectIDs(uint32_t* count, cfxID** ids) {
  if (ids == nullptr || count == nullptr) return E_POINTER;
  const Hold hold(lock_);
  *count = static_cast<uint32_t>(objects_.size());
  // With no objects the count is 0 and *ids is not written, so the caller must look at the count
  // first.
  if (objects_.empty()) return S_OK;
  *ids = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) cfxID[objects_.size()];
  if (*ids == nullptr) return cfxOutOfMemory(kSigObjectIds);
  // The IDs come out in the map's order. The array is made with new[], unlike the byte copies of
  // the reads, which come from cfxAlloc.
  cfxID* at = *ids;
  for (const auto& entry : objects_) *at++ = entry.first;
  return S_OK;
}

// ---- Change lists: what a change makes stale is dropped.

HRESULT CcfxRpcBufferCache::BeginApplyChanges() {
  // Returns with the lock held. EndApplyChanges must follow on the same thread, or the stores and
  // reads of other threads stay blocked.
  lock_.lock();
  return S_OK;
}

HRESULT CcfxRpcBufferCache::EndApplyChanges(HRESULT outcome) {
  // An end without its begin must not release another's hold.
  if (lock_.isLockedByCurrentThread()) lock_.unlock();
  return outcome;
}

HRESULT CcfxRpcBufferCache::DoAddObjectChange(cfxID, cfxID, BOOL, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  const Hold hold(lock_);
  // A new object may belong in any cached query result. Its ID is not noted as changed, so a reply
  // that carries its body can still be stored.
  DropQueries();
  return S_FALSE;
}

HRESULT CcfxRpcBufferCache::DoAddChildObjectChange(cfxID, cfxID, uint32_t, const cfxChildPathEntry*, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  return S_FALSE;
}

// The dropped bytes are not kept anywhere, so there is nothing to put back; the same goes for the
// other undo steps.
HRESULT CcfxRpcBufferCache::UndoAddObjectChange(IcfxObject*, BOOL) { return E_FAIL; }

HRESULT CcfxRpcBufferCache::DoRemoveObjectChange(cfxID object, cfxID, IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  const Hold hold(lock_);
  DropQueries();
  // A count of 0 skips the loop over attributes: this drops the body and notes the object.
  DropChanged(object, 0, nullptr, nullptr);
  return S_FALSE;
}

HRESULT CcfxRpcBufferCache::UndoRemoveObjectChange(IcfxObject*) { return E_FAIL; }

HRESULT CcfxRpcBufferCache::DoModifyObjectChange(cfxID object, cfxID, uint32_t count, const cfxAttributeID* ids,
                                                 const cfxValue* newValues, cfxValue* oldValues, uint32_t*,
                                                 IcfxObject** out) {
  if (out != nullptr) *out = nullptr;
  const Hold hold(lock_);
  DropQueries();
  DropChanged(object, count, ids, newValues);
  // The cache holds encoded replies and no attribute values, so the old values are filled with
  // empty ones.
  for (uint32_t i = 0; i < count && oldValues != nullptr; ++i) oldValues[i] = cfxValue{};
  return S_FALSE;
}

HRESULT CcfxRpcBufferCache::UndoModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) {
  return E_FAIL;
}

void CcfxRpcBufferCache::DropChanged(const cfxID& object, uint32_t count, const cfxAttributeID* ids,
                                     const cfxValue* newValues, bool remember) {
  // Noted before looking for an entry, and also when there is none: an older body may be in a
  // reply that has not arrived yet.
  if (remember) NoteObjectDropped(object);
  const auto found = objects_.find(object);
  if (found != objects_.end()) Drop(objects_, found);
  for (uint32_t i = 0; i < count && ids != nullptr && newValues != nullptr; ++i) {
    // The type of the new value decides. Of three changed attributes that get a number, a
    // reference and a reference array, the last two are looked up.
    if (newValues[i].type != cfxReferenceType && newValues[i].type != cfxReferenceArrayType) continue;
    const auto reference = references_.find(ReferenceKey{object, ids[i]});
    if (reference != references_.end()) Drop(references_, reference);
  }
}

void CcfxRpcBufferCache::ForgetObjectBody(const cfxID& object) {
  const Hold hold(lock_);
  // No invalidation is noted, so a reply already asked for can still supply the body anew.
  const auto found = objects_.find(object);
  if (found != objects_.end()) Drop(objects_, found);
}

HRESULT CcfxRpcBufferCache::ForgetChangedBy(CcfxChangeList& list, uint64_t* before, uint64_t* after) {
  // The list stays locked while its records are walked. The cache lock is taken inside and
  // released at the end of the inner block, before the list's.
  if (list.Lock(1) != S_OK) return E_FAIL;
  HRESULT result = S_FALSE;
  if (list.CompositeRecords().empty()) {
    const Hold hold(lock_);
    // Read before DropQueries counts its own step. From 10, a list with one removal and one change
    // to an existing object gives 11 for the queries, 12 and 13 for the objects: before is 10,
    // after is 13. A list of child adds alone leaves the two equal.
    if (before != nullptr) *before = invalidations_;
    // Add-children drop nothing, as their change step does not.
    if (!list.Adds().empty() || !list.Modifies().empty() || !list.Removes().empty()) DropQueries();
    for (const auto& [object, record] : list.Removes()) DropChanged(object, 0, nullptr, nullptr);
    // An object the list adds is new on the service: no reply in flight can
    // bring an older body of it, so its invalidation is not remembered (a
    // large commit's would push every other out). Both maps are in ID order:
    // one walk along the adds finds them.
    const CcfxChangeList::IDLess less;
    auto added = list.Adds().begin();
    const auto addsEnd = list.Adds().end();
    for (const auto& [object, record] : list.Modifies()) {
      while (added != addsEnd && less(added->first, object)) ++added;
      // With adds 3 and 7 and changes to 5, 7 and 9: for 5 the walk stops at 7, which is greater,
      // so 5 is not new; 7 matches and is new; for 9 the adds have run out. This holds only while
      // both maps sort by IDLess.
      const bool isNew = added != addsEnd && !less(object, added->first);
      // The cast is unchecked and relies on Modifies() holding modify records alone.
      const auto& modify = static_cast<const CcfxModifyObjectChange&>(*record);
      DropChanged(object, static_cast<uint32_t>(modify.AttributeIDs().size()), modify.AttributeIDs().data(),
                  modify.NewValues().data(), /*remember=*/!isNew);
    }
    if (after != nullptr) *after = invalidations_;
    result = S_OK;
  }
  list.Lock(0);
  return result;
}
