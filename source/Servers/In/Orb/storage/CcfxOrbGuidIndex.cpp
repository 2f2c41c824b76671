// The GUID-to-ID map of configured records.
#include "source/Servers/In/Orb/storage/CcfxOrbGuidIndex.h"

#include <cstring>

#include "support/GuidCompare.h"

size_t CcfxOrbGuidIndex::GuidHash::operator()(const cfxID& guid) const {
  // GUIDs are random in all but a few bits: mixing the two halves is enough.
  uint64_t halves[2];
  std::memcpy(halves, &guid, sizeof halves);
  const uint64_t mixed = (halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(mixed ^ (mixed >> 31));
}

bool CcfxOrbGuidIndex::GuidEqual::operator()(const cfxID& a, const cfxID& b) const {
  return zk::qal::GuidEquals(a, b);
}

void CcfxOrbGuidIndex::Reset(const void* database) {
  ids_.clear();
  database_ = database;
  coveredBelow_ = 0;
}

void CcfxOrbGuidIndex::Add(const cfxID& guid, int32_t id) { ids_.emplace(guid, id); }

void CcfxOrbGuidIndex::Note(int32_t id, const cfxID& previous, const cfxID& guid) {
  const auto old = ids_.find(previous);
  if (old != ids_.end() && old->second == id) ids_.erase(old);
  ids_.insert_or_assign(guid, id);
}

bool CcfxOrbGuidIndex::Find(const cfxID& guid, int32_t* id) const {
  const auto found = ids_.find(guid);
  if (found == ids_.end()) return false;
  *id = found->second;
  return true;
}
