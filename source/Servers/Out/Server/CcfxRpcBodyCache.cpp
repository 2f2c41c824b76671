#include "source/Servers/Out/Server/CcfxRpcBodyCache.h"

#include <iterator>
#include <new>

namespace {

// The depth of this thread's shared holds of the gate (Reading scopes nest:
// an enumeration batch inside a read, a reference read inside another).
thread_local uint32_t t_readingDepth = 0;
// Whether this thread holds the gate alone.
thread_local bool t_changing = false;

}  // namespace

CcfxRpcBodyCache::CcfxRpcBodyCache(size_t byteBound) : shardBound_(byteBound / kShards) {}

// ---- The gate

CcfxRpcBodyCache::Reading::Reading(CcfxRpcBodyCache& cache) : cache_(cache) {
  if (t_readingDepth++ == 0) cache_.LockShared();
}

CcfxRpcBodyCache::Reading::~Reading() {
  if (--t_readingDepth == 0) cache_.UnlockShared();
}

CcfxRpcBodyCache::Changing::Changing(CcfxRpcBodyCache& cache) : cache_(cache) {
  cache_.LockAlone();
  t_changing = true;
}

CcfxRpcBodyCache::Changing::~Changing() {
  t_changing = false;
  cache_.UnlockAlone();
}

void CcfxRpcBodyCache::LockShared() {
  std::unique_lock<std::mutex> hold(gateLock_);
  ++readersWaiting_;
  gateChanged_.wait(hold, [this] { return !changing_ && (changersWaiting_ == 0 || readersTurn_ != 0); });
  --readersWaiting_;
  if (readersTurn_ != 0) --readersTurn_;
  ++readers_;
}

void CcfxRpcBodyCache::UnlockShared() {
  const std::lock_guard<std::mutex> hold(gateLock_);
  if (--readers_ == 0) gateChanged_.notify_all();
}

void CcfxRpcBodyCache::LockAlone() {
  std::unique_lock<std::mutex> hold(gateLock_);
  ++changersWaiting_;
  gateChanged_.wait(hold, [this] { return !changing_ && readers_ == 0 && readersTurn_ == 0; });
  --changersWaiting_;
  changing_ = true;
}

void CcfxRpcBodyCache::UnlockAlone() {
  const std::lock_guard<std::mutex> hold(gateLock_);
  changing_ = false;
  // The readers that waited through this change go in before the next one.
  readersTurn_ = readersWaiting_;
  gateChanged_.notify_all();
}

// ---- The bodies

CcfxRpcBodyCache::Shard& CcfxRpcBodyCache::ShardOf(const cfxID& id) noexcept {
  return shards_[zk::qal::GuidHash{}(id) % kShards];
}

void CcfxRpcBodyCache::Erase(Shard& shard, std::list<Entry>::iterator at) noexcept {
  shard.bytes -= Cost(*at);
  shard.byId.erase(at->id);
  shard.recent.erase(at);
}

CcfxRpcBodyCache::Body CcfxRpcBodyCache::Find(const cfxID& id) {
  Shard& shard = ShardOf(id);
  const std::lock_guard<std::mutex> hold(shard.lock);
  const auto found = shard.byId.find(id);
  if (found == shard.byId.end()) return nullptr;
  shard.recent.splice(shard.recent.begin(), shard.recent, found->second);
  return found->second->body;
}

void CcfxRpcBodyCache::Keep(const cfxID& id, const unsigned char* bytes, uint32_t size, uint64_t ticket) noexcept {
  if ((t_readingDepth == 0 && !t_changing) || size + kEntryCost > shardBound_) return;
  try {
    // Made before the shard's lock is taken: the copy is the longest step.
    Entry entry{id, std::make_shared<const std::vector<unsigned char>>(bytes, bytes + size)};
    Shard& shard = ShardOf(id);
    const std::lock_guard<std::mutex> hold(shard.lock);
    // Under the shard's lock: a drop counted after this check erases the entry
    // when it reaches this shard.
    if (drops_.load(std::memory_order_acquire) != ticket) return;
    const auto found = shard.byId.find(id);
    if (found != shard.byId.end()) Erase(shard, found->second);
    shard.recent.push_front(std::move(entry));
    try {
      shard.byId.emplace(id, shard.recent.begin());
    } catch (const std::bad_alloc&) {
      shard.recent.pop_front();
      return;
    }
    shard.bytes += Cost(shard.recent.front());
    while (shard.bytes > shardBound_) Erase(shard, std::prev(shard.recent.end()));
  } catch (const std::bad_alloc&) {
    // Not kept: the next read goes to the storage.
  }
}

void CcfxRpcBodyCache::Forget(const std::vector<cfxID>& ids, std::vector<cfxID>* wereKept) noexcept {
  // A list that only adds objects drops nothing: reads under way may keep.
  if (ids.empty()) return;
  drops_.fetch_add(1, std::memory_order_acq_rel);
  for (const cfxID& id : ids) {
    Shard& shard = ShardOf(id);
    const std::lock_guard<std::mutex> hold(shard.lock);
    const auto found = shard.byId.find(id);
    if (found == shard.byId.end()) continue;
    Erase(shard, found->second);
    if (wereKept == nullptr) continue;
    try {
      wereKept->push_back(id);
    } catch (const std::bad_alloc&) {
      wereKept = nullptr;
    }
  }
}

void CcfxRpcBodyCache::ForgetAll() noexcept {
  drops_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    const std::lock_guard<std::mutex> hold(shard.lock);
    shard.byId.clear();
    shard.recent.clear();
    shard.bytes = 0;
  }
}

size_t CcfxRpcBodyCache::Count() {
  size_t count = 0;
  for (Shard& shard : shards_) {
    const std::lock_guard<std::mutex> hold(shard.lock);
    count += shard.byId.size();
  }
  return count;
}

size_t CcfxRpcBodyCache::Bytes() {
  size_t bytes = 0;
  for (Shard& shard : shards_) {
    const std::lock_guard<std::mutex> hold(shard.lock);
    bytes += shard.bytes;
  }
  return bytes;
}

uint32_t CcfxRpcBodyCache::ReadersWaiting() {
  const std::lock_guard<std::mutex> hold(gateLock_);
  return readersWaiting_;
}

uint32_t CcfxRpcBodyCache::ChangersWaiting() {
  const std::lock_guard<std::mutex> hold(gateLock_);
  return changersWaiting_;
}
