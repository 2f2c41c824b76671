// Objects of a class that live in another database: the class entry's Add Location
// says where new objects are stored, its Target Location where the objects of the
// extent are read from. The extent then holds only the IDs of those objects.
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbNesting.h"

namespace {

// An extent of this index class records no Target Location.
constexpr int32_t kUnplacedExtentID = int32_t(0x81000098u);

// Loading a location searches its class's extent, which may be placed itself: a
// damaged class entry whose location leads back to the same extents would search
// without end. Locations being loaded are counted; the chain a sound set of files
// makes is short.
constexpr int32_t kMaxLocationChain = 8;
thread_local int32_t tLocationChain = 0;

// The location a reference holds, loaded when needed; null when it holds none.
COrbContainerLocation* LocationOf(COrbIDSwizzler& reference) {
  if (reference.isEmpty()) return nullptr;
  COrbNestingBound chain(tLocationChain, kMaxLocationChain, "locations of placed extents lead in a circle");
  return static_cast<COrbContainerLocation*>(reference.getIDSwizzlerObject(kOrbContainerLocationClassID));
}

// The entry of a class under the gate, the class entered first when missing.
void EntryOf(TOrbSwizzler<COrbClass>& node, int32_t& i, COrbDatabaseBase* db, int32_t classID,
             COrbPersistGate& gate) {
  COrbClass::GetEntry(node, db, classID, i, false, &gate);
  if (node) return;
  db->addClass(COrbMetaClassBase::GetMetaClass(classID));
  COrbClass::GetEntry(node, db, classID, i, false, &gate);
  if (!node) OrbFailure(kOrbErrNotFound, "class not in the directory");
}

void SetAddLocation(COrbClass* node, int32_t i, COrbContainerLocation* location) {
  COrbPersistGate gate(node, kOrbWriteGate);
  node->entryAt(i).addLocation.assignIDSwizzler(kOrbContainerLocationClassID, location);
  node->setDirty(2, nullptr);
}

}  // namespace

COrbDatabaseBase* EOrbClassEntry::getTargetDatabase() {
  COrbContainerLocation* location = LocationOf(targetLocation);
  return location != nullptr ? location->openTargetDatabase() : nullptr;
}

COrbDatabaseBase* COrbClass::getAddDestination(int32_t i) {
  COrbContainerLocation* location = LocationOf(entryAt(i).addLocation);
  return location != nullptr ? location->openTargetDatabase() : nullptr;
}

bool COrbClass::PlaceObject(COrbDatabaseBase* db, COrbPersistBase* object, COrbDatabase* target,
                            TOrbSwizzler<COrbClass>& node, int32_t& i) {
  {
    COrbPersistGate gate(nullptr, kOrbWriteGate);
    EntryOf(node, i, db, object->getClassID(), gate);
  }
  TOrbSwizzler<COrbContainerLocation> placedAt;
  COrbDatabase* placedIn = nullptr;
  if (object->getMark() != 0) {
    placedIn = object->getDatabase();
  } else if (target == nullptr) {
    if (COrbContainerLocation* location = LocationOf(node->entryAt(i).addLocation)) {
      if (COrbDatabaseBase* destination = location->openTargetDatabase()) {
        destination->addObject(object, true, nullptr);
        placedIn = destination;
        placedAt.assign(location);
      }
    } else if (COrbDatabaseBase* destination = db->getAddDestination(0)) {
      destination->addObject(object, true, nullptr);
      placedIn = destination;
    }
  } else if (target != db) {
    target->addObject(object, true, nullptr);
    placedIn = target;
  }
  // The plain case: the object lives in the database whose directory records it.
  if (placedIn == nullptr || placedIn == db) return true;

  EOrbClassEntry& entry = node->entryAt(i);
  if (entry.indexCount > 0 && entry.indices[0].getIndexID() == kUnplacedExtentID) return false;
  if (!entry.targetLocation.isEmpty()) return false;
  if (!placedAt) db->getLocalLocation(placedAt, placedIn);
  if (!placedAt) return false;
  COrbPersistGate gate(node, kOrbWriteGate);
  entry.targetLocation.assignIDSwizzler(kOrbContainerLocationClassID, placedAt);
  node->setDirty(2, nullptr);
  return false;
}

void COrbClass::SetAddDestination(COrbDatabaseBase* db, const COrbDatabase* destination, int32_t classID,
                                  bool deep) {
  TOrbSwizzler<COrbContainerLocation> location;
  if (destination != nullptr && destination != db)
    db->getLocalLocation(location, const_cast<COrbDatabase*>(destination));
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  {
    COrbPersistGate gate(nullptr, kOrbWriteGate);
    EntryOf(node, i, db, classID, gate);
  }
  SetAddLocation(node, i, location);
  const EOrbHead& subclasses = node->entryAt(i).subclasses.head;
  if (deep && (subclasses.getMark() != 0 || subclasses.getLoadedRoot() != nullptr))
    db->doUntilClass(classID, true, &SetAddDestinationFunc, location.getObject());
}

uint32_t COrbClass::SetAddDestinationFunc(COrbClass* node, int32_t i, int32_t, void* location) {
  SetAddLocation(node, i, static_cast<COrbContainerLocation*>(location));
  return 0;
}
