// Where a database stores new objects: per class (the class directory's Add
// Location) or for the whole database, and how it names another database's file.
#include "objectdb/file/OrbContainerLocation.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbIDSwizzler.h"

// Leaves out empty when other is null, has no container stream, or its stream has no location.
// Otherwise the location supplies its equivalent as seen from this database.
void COrbDatabaseBase::getLocalLocation(TOrbSwizzler<COrbContainerLocation>& out, COrbDatabase* other) {
  out.clear();
  const COrbContainerStream* stream = other != nullptr ? other->getContainerStream() : nullptr;
  const COrbContainerLocation* location = stream != nullptr ? stream->getLocation() : nullptr;
  if (location == nullptr) return;
  TOrbSwizzler<COrbLocation> equivalent;
  location->getLocalEquivalent(equivalent, this);
  // The static_cast below checks nothing itself, so the kind has to be verified first.
  OrbCheckKindOf(equivalent, COrbContainerLocation::kClassID);
  out.assign(static_cast<COrbContainerLocation*>(equivalent.getObject()));
}

void COrbDatabaseBase::setAddDestination(COrbDatabase* database, int32_t classID, bool deep) {
  if (classID != 0) {
    COrbClass::SetAddDestination(this, database, classID, deep);
    return;
  }
  // Naming this database itself means the same as naming none: the database-wide destination is
  // cleared.
  if (database == nullptr || database == this) {
    fAddLocation.clear();
    return;
  }
  getLocalLocation(fAddLocation, database);
}

COrbDatabaseBase* COrbDatabaseBase::getAddDestination(int32_t classID) {
  if (classID != 0) {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, this, classID, i, false, nullptr);
    if (node)
      if (COrbDatabaseBase* destination = node->getAddDestination(i)) return destination;
  }
  // Reached for class ID 0, and also when the class has no entry or its entry yields no
  // destination, so the database-wide location is the fallback.
  return fAddLocation ? fAddLocation->openTargetDatabase() : nullptr;
}
