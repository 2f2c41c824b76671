/*
 * Implements what the persistent locations share: the member and metaclass of their record,
 * changes to their fields, and the search for an equal location in a database. The search answers
 * with this location itself when it is stored there, and otherwise compares the objects of the
 * location classes one by one. When nothing matches, a clone is given an ID, a parent and a use in
 * that database.
 */
#include "objectdb/file/OrbLocation.h"

#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbLocationMembers.h"
#include "objectdb/schema/OrbClass.h"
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

COrbRecordMember* COrbLocation::FMembers =
    COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(CreateOwnMembers(), nullptr),
                                    kOrbLocationClassID);

namespace {

COrbMetaClass* LocationMetaClass() {
  // The address of FMembers is passed, not its value, so the metaclass refers to the variable
  // itself.
  auto* meta = new COrbMetaClass(kOrbLocationClassID, kOrbPersistClassID,
                                                 COrbLocation::kClassName, &COrbLocation::FMembers,
                                                 nullptr, nullptr, false);
  meta->addSuperclass(kOrbPersistClassID);  // kept for classes without an ID index too
  return meta;
}

COrbMetaSwizzler gLocationMeta(LocationMetaClass());

}  // namespace

COrbLocation::COrbLocation(const COrbLocation& other) : COrbPersist(other), fType(other.fType) {
  // The copy belongs to no database even when the source is stored in one; only the ID and type
  // carry over.
  setParent(nullptr);
  COrbRefCntID::setID(other.getID());
}

int32_t COrbLocation::getClassID() const { return kOrbLocationClassID; }

void COrbLocation::update(const COrbLocation& other) {
  // Both fields change in one call, so a stored location opens a single write gate for them.
  change([&] {
    setID(other.getID());
    fType = other.fType;
  });
}

void COrbLocation::setType(uint32_t type) {
  // An unchanged type returns before any gate is opened, so a stored location is not marked dirty
  // for nothing.
  if (type != fType) change([&] { fType = type; });
}

bool COrbLocation::findLocalEquivalent(TOrbSwizzler<COrbLocation>& out,
                                       COrbDatabase* database) const {
  // An ID of zero or another database rules out this shortcut and leads to the search.
  if (getID() != 0 && database != nullptr && isPermanent() && getDatabase() == database) {
    out.assign(const_cast<COrbLocation*>(this));
    return true;
  }
  // The cast also yields null for a null database, so both cases answer false with out untouched.
  auto* base = dynamic_cast<COrbDatabaseBase*>(database);
  if (base == nullptr) return false;
  // The callback captures nothing, so the wanted location and the result reach it through the void
  // pointer.
  struct Search {
    const COrbLocation* wanted;
    TOrbSwizzler<COrbLocation>* out;
  } search{this, &out};
  // Every entry is looked at: the location classes do not all record their
  // superclass, so a walk from the location class would not reach them.
  const uint32_t found = base->doUntilClass(
      0, false,
      [](COrbClass* node, int32_t i, int32_t, void* data) -> uint32_t {
        auto& s = *static_cast<Search*>(data);
        const int32_t classID = node->entryAt(i).ID;
        const COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
        // The three known IDs are accepted before the metaclass is asked, so they count even when
        // it is missing or does not name its superclass.
        const bool locations = classID == kOrbLocationClassID || classID == kOrbContainerLocationClassID ||
                               classID == kOrbFileLocationClassID ||
                               (meta != nullptr && meta->isA(kOrbLocationClassID));
        if (!locations) return 0;
        return node->entryAt(i).forEachObject(node, [&s](COrbPersistBase* object) {
          auto* location = dynamic_cast<COrbLocation*>(object);
          // Objects of another type cast to null and are passed over; out is set only on a match.
          if (location == nullptr || !(*location == *s.wanted)) return false;
          s.out->assign(location);
          return true;
        }) ? 1 : 0;
      },
      &search);
  return found != 0;
}

void COrbLocation::getLocalEquivalent(TOrbSwizzler<COrbLocation>& out,
                                      COrbDatabase* database) const {
  if (database != nullptr && findLocalEquivalent(out, database)) return;
  clone(out);
  if (database == nullptr) return;
  // Location IDs are odd. An even ID is skipped rather than raised by one, so that
  // the database never hands the odd ID out again to another object.
  int32_t id = database->getUniqueID(1);
  // If IDs are handed out one after another, a draw of 42 is dropped and the second draw gives 43.
  if ((id & 1) == 0) id = database->getUniqueID(1);
  out->setID(id);
  out->setParent(database);
  out->addUse(database);
}
