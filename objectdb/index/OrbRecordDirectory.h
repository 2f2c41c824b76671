#pragma once
// COrbRecordDirectory: where one database keeps each stored object's record, by
// object ID: the position (mark) and class that the object's ID-index entry holds.
// A lookup by ID that the table of loaded objects misses reads the record at once
// from an answer here, with no descent of the class's ID index.
//
// Nothing stored: the directory lives in memory only and is learned from the ID
// leaves that lookups read and from every change of an entry's ID or position
// (OrbRecordPosition, OrbRecordRemoval below). It keeps true: an ID it answers is
// held by a stored entry at that mark, of that class. Records carry no ID to check
// a stale answer against, so what it cannot keep exact it drops whole
// (OrbDropPositions: revert, rollback, open, close, reload), and an ID it has no
// answer for is searched as before.
//
// Memory: a dense array over the span of IDs recorded, 6 bytes an ID (4 on the mark,
// 2 on the class's number among the directory's classes), at most a quarter of the
// object cache's size beside it: an ID that would widen it further turns it off
// (emptied) until the next wholesale drop. It is bounded apart from the cache, not
// counted in it: the cache's count decides when a large transaction spills and so
// where its records go, and the file must not depend on the directory. Freed whole
// when the recycler is desperate.
// Not thread-safe: the engine runs on one thread at a time.
#include <cstdint>
#include <vector>

class COrbContainerStream;
class COrbDatabase;

class COrbRecordDirectory {
 public:
  COrbRecordDirectory() = default;
  ~COrbRecordDirectory() { drop(); }
  COrbRecordDirectory(const COrbRecordDirectory&) = delete;
  COrbRecordDirectory& operator=(const COrbRecordDirectory&) = delete;

  // The stored entry of the ID now holds its record at mark (0: none), of the class.
  void record(int32_t id, uint32_t mark, int32_t classID);
  // No stored entry holds the ID.
  void forget(int32_t id);
  // The mark and class recorded for the ID; false when none is.
  bool find(int32_t id, uint32_t& mark, int32_t& classID) const {
    const uint32_t at = uint32_t(id) - uint32_t(fBase);
    if (at >= fMarks.size() || fMarks[at] == 0) return false;
    mark = fMarks[at];
    classID = fClassIDs[fClasses[at]];
    return true;
  }
  // Early hints for a find of the ID: where its mark lies is brought near; then,
  // once it is, the record the mark names. Neither changes anything.
  void prefetch(int32_t id) const {
    const uint32_t at = uint32_t(id) - uint32_t(fBase);
    if (at >= fMarks.size()) return;
    __builtin_prefetch(&fMarks[at]);
    __builtin_prefetch(&fClasses[at]);
  }
  void prefetchRecord(int32_t id, const COrbContainerStream& stream) const;
  // Whether it records anything (off past its bound, until the next drop).
  bool isOn() const { return !fOff; }
  // Empties the directory and turns it on again.
  void drop();
  // Frees its memory under pressure; it fills again as lookups read leaves.
  void release() { clear(); }
  int32_t getBytes() const {
    return int32_t(fMarks.capacity() * sizeof(uint32_t) + fClasses.capacity() * sizeof(uint16_t));
  }

 private:
  void clear();
  // Widens the span to cover the ID; false (and the directory off) beyond its bound.
  bool cover(int32_t id);
  uint16_t classNumber(int32_t classID);

  std::vector<uint32_t> fMarks;  // 0: no record
  std::vector<uint16_t> fClasses;
  std::vector<int32_t> fClassIDs{0};  // by class number; 0 stands for none
  int32_t fBase = 0;
  bool fOff = false;
};

// The hooks every change of an ID-index entry calls (the lookup check's record
// follows them too, OrbLookupCheck.h). An entry of a stored leaf holds the object
// with the ID at mark (0: not stored, which forgets the ID).
void OrbRecordPosition(COrbDatabase* database, int32_t id, uint32_t mark, int32_t classID);
// No entry holds the ID any more; an object held apart from its leaf under the ID
// is cut loose.
void OrbRecordRemoval(COrbDatabase* database, int32_t id);
// The database's trees are read afresh: the directory is emptied.
void OrbDropPositions(COrbDatabase* database);
