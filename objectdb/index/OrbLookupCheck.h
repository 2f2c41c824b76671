#pragma once
// A checking mode for tests. While it is on:
// - every object that the database's table of loaded objects hands to a lookup by
//   ID is looked up again by a full search with the table left out (the descent of
//   the class's ID index);
// - the position and class of each stored object that an ID-index leaf holds are
//   recorded, from the leaves lookups by ID read and at every change of an entry's
//   ID or position, and dropped whole when a revert, rollback, open or close reads
//   the trees afresh; every lookup by ID that answers from the database is checked
//   against the record.
// An answer that either check does not confirm is counted as a failure. Answers
// from memory can go wrong silently (a record carries no ID to check a stale
// position against); this makes them loud, and shows that the changes reported are
// all the changes there are.
//
// The record is kept through the same calls as the record directory
// (OrbRecordDirectory.h: OrbRecordPosition and the others), which call the
// functions below while checking is on. Every answer the directory gives is also
// looked up again by a full descent.
//
// Process-wide and unguarded, like the object cache: callers serialise all use of
// the engine. Off by default; a lookup or a change of an entry then costs one flag
// test more.
#include <cstdint>

class COrbDatabase;
class COrbPersistBase;

extern bool g_OrbLookupCheck;

// Turns checking on or off; either way both counts start from zero and the record
// is dropped.
void OrbSetLookupCheck(bool on);
// Answers checked, and answers that a check did not confirm, since it went on.
int64_t OrbLookupChecks();
int64_t OrbLookupCheckFailures();
void OrbCountLookupCheck(bool confirmed);

void OrbRecordPositionNow(const COrbDatabase* database, int32_t id, uint32_t mark, int32_t classID);
void OrbRecordRemovalNow(const COrbDatabase* database, int32_t id);
void OrbDropPositionsNow(const COrbDatabase* database);
void OrbCheckPositionNow(const COrbDatabase* database, int32_t classID, bool deep, int32_t id,
                         const COrbPersistBase* answer);

// A lookup by ID in the database answered answer (null: none).
inline void OrbCheckPosition(const COrbDatabase* database, int32_t classID, bool deep, int32_t id,
                             const COrbPersistBase* answer) {
  if (g_OrbLookupCheck) OrbCheckPositionNow(database, classID, deep, id, answer);
}

// Checking on for the scope's life, off after it.
class COrbLookupCheckScope {
 public:
  COrbLookupCheckScope() { OrbSetLookupCheck(true); }
  ~COrbLookupCheckScope() { OrbSetLookupCheck(false); }
  COrbLookupCheckScope(const COrbLookupCheckScope&) = delete;
  COrbLookupCheckScope& operator=(const COrbLookupCheckScope&) = delete;
};
