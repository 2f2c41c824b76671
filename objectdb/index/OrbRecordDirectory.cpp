/*
 * Keeps, for one contiguous window of object IDs, the mark and a small class number of each record
 * in two arrays indexed by ID minus fBase. The hooks at the end are how changes come in: each
 * deals first with an object held apart under the ID, then with the directory, then with the
 * lookup check's own record. Recording may widen the window; forgetting and prefetching touch only
 * IDs already inside it. A mark of 0 means no answer, so a removal never shrinks the arrays.
 */
#include "objectdb/index/OrbRecordDirectory.h"

#include <algorithm>
#include <climits>

#include "objectdb/OrbDatabase.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {
constexpr int64_t kBytesPerID = int64_t(sizeof(uint32_t) + sizeof(uint16_t));
constexpr int64_t kFirstSpan = 1024;
}  // namespace

// Swapping with empty vectors gives the memory back, which a plain clear would keep. Class number
// 0 stays reserved, and fOff is left alone, so release() does not turn a directory on again.
void COrbRecordDirectory::clear() {
  std::vector<uint32_t>().swap(fMarks);
  std::vector<uint16_t>().swap(fClasses);
  fClassIDs.assign(1, 0);
  fBase = 0;
}

void COrbRecordDirectory::drop() {
  clear();
  fOff = false;
}

bool COrbRecordDirectory::cover(int32_t id) {
  if (fOff || id <= 0) return false;
  const int64_t size = int64_t(fMarks.size());
  const int64_t base = size == 0 ? id : fBase;
  if (id >= base && id < base + size) return true;
  // The span that must be covered, then room on the side that grew: IDs come in
  // rising runs.
  const int64_t low = std::min<int64_t>(base, id);
  const int64_t high = std::max<int64_t>(base + size, int64_t(id) + 1);
  const int64_t cache = COrbRecyclable::GetCacheSize();  // 0: unbounded
  // With a cache of 1,048,576 bytes a quarter is 262,144, which at 6 bytes an ID allows 43,690
  // IDs; a very small cache still allows 1024.
  const int64_t most =
      cache <= 0 ? int64_t(INT32_MAX) : std::max<int64_t>(cache / 4, kFirstSpan * kBytesPerID) / kBytesPerID;
  if (high - low > most) {
    clear();
    fOff = true;
    return false;
  }
  const int64_t span = std::min(most, std::max({high - low, 2 * size, kFirstSpan}));
  // Growing downward puts the spare room below: a window of 1024 IDs from 500, asked for ID 100,
  // gets span 2048 and would start at 1524 - 2048, so it starts at 1.
  const int64_t from = id < base ? std::max<int64_t>(1, high - span) : low;
  std::vector<uint32_t> marks(std::size_t(span), 0);
  std::vector<uint16_t> classes(std::size_t(span), 0);
  std::copy(fMarks.begin(), fMarks.end(), marks.begin() + (base - from));
  std::copy(fClasses.begin(), fClasses.end(), classes.begin() + (base - from));
  fMarks.swap(marks);
  fClasses.swap(classes);
  fBase = int32_t(from);
  return true;
}

uint16_t COrbRecordDirectory::classNumber(int32_t classID) {
  for (std::size_t i = 1; i < fClassIDs.size(); ++i)
    if (fClassIDs[i] == classID) return uint16_t(i);
  // Numbers must fit 16 bits; once 1 to 65535 are given out, a further class gets 0.
  if (fClassIDs.size() > UINT16_MAX) return 0;
  fClassIDs.push_back(classID);
  return uint16_t(fClassIDs.size() - 1);
}

void COrbRecordDirectory::record(int32_t id, uint32_t mark, int32_t classID) {
  if (mark == 0 || classID == 0) {
    forget(id);
    return;
  }
  if (!cover(id)) return;
  const std::size_t at = std::size_t(id - fBase);
  const uint16_t number = classNumber(classID);
  // A class without a number must leave no mark, or find() would answer class ID 0 for it.
  fMarks[at] = number == 0 ? 0 : mark;
  fClasses[at] = number;
}

void COrbRecordDirectory::prefetchRecord(int32_t id, const COrbContainerStream& stream) const {
  // An ID below the base wraps to a huge unsigned value, so one comparison covers both ends.
  const uint32_t at = uint32_t(id) - uint32_t(fBase);
  if (at < fMarks.size() && fMarks[at] != 0) stream.prefetchRecord(fMarks[at]);
}

void COrbRecordDirectory::forget(int32_t id) {
  const uint32_t at = uint32_t(id) - uint32_t(fBase);
  if (at < fMarks.size()) fMarks[at] = 0;
}

namespace {

COrbRecordDirectory* DirectoryOf(COrbDatabase* database) {
  return database != nullptr ? database->getRecordDirectory() : nullptr;
}

// An object held apart under the ID that its entry no longer holds at its mark.
void CutLooseUnless(COrbDatabase* database, int32_t id, uint32_t mark) {
  COrbObjectTable* table = database != nullptr ? database->getObjectTable() : nullptr;
  if (table == nullptr) return;
  COrbPersistBase* object = table->find(id);
  if (object != nullptr && table->isHeldApart(object) && (mark == 0 || object->getMark() != mark))
    table->cutLoose(object);
}

}  // namespace

void OrbRecordPosition(COrbDatabase* database, int32_t id, uint32_t mark, int32_t classID) {
  if (database == nullptr || id == 0) return;
  CutLooseUnless(database, id, mark);
  if (COrbRecordDirectory* directory = DirectoryOf(database)) directory->record(id, mark, classID);
  if (g_OrbLookupCheck) OrbRecordPositionNow(database, id, mark, classID);
}

void OrbRecordRemoval(COrbDatabase* database, int32_t id) {
  if (database == nullptr || id == 0) return;
  CutLooseUnless(database, id, 0);
  if (COrbRecordDirectory* directory = DirectoryOf(database)) directory->forget(id);
  if (g_OrbLookupCheck) OrbRecordRemovalNow(database, id);
}

void OrbDropPositions(COrbDatabase* database) {
  if (COrbRecordDirectory* directory = DirectoryOf(database)) directory->drop();
  if (g_OrbLookupCheck) OrbDropPositionsNow(database);
}
