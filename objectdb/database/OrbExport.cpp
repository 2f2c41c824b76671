// Export of objects into a filter stream and import from one. The filter gives the
// stream its form; this file decides which objects go, in what order, and what
// happens on an error.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbExportVisits.h"
#include "objectdb/database/OrbFilter.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbPersist.h"

namespace {

constexpr uint32_t kWholeObject = 0xFFFFFFFF;
constexpr uint32_t kExportOptions = 7;

// Writes one object; a tolerant filter drops the object's error and the export goes on.
void WriteObject(COrbFilter* filter, COrbPersistBase* object) {
  try {
    filter->writeObjectSafely(object, kWholeObject, kExportOptions);
  } catch (int32_t) {
    // Only integer error codes are caught here, and a filter that is not tolerant passes them on,
    // which ends the whole export.
    if (!filter->isTolerant()) throw;
  }
}

// The iterator over the objects of a set-valued attribute, or none.
void SetMembers(TOrbSwizzler<COrbIterator>& result, COrbPersistBase* object, uint32_t tag) {
  result.clear();
  COrbPersistBase* holder = nullptr;
  if (COrbMember* member = object->getMemberInfoByTag(tag, holder))
    member->getIterator(result, holder, object, nullptr, true, -1);
}

}  // namespace

COrbExportVisits::Key COrbExportVisits::KeyOf(const COrbPersistBase* object) {
  if (object->getMark() != 0 && object->getDatabase() != nullptr)
    return {object->getDatabase(), intptr_t(object->getID())};
  return {object, 0};
}

bool COrbExportVisits::enter(const COrbPersistBase* object) { return fMet.insert(KeyOf(object)).second; }

void COrbExportVisits::leave(const COrbPersistBase* object) {
  // In a path-only walk, forgetting the object lets a sibling branch write it again; in a whole
  // walk it stays recorded.
  if (!fWholeWalk) fMet.erase(KeyOf(object));
}

void COrbDatabaseBase::exportObjects(COrbFilter* filter, COrbIteratorBase* iterator) {
  if (!filter->isOpen()) filter->open(kOrbPermWrite);
  TOrbSwizzler<COrbIteratorBase> walk(iterator);
  // A null iterator selects the database's objects through allObjects.
  if (!walk) allObjects(walk);
  TOrbSwizzler<COrbPersistBase> object;
  walk->currentObject(object);
  while (object) {
    WriteObject(filter, object);
    walk->nextObject(object);
  }
  filter->close();
}

void COrbDatabaseBase::exportSubtree(COrbFilter* filter, COrbPersistBase* object, int32_t value, bool noSet) {
  if (!filter->isOpen()) filter->open(kOrbPermWrite);
  TOrbSwizzler<COrbPersistBase> hold(object);
  COrbExportVisits visits(!noSet);
  if (noSet) {
    DoExportSubtree(filter, object, value, &visits);
  } else {
    // The gate is taken on the object's own database, which may differ from this one. When it has
    // none, or the cast fails, this database stands in.
    auto* database = dynamic_cast<COrbDatabaseBase*>(object->getDatabase());
    COrbDBModeGate gate(database != nullptr ? database : this);
    DoExportSubtree(filter, object, value, &visits);
  }
  filter->close();
}

// Goes depth first and writes an object after the members of its sets. If A holds B and C, and
// both hold D, a whole walk writes D, B, C, A, while a path-only walk writes D, B, D, C, A. If A
// holds B and B holds A, the second visit to A is refused and the order is B, A. With null visits
// nothing stops a cycle.
void COrbDatabaseBase::DoExportSubtree(COrbFilter* filter, COrbPersistBase* object, int32_t value,
                                       COrbExportVisits* visits) {
  if (visits != nullptr && !visits->enter(object)) return;
  for (uint32_t position = 0;; ++position) {
    // The copy keeps the loop's position apart from whatever getTag does with its argument.
    uint32_t index = position;
    const uint32_t tag = object->getTag(index);
    // The system tag marks the end of the object's attributes and is the only way out of this loop
    // besides an exception.
    if (tag == kOrbSystemTag) break;
    if (object->getTagType(tag) != kOrbSetType) continue;
    TOrbSwizzler<COrbIterator> members;
    SetMembers(members, object, tag);
    if (!members) continue;
    TOrbSwizzler<COrbPersistBase> member;
    members->currentObject(member);
    while (member) {
      DoExportSubtree(filter, member, value, visits);
      members->nextObject(member);
    }
  }
  WriteObject(filter, object);
  if (visits != nullptr) visits->leave(object);
}

void COrbDatabaseBase::importObjects(COrbFilter* filter, int32_t value) {
  COrbDBModeGate gate(this);
  bool failed = false;
  int32_t held = 0;
  try {
    if (!filter->isOpen()) filter->open(kOrbPermRead);
    for (;;) {
      TOrbSwizzler<COrbPersistBase> object;
      filter->readNextObject(object, this, value, kWholeObject, kExportOptions);
      if (!object) break;
      addObject(object, true, nullptr);
      // A mark still zero after addObject means the object was not stored, so the import stops
      // with an error instead of going on without it.
      if (object->getMark() == 0) OrbFailOSErr(kOrbErrNoMemory);
    }
  } catch (int32_t code) {
    // The error is held until the filter has been closed, then thrown again to the caller.
    failed = true;
    held = code;
  }
  filter->close();
  if (failed) throw held;
}

void COrbDatabaseBase::allObjects(TOrbSwizzler<COrbIteratorBase>& walk) {
  createIterator(walk, kOrbPersistClassID, true, nullptr, nullptr, true, -1);
}
