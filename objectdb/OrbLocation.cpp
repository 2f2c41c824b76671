/*
 * Registers the record layout of a location, a single 32-bit type word, with the object system,
 * and gives a database its own equivalent of a location. A location that is already permanent in
 * the given database is handed out as it is; otherwise a clone gets an ID from that database and
 * is attached to it. Changes to an existing location pass through change().
 */
#include "objectdb/OrbLocation.h"

#include "objectdb/OrbDatabase.h"
#include "objectdb/OrbLocationMembers.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

constexpr uint32_t kTypeTag = 0x5AC06674;

}  // namespace

const wchar_t* const COrbLocation::FChooseMessage =
    L" has an incorrect database ID. Please choose another.";

COrbMember* COrbLocation::CreateOwnMembers() {
  return new COrbLocationWordMember(OrbOffsetOf(COrbLocation, fType), kTypeTag, "Type",
                                    kOrbLongDataType);
}

// Must stay above gLocationMeta: statics of one file are initialised in the order of their
// definition, and the metaclass is given the address of this pointer.
COrbRecordMember* COrbLocation::FMembers =
    COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(CreateOwnMembers(), nullptr),
                                    kOrbLocationClassID);

namespace {

COrbMetaClass* LocationMetaClass() {
  auto* meta = new COrbMetaClass(kOrbLocationClassID, kOrbPersistClassID,
                                                 COrbLocation::kClassName, &COrbLocation::FMembers,
                                                 nullptr, nullptr, false);
  meta->addSuperclass(kOrbPersistClassID);  // kept for classes without an ID index too
  return meta;
}

COrbMetaSwizzler gLocationMeta(LocationMetaClass());

}  // namespace

// The copy keeps the source's ID but has no parent, so it belongs to no database yet.
COrbLocation::COrbLocation(const COrbLocation& other) : COrbPersist(other), fType(other.fType) {
  setParent(nullptr);
  COrbRefCntID::setID(other.getID());
}

int32_t COrbLocation::getClassID() const { return kOrbLocationClassID; }

void COrbLocation::update(const COrbLocation& other) {
  change([&] {
    setID(other.getID());
    fType = other.fType;
  });
}

void COrbLocation::setType(uint32_t type) {
  // An equal type returns without entering change().
  if (type != fType) change([&] { fType = type; });
}

bool COrbLocation::findLocalEquivalent(TOrbSwizzler<COrbLocation>& out,
                                       COrbDatabase* database) const {
  if (getID() != 0 && database != nullptr && isPermanent() && getDatabase() == database) {
    out.assign(const_cast<COrbLocation*>(this));
    return true;
  }
  return false;
}

void COrbLocation::getLocalEquivalent(TOrbSwizzler<COrbLocation>& out,
                                      COrbDatabase* database) const {
  if (database != nullptr && findLocalEquivalent(out, database)) return;
  // Without a database the caller gets the bare clone: no new ID, no parent and no use.
  clone(out);
  if (database == nullptr) return;
  // Location IDs are odd. An even ID is skipped rather than raised by one, so that
  // the database never hands the odd ID out again to another object.
  int32_t id = database->getUniqueID(1);
  // If the database yields 8 and then 9, 8 stays unused and the clone gets 9.
  if ((id & 1) == 0) id = database->getUniqueID(1);
  out->setID(id);
  out->setParent(database);
  out->addUse(database);
}
