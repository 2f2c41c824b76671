/*
 * Keeps live server context handles in one process-wide vector, which the functions here scan from
 * front to back under a single mutex. Entries come in through the add and leave singly through the
 * remove, or together when their connection is run down; the other functions only read. Equal
 * entries are not merged, so a handle added twice needs two removes.
 */
#include "rpc/RpcContextList.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "rpc/RpcProcessObject.h"
#include "rpc/RpcStatus.h"

namespace {

struct Entry {
  uint64_t connection;
  uint8_t record[kRpcServerContextRecord];
  NDR_RUNDOWN rundown;
  // Bytes 8 to 11, lowest first: 78 56 34 12 gives 0x12345678. Reading byte by byte asks no
  // alignment of the record.
  uint32_t value() const {
    return uint32_t{record[8]} | uint32_t{record[9]} << 8 | uint32_t{record[10]} << 16 |
           uint32_t{record[11]} << 24;
  }
};

struct List {
  std::mutex lock;
  std::vector<Entry> entries;
};
constinit RpcProcessObject<List> g_list;
List& TheList() { return g_list.get(); }

}  // namespace

void RpcContextListAdd(uint64_t connection, const uint8_t* record, NDR_RUNDOWN rundown) {
  Entry entry{connection, {}, rundown};
  std::memcpy(entry.record, record, kRpcServerContextRecord);
  List& list = TheList();
  std::lock_guard hold(list.lock);
  try {
    list.entries.push_back(entry);
  } catch (const std::bad_alloc&) {
    RpcRaiseException(RPC_S_OUT_OF_MEMORY);
  }
}

bool RpcContextListRemove(uint64_t connection, uint32_t value) {
  List& list = TheList();
  std::lock_guard hold(list.lock);
  // Only the first match goes; returning right after the erase avoids using the invalidated
  // iterator.
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (it->connection == connection && it->value() == value) {
      list.entries.erase(it);
      return true;
    }
  }
  return false;
}

void RpcContextListRundown(uint64_t connection) {
  // Entries move here first, so a rundown may call back into this list without deadlocking on its
  // non-recursive mutex.
  std::vector<Entry> taken;
  {
    List& list = TheList();
    std::lock_guard hold(list.lock);
    for (auto it = list.entries.begin(); it != list.entries.end();) {
      if (it->connection == connection) {
        taken.push_back(*it);
        it = list.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Entry& entry : taken) {
    // An entry without a rundown is just dropped.
    if (entry.rundown != nullptr) entry.rundown(reinterpret_cast<void*>(static_cast<uintptr_t>(entry.value())));
  }
}

size_t RpcContextListCount(uint64_t connection) {
  List& list = TheList();
  std::lock_guard hold(list.lock);
  size_t count = 0;
  for (const Entry& entry : list.entries) count += entry.connection == connection ? 1 : 0;
  return count;
}

bool RpcContextListHolds(uint64_t connection, uint32_t value, NDR_RUNDOWN rundown) {
  List& list = TheList();
  std::lock_guard hold(list.lock);
  for (const Entry& entry : list.entries) {
    if (entry.connection == connection && entry.value() == value && entry.rundown == rundown) return true;
  }
  return false;
}

// With entries {7, A}, {7, B} and {9, A}, asking for connection 7 and A gives 1.
size_t RpcContextListCountOf(uint64_t connection, NDR_RUNDOWN rundown) {
  List& list = TheList();
  std::lock_guard hold(list.lock);
  size_t count = 0;
  for (const Entry& entry : list.entries) count += entry.connection == connection && entry.rundown == rundown ? 1 : 0;
  return count;
}
