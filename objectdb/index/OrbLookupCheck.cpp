/*
 * Checks lookup answers against a table, kept per database, of the mark and class ID last recorded
 * for each object ID. Recording and removal keep the table current, and OrbCheckPositionNow
 * compares an answer with it and counts the outcome. An ID without a record is not counted at all,
 * so the totals cover only objects recorded since the last reset.
 */
#include "objectdb/index/OrbLookupCheck.h"

#include <unordered_map>

#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"

bool g_OrbLookupCheck = false;

namespace {

int64_t gChecks = 0;
int64_t gFailures = 0;

struct Position {
  uint32_t mark;
  int32_t classID;
};

using Positions = std::unordered_map<int32_t, Position>;

std::unordered_map<const COrbDatabase*, Positions>& Records() {
  static std::unordered_map<const COrbDatabase*, Positions> records;
  return records;
}

}  // namespace

void OrbSetLookupCheck(bool on) {
  g_OrbLookupCheck = on;
  // Switching either way starts afresh: counters and records are both emptied.
  gChecks = gFailures = 0;
  Records().clear();
}
int64_t OrbLookupChecks() { return gChecks; }
int64_t OrbLookupCheckFailures() { return gFailures; }

void OrbCountLookupCheck(bool confirmed) {
  ++gChecks;
  if (!confirmed) ++gFailures;
}

void OrbRecordPositionNow(const COrbDatabase* database, int32_t id, uint32_t mark, int32_t classID) {
  if (database == nullptr || id == 0) return;
  // A zero mark stands for no position, so it erases the record instead of storing one.
  if (mark == 0) {
    OrbRecordRemovalNow(database, id);
    return;
  }
  Records()[database][id] = Position{mark, classID};
}

void OrbRecordRemovalNow(const COrbDatabase* database, int32_t id) {
  // Uses find, because operator[] would create an empty table for an unknown database.
  const auto record = Records().find(database);
  if (record != Records().end()) record->second.erase(id);
}

void OrbDropPositionsNow(const COrbDatabase* database) { Records().erase(database); }

void OrbCheckPositionNow(const COrbDatabase* database, int32_t classID, bool deep, int32_t id,
                         const COrbPersistBase* answer) {
  // An object placed in another database answers through this one: its ID is that
  // database's.
  if (answer != nullptr && answer->getDatabase() != database) return;
  const auto record = Records().find(database);
  if (record == Records().end()) return;
  const auto found = record->second.find(id);
  if (found == record->second.end()) return;
  const Position position = found->second;
  bool fits = position.classID == classID;
  // A deep lookup also accepts an object whose recorded class derives from the one asked for.
  if (!fits && deep) {
    const COrbMetaClass* meta = COrbMetaClassBase::FindByID(position.classID);
    fits = meta != nullptr && meta->isA(classID);
  }
  if (!fits) {
    // The recorded object is outside the requested class, so a null answer or another ID confirms
    // the lookup, and returning this object fails it.
    OrbCountLookupCheck(answer == nullptr || answer->getID() != id);
    return;
  }
  OrbCountLookupCheck(answer != nullptr && answer->getID() == id && answer->getMark() == position.mark &&
                      answer->getClassID() == position.classID);
}
