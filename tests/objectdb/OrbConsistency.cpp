/*
 * Cross-checks a database's views of each given class: its ID walk, object count, lookups by ID
 * and the indices of its metaclass. The ID walk supplies the reference set, and each index must
 * yield the same set, the same sequence reversed when walked backwards, and ascending values where
 * it is an unhashed index on a long number. Faults are gathered as text rather than stopping at
 * the first, so one failure can report several.
 */
#include "tests/objectdb/OrbConsistency.h"

#include <algorithm>
#include <sstream>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"

namespace orbtest {
namespace {

struct Visit {
  std::vector<int32_t> ids;
  std::vector<int32_t> numbers;  // the order's first value, for number indices
  bool wrongClass = false;
};

// Walks the class alone (not its subclasses) through the index of the order (the
// ID index without one).
Visit Walk(COrbDatabaseBase* db, int32_t classID, const COrbOrder* order, bool forward, uint32_t numberTag) {
  Visit visit;
  TOrbSwizzler<COrbIteratorBase> it;
  db->createIterator(it, classID, false, nullptr, order, forward, -1);
  TOrbSwizzler<COrbPersistBase> object;
  // The cap of a million ends a walk that would otherwise not finish, such as one caught in a
  // cycle.
  for (it->currentObject(object); object && visit.ids.size() < 1000000; it->nextObject(object)) {
    visit.ids.push_back(object->getID());
    visit.wrongClass = visit.wrongClass || object->getClassID() != classID;
    // With a zero tag numbers stays empty, so callers that need only IDs skip reading values.
    if (numberTag != 0) {
      int32_t value = 0;
      object->getValue(numberTag, kOrbLongType, &value);
      visit.numbers.push_back(value);
    }
  }
  return visit;
}

bool IsNumberTag(uint32_t tag) { return OrbTagDataType(tag) == kOrbLongDataType; }

}  // namespace

testing::AssertionResult CheckConsistency(COrbDatabaseBase* db, const std::vector<int32_t>& classIDs) {
  std::ostringstream faults;
  for (const int32_t classID : classIDs) {
    const Visit extent = Walk(db, classID, nullptr, true, 0);
    // A sorted copy puts duplicates side by side: IDs 5, 3, 5 become 3, 5, 5, which adjacent_find
    // reports.
    std::vector<int32_t> members = extent.ids;
    std::sort(members.begin(), members.end());
    if (extent.wrongClass) faults << "class " << classID << ": its extent yields another class\n";
    if (std::adjacent_find(members.begin(), members.end()) != members.end())
      faults << "class " << classID << ": an object twice in its extent\n";
    if (db->getObjectCount(classID, false) != int32_t(members.size()))
      faults << "class " << classID << ": count " << db->getObjectCount(classID, false) << ", extent "
             << members.size() << "\n";
    for (const int32_t id : members) {
      COrbSwizzler found;
      COrbPersistBase::FindByID(found, db, classID, id, false, 0);
      const auto* object = static_cast<const COrbPersistBase*>(found.getObject());
      if (object == nullptr || object->getID() != id) faults << "class " << classID << ": ID " << id << " not found\n";
    }
    const COrbMetaClass* meta = db->findByID(classID);
    // A class without a metaclass gets no index checks but keeps the extent checks above.
    for (COrbIndex* index = meta != nullptr ? meta->getIndices() : nullptr; index != nullptr;
         index = index->getNext()) {
      const uint32_t tag = index->getTag();
      // A hashed index promises no value order, so only unhashed indices on a long tag have their
      // numbers collected and checked.
      const bool ordered = (index->getIndexID() & kOrbHashedIndexBit) == 0 && IsNumberTag(tag);
      const Visit forward = Walk(db, classID, &index->getOrder(), true, ordered ? tag : 0);
      const Visit backward = Walk(db, classID, &index->getOrder(), false, 0);
      std::vector<int32_t> sorted = forward.ids;
      std::sort(sorted.begin(), sorted.end());
      // Comparing sorted IDs catches an object missing from the index, an extra one and one listed
      // twice.
      if (sorted != members)
        faults << "class " << classID << ", index on " << std::hex << tag << std::dec << ": " << sorted.size()
               << " objects, extent " << members.size() << "\n";
      // The mirror must be exact even among equal values: forward IDs 4, 9, 7 need backward 7, 9,
      // 4.
      std::vector<int32_t> reversed(backward.ids.rbegin(), backward.ids.rend());
      if (reversed != forward.ids)
        faults << "class " << classID << ", index on " << std::hex << tag << std::dec
               << ": walked backwards it differs\n";
      if (ordered && !std::is_sorted(forward.numbers.begin(), forward.numbers.end()))
        faults << "class " << classID << ", index on " << std::hex << tag << std::dec << ": out of order\n";
    }
  }
  if (faults.str().empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << faults.str();
}

}  // namespace orbtest
