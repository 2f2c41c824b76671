/*
 * Remembers missing IDs in a map for lookup and a ring of map iterators for eviction order, each
 * pointing at the other.
 */
#include "source/Servers/Out/Client/configuration/cfxMissingIdSet.h"

#include <algorithm>

CcfxMissingIdSet::CcfxMissingIdSet(int32_t capacity) : capacity_(capacity > 0 ? static_cast<size_t>(capacity) : 0) {}

void CcfxMissingIdSet::Insert(const cfxID& id) {
  if (capacity_ == 0 || members_.count(id) != 0) return;
  // Growing the ring first leaves the emplace as the only step that may throw.
  if (cursor_ == ring_.size() && ring_.size() == ring_.capacity())
    ring_.reserve(std::min(capacity_, std::max<size_t>(16, ring_.size() * 2)));
  const Members::iterator added = members_.emplace(id, cursor_).first;
  if (cursor_ == ring_.size()) {
    ring_.push_back(added);
  } else {
    // A slot emptied by Forget holds end(), which must not be erased.
    if (ring_[cursor_] != members_.end()) members_.erase(ring_[cursor_]);
    ring_[cursor_] = added;
  }
  // With capacity 3 the cursor runs 0, 1, 2, 0.
  cursor_ = cursor_ + 1 == capacity_ ? 0 : cursor_ + 1;
}

void CcfxMissingIdSet::Forget(const cfxID& id) {
  const auto found = members_.find(id);
  if (found == members_.end()) return;
  // Must precede the erase, which invalidates both `found` and the iterator in the slot.
  ring_[found->second] = members_.end();
  members_.erase(found);
}
