#pragma once
// CcfxMissingIdSet: the IDs the service was asked for and did not have,
// remembered for a bounded number of later misses.
//
// What stays true: at most `capacity` members; every member is referred to by
// exactly one ring slot and every occupied slot by exactly one member. Insert
// fills the slot under the cursor, evicting the member that held it (the oldest
// surviving insertion when nothing was forgotten), and moves the cursor on,
// wrapping after the last slot. Forget empties a slot without moving the
// cursor, so that slot is filled again only when the cursor comes round to it.
// A capacity of 0 or less remembers nothing. The ring grows as the cursor first
// passes its slots, so memory follows use, not the setting.
//
// No lock: the owner serialises every call. Insert may throw std::bad_alloc and
// then changes nothing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "source/Common/cfxTypes.h"
#include "support/GuidCompare.h"

struct cfxIDLess {
  bool operator()(const cfxID& a, const cfxID& b) const { return zk::qal::CompareGuids(a, b) < 0; }
};

class CcfxMissingIdSet {
 public:
  explicit CcfxMissingIdSet(int32_t capacity);
  CcfxMissingIdSet(const CcfxMissingIdSet&) = delete;
  CcfxMissingIdSet& operator=(const CcfxMissingIdSet&) = delete;

  void Insert(const cfxID& id);
  void Forget(const cfxID& id);
  bool Contains(const cfxID& id) const { return members_.count(id) != 0; }
  size_t size() const { return members_.size(); }

 private:
  using Members = std::map<cfxID, size_t, cfxIDLess>;  // member -> its ring slot

  size_t capacity_;
  Members members_;
  std::vector<Members::iterator> ring_;  // members_.end() marks an empty slot
  size_t cursor_ = 0;
};
