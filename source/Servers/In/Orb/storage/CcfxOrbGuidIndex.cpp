// The GUID-to-ID map of configured records.
#include "source/Servers/In/Orb/storage/CcfxOrbGuidIndex.h"

void CcfxOrbGuidIndex::Reset(const void* database) {
  ids_.clear();
  database_ = database;
  coveredBelow_ = 0;
}

void CcfxOrbGuidIndex::Add(const cfxID& guid, int32_t id) { ids_.emplace(guid, id); }

void CcfxOrbGuidIndex::Note(int32_t id, const cfxID& previous, const cfxID& guid) {
  const auto old = ids_.find(previous);
  // Another record may share the previous GUID; its mapping stays, as only an entry pointing at
  // `id` is removed.
  if (old != ids_.end() && old->second == id) ids_.erase(old);
  // Unlike Add, this replaces an existing mapping, so the latest write of a GUID wins.
  ids_.insert_or_assign(guid, id);
}

bool CcfxOrbGuidIndex::Find(const cfxID& guid, int32_t* id) const {
  const auto found = ids_.find(guid);
  if (found == ids_.end()) return false;
  *id = found->second;
  return true;
}
