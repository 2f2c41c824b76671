#pragma once
// CcfxRpcBufferCache: one storage proxy's copies of the service's replies
// (class, object, reference and query buffers), kept consistent by every change
// list the client learns of and bounded by its garbage-collection thread's
// trims, least recently used first.
//
// What stays true, under the one recursive cache lock:
// - the accounted size is the sum of the byte sizes of all entries;
// - the usage list holds exactly one identity per entry, least recently used
//   first, and each entry knows its place in it;
// - a failed store or read leaves entries, usage list and size as they were.
// Size and limit are atomics, read without the lock. Storing never evicts.
//
// A change batch (BeginApplyChanges .. EndApplyChanges) holds the lock across
// the batch; the change steps also take it themselves, so one called outside a
// batch is still safe. Lock order: the cache lock is the innermost lock of the
// client; only an allocation-failure report is made while it is held.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "source/Common/IcfxChange.h"
#include "source/Servers/Out/Client/proxy/IcfxBufferCache.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"
#include "zk/qal/osdep/RecursiveMutex.h"

class CcfxChangeList;

class CcfxRpcBufferCache : public CZKComObjectRootEx<CZKComMultiThreadModelNoCS>,
                           public IcfxChangeTarget,
                           public IcfxBufferCache,
                           public IcfxBufferCache2,
                           public IcfxBufferCache3 {
 public:
  // The cache with one reference, as its IcfxBufferCache.
  static HRESULT Create(IcfxBufferCache** out);
  // The same, as the object itself, for the proxy that also stores replies as
  // a whole (CacheReplyBodies).
  static HRESULT Create(CcfxRpcBufferCache** out);
  static const ZKInterfaceMapEntry* InterfaceMap(CcfxRpcBufferCache* object);

  // Invalidation stamps. A reply answered before a change may arrive after
  // the change's invalidation: stored then, it would serve the old body until
  // the object changes again. So a reader takes a stamp before its request is
  // sent and stores the reply only if nothing the reply holds was invalidated
  // after the stamp (the *Since stores answer S_FALSE, storing nothing,
  // otherwise; the next read asks the service again). An object counts as
  // invalidated by any change or removal of it (not by the values a commit of
  // this process gives an object it adds: no earlier body of it exists), a
  // query by any change at all, and everything by a flush. The last kKeptInvalidations objects are
  // remembered by ID; a stamp older than what was forgotten sees everything
  // as invalidated.
  static constexpr size_t kKeptInvalidations = 4096;
  static constexpr uint64_t kUnstamped = UINT64_MAX;
  uint64_t Stamp();
  HRESULT CacheClassBufferSince(uint64_t stamp, cfxID classID, uint32_t size, const unsigned char* bytes);
  HRESULT CacheObjectBufferSince(uint64_t stamp, cfxID object, uint32_t size, const unsigned char* bytes);
  HRESULT CacheReferenceBufferSince(uint64_t stamp, cfxID object, cfxAttributeID attribute, uint32_t size,
                                    const unsigned char* bytes);
  HRESULT CacheReferenceArrayBufferSince(uint64_t stamp, cfxID object, cfxAttributeID attribute, uint32_t count,
                                         uint32_t size, const unsigned char* bytes);
  HRESULT CacheQueryBufferSince(uint64_t stamp, const cfxQuery* query, uint32_t count, uint32_t size,
                                const unsigned char* bytes);

  // Stores every body a checked reply carries under one hold of the lock, so
  // that no trim runs between its bodies, each only if its object was not
  // invalidated after `stamp` (kUnstamped: stores all). Stops at the first
  // failure (bodies stored before it stay: each is a sound copy).
  HRESULT CacheReplyBodies(const CcfxMultiObjectReplyReader& reply, uint64_t stamp = kUnstamped);

  // Drops the object's kept body (its reader refused it); nothing else.
  void ForgetObjectBody(const cfxID& object);

  // Drops what `list` makes stale, read from its records as they are held: the
  // same drops its change steps make when the list is applied here, without
  // the list read back from its bytes first. Takes the list's lock, then the
  // cache's. S_FALSE, nothing dropped, for a list with nested lists: its
  // caller applies that one instead. `before` and `after` (when given) get the
  // stamps just before and after its drops, taken under the same hold.
  HRESULT ForgetChangedBy(CcfxChangeList& list, uint64_t* before = nullptr, uint64_t* after = nullptr);

  // IcfxChangeTarget
  HRESULT BeginApplyChanges() override;
  HRESULT DoAddObjectChange(cfxID classID, cfxID object, BOOL flag, IcfxObject** out) override;
  HRESULT DoAddChildObjectChange(cfxID parent, cfxID child, uint32_t count, const cfxChildPathEntry* path,
                                 IcfxObject** out) override;
  HRESULT UndoAddObjectChange(IcfxObject* object, BOOL recursive) override;
  HRESULT DoRemoveObjectChange(cfxID object, cfxID classID, IcfxObject** out) override;
  HRESULT UndoRemoveObjectChange(IcfxObject* object) override;
  HRESULT DoModifyObjectChange(cfxID object, cfxID classID, uint32_t count, const cfxAttributeID* ids,
                               const cfxValue* newValues, cfxValue* oldValues, uint32_t* failedIndex,
                               IcfxObject** out) override;
  HRESULT UndoModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                 const cfxValue* oldValues) override;
  HRESULT EndApplyChanges(HRESULT outcome) override;

  // IcfxBufferCache
  HRESULT GetCacheSize(uint32_t* size) override;
  HRESULT GetCacheLimit(uint32_t* limit) override;
  HRESULT SetCacheLimit(uint32_t limit) override;
  HRESULT SetCacheFlushFraction(double fraction) override;
  HRESULT CacheClassBuffer(cfxID classID, uint32_t size, const unsigned char* bytes) override;
  HRESULT CacheObjectBuffer(cfxID object, uint32_t size, const unsigned char* bytes) override;
  HRESULT CacheReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t size,
                               const unsigned char* bytes) override;
  HRESULT CacheReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t count, uint32_t size,
                                    const unsigned char* bytes) override;
  HRESULT CacheQueryBuffer(const cfxQuery* query, uint32_t count, uint32_t size, const unsigned char* bytes) override;
  HRESULT GetCachedClassBuffer(cfxID classID, uint32_t* size, unsigned char** bytes) override;
  HRESULT GetCachedObjectBuffer(cfxID object, uint32_t* size, unsigned char** bytes) override;
  HRESULT GetCachedReferenceBuffer(cfxID object, cfxAttributeID attribute, uint32_t* size,
                                   unsigned char** bytes) override;
  HRESULT GetCachedReferenceArrayBuffer(cfxID object, cfxAttributeID attribute, uint32_t* count, uint32_t* size,
                                        unsigned char** bytes) override;
  HRESULT GetCachedQueryBuffer(const cfxQuery* query, uint32_t* count, uint32_t* size, unsigned char** bytes) override;
  HRESULT GetCacheFlushPercentage(uint32_t* percentage) override;
  HRESULT FlushCache() override;

  // IcfxBufferCache2, IcfxBufferCache3
  HRESULT GetCachedObjectIDs(uint32_t* count, cfxID** ids) override;
  HRESULT TrimCache() override;
  HRESULT SetCacheMinimumLimit(uint32_t limit) override;

 protected:
  CcfxRpcBufferCache() = default;
  ~CcfxRpcBufferCache();

 public:
  enum class Kind : uint32_t { kObject = 1, kClass = 2, kReference = 3, kQuery = 4 };
  // The identity an entry keeps in the usage list.
  struct XBufferID {
    Kind kind = Kind::kObject;
    cfxID id{};
    cfxAttributeID attribute = 0;
    std::wstring text;
  };

 private:
  using Usage = std::list<XBufferID>;
  struct XUsedBuffer {
    std::vector<unsigned char> bytes;
    uint32_t count = 0;  // reference and query entries: their element count
    Usage::iterator use;
    HRESULT SetData(uint32_t size, const unsigned char* data);
  };
  struct IdLess {
    bool operator()(const cfxID& a, const cfxID& b) const;
  };
  struct ReferenceKey {
    cfxID id;
    cfxAttributeID attribute;
  };
  struct ReferenceLess {
    bool operator()(const ReferenceKey& a, const ReferenceKey& b) const;
  };
  using IdMap = std::map<cfxID, XUsedBuffer, IdLess>;
  using ReferenceMap = std::map<ReferenceKey, XUsedBuffer, ReferenceLess>;
  using QueryMap = std::map<std::wstring, XUsedBuffer>;

  template <class Map>
  HRESULT Store(Map& map, const typename Map::key_type& key, const XBufferID& identity, const uint32_t* count,
                uint32_t size, const unsigned char* bytes, const char* signature);
  template <class Map>
  HRESULT Read(Map& map, const typename Map::key_type& key, uint32_t* count, uint32_t* size, unsigned char** bytes,
               const char* signature);
  template <class Map>
  void Drop(Map& map, typename Map::iterator at);
  void DropIdentity(const XBufferID& identity);
  void DropQueries();
  // A modified or removed object's entry, and the reference entries of the
  // attributes whose new values are references; the object's invalidation is
  // remembered for the stamps unless `remember` is false.
  void DropChanged(const cfxID& object, uint32_t count, const cfxAttributeID* ids, const cfxValue* newValues,
                   bool remember = true);
  static HRESULT QueryKey(const cfxQuery* query, std::wstring& key);
  // Counted by every drop a change or a flush makes.
  void NoteEverythingDropped();
  void NoteQueriesDropped();
  void NoteObjectDropped(const cfxID& object);
  bool ObjectChangedSince(uint64_t stamp, const cfxID& object) const;
  bool QueriesChangedSince(uint64_t stamp) const;

  zk::qal::osdep::RecursiveMutex lock_;
  IdMap classes_;
  IdMap objects_;
  ReferenceMap references_;
  QueryMap queries_;
  std::atomic<uint32_t> limit_{0x2000000};
  uint32_t minimumLimit_ = 0x200000;
  std::atomic<uint32_t> size_{0};
  double flushFraction_ = 0.2;
  Usage usage_;
  // Invalidation stamps, under the lock: the count of invalidations, when
  // everything and when the queries were last invalidated, and the last
  // invalidation of each remembered object, oldest first in `invalidatedOrder_`.
  uint64_t invalidations_ = 0;
  uint64_t everythingAt_ = 0;
  uint64_t queriesAt_ = 0;
  std::map<cfxID, uint64_t, IdLess> invalidatedAt_;
  std::deque<std::pair<uint64_t, cfxID>> invalidatedOrder_;
};
