#pragma once
// The GUID ("Identifier") of every configured record to its database ID, so that a
// lookup that misses the ID cache does not read every record of the file.
//
// The index covers the records whose IDs lie below `CoveredBelow()`: a database
// gives every new record the next ID, so the records added since the index was last
// brought up to date are exactly those from that ID on, and the storage reads them
// in before it trusts a miss. What it cannot see that way it is told about: an
// "Identifier" written to a record that is already covered (`Note`), a range of
// records whose GUIDs changed after they were read (`Uncover`), a rollback (`Reset`).
//
// Invariants:
// - built for one database (`Database()`); any other database finds it empty;
// - every covered record's GUID maps to a record whose GUID it is or was: a record
//   that went, or whose GUID changed behind the index, leaves a stale entry that the
//   storage finds by reading the record and drops (`Erase`); a miss is never stale;
// - of records sharing a GUID, the first one read stays mapped, as the search on
//   "Identifier" would also find one of them.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "source/Common/cfxTypes.h"
#include "support/GuidCompare.h"

class CcfxOrbGuidIndex {
 public:
  // Empty, covering nothing, for `database` (null: for none).
  void Reset(const void* database = nullptr);
  const void* Database() const { return database_; }
  int32_t CoveredBelow() const { return coveredBelow_; }
  void SetCoveredBelow(int32_t next) { coveredBelow_ = next; }
  // Records from `first` on are read in again by the next catch-up.
  void Uncover(int32_t first) {
    if (first < coveredBelow_) coveredBelow_ = first;
  }

  // Maps the GUID when it is not mapped yet (a record read in).
  void Add(const cfxID& guid, int32_t id);
  // The record `id` now has `guid`, which it may have had as `previous` before.
  void Note(int32_t id, const cfxID& previous, const cfxID& guid);
  void Erase(const cfxID& guid) { ids_.erase(guid); }
  // The ID mapped to the GUID; false when none is.
  bool Find(const cfxID& guid, int32_t* id) const;
  size_t Size() const { return ids_.size(); }

 private:
  std::unordered_map<cfxID, int32_t, zk::qal::GuidHash, zk::qal::GuidEqual> ids_;
  const void* database_ = nullptr;
  int32_t coveredBelow_ = 0;
};
