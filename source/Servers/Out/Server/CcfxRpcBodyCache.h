#pragma once
// CcfxRpcBodyCache: the reply bodies the service keeps for every client, and
// the gate between reads of the storage and the service's changes (READS.md
// gives the states of a change and what a crash in each leaves).
//
// Kept true:
// - A body is kept only by a thread that holds the gate, shared, or alone
//   once its change is durable, and only when no drop happened since the read
//   of it began (its ticket): so it is the body of its object's last durable
//   commit.
// - A change holds the gate alone from before the configuration takes it until
//   the bodies it altered were dropped; a changer waiting for the gate holds new
//   readers back, so reads never starve it, and the readers that waited through
//   a change go in before the next change, so changes never starve them.
// - The kept bytes, each entry's bookkeeping counted, stay within the bound
//   given at construction: the least recently used go first.
//
// Threads: every member may be called from any thread. The gate's mutex and
// each shard's mutex are leaves: nothing is called while one is held. The gate
// is taken after the configuration's transaction lock and the manager's order
// lock, before any lock of the configuration or the storage.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "source/Common/cfxTypes.h"
#include "source/Servers/Out/Server/cfxRpcLimits.h"
#include "support/GuidCompare.h"

class CcfxRpcBodyCache {
 public:
  using Body = std::shared_ptr<const std::vector<unsigned char>>;

  explicit CcfxRpcBodyCache(size_t byteBound = kCfxMaxKeptBodyBytes);
  CcfxRpcBodyCache(const CcfxRpcBodyCache&) = delete;
  CcfxRpcBodyCache& operator=(const CcfxRpcBodyCache&) = delete;

  // Holds the gate shared for one scope: the storage holds no change of the
  // service that is not durable meanwhile. Reentrant on one thread.
  class Reading {
   public:
    explicit Reading(CcfxRpcBodyCache& cache);
    ~Reading();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    CcfxRpcBodyCache& cache_;
  };

  // Holds the gate alone for one scope: one change of the service.
  class Changing {
   public:
    explicit Changing(CcfxRpcBodyCache& cache);
    ~Changing();
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    CcfxRpcBodyCache& cache_;
  };

  // The kept body of the object, or null.
  Body Find(const cfxID& id);
  // The count of drops so far: what a read takes before it reads the storage.
  uint64_t Ticket() const noexcept { return drops_.load(std::memory_order_acquire); }
  // Keeps the body read since `ticket`; nothing when this thread holds the gate
  // neither shared nor alone, a drop came since, the body alone passes a
  // shard's share of the bound, or memory runs out.
  void Keep(const cfxID& id, const unsigned char* bytes, uint32_t size, uint64_t ticket) noexcept;
  // Drops the bodies of these objects; every read begun before it keeps
  // nothing. The IDs whose bodies were kept go to `wereKept`, when given (as
  // many as it takes; memory running out leaves it short).
  void Forget(const std::vector<cfxID>& ids, std::vector<cfxID>* wereKept = nullptr) noexcept;
  void ForgetAll() noexcept;

  // What is kept: bodies, and bytes with the bookkeeping.
  size_t Count();
  size_t Bytes();
  // Threads waiting to hold the gate shared, and alone.
  uint32_t ReadersWaiting();
  uint32_t ChangersWaiting();

 private:
  static constexpr size_t kShards = 16;
  // What one entry costs beside its bytes: the list and map nodes, the shared block.
  static constexpr size_t kEntryCost = 128;

  struct Entry {
    cfxID id;
    Body body;
  };
  struct Shard {
    std::mutex lock;
    std::list<Entry> recent;  // most recently used first
    std::unordered_map<cfxID, std::list<Entry>::iterator, zk::qal::GuidHash, zk::qal::GuidEqual> byId;
    size_t bytes = 0;
  };

  Shard& ShardOf(const cfxID& id) noexcept;
  static size_t Cost(const Entry& entry) noexcept { return entry.body->size() + kEntryCost; }
  // Takes the entry out; the shard's lock is held.
  static void Erase(Shard& shard, std::list<Entry>::iterator at) noexcept;

  void LockShared();
  void UnlockShared();
  void LockAlone();
  void UnlockAlone();

  const size_t shardBound_;
  Shard shards_[kShards];
  std::atomic<uint64_t> drops_{0};

  std::mutex gateLock_;
  std::condition_variable gateChanged_;
  uint32_t readers_ = 0;         // threads holding the gate shared
  uint32_t readersWaiting_ = 0;
  uint32_t readersTurn_ = 0;  // readers that waited through the last change, not yet in
  uint32_t changersWaiting_ = 0;
  bool changing_ = false;
};
