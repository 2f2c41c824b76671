/*
 * Describes the stored members of a container location and finds, makes, opens and checks the
 * database it points to. openTargetDatabase gets the object from getTargetDatabase, creates it on
 * disk if missing, opens it if closed and, where IDs must match, lets acceptDatabase decide.
 * fTarget is the plain pointer the lookups use, while fTargetUse holds a use of the same database
 * unless it is fHome. Code that changes fTarget or fHome therefore has to set fTargetUse again.
 */
#include "objectdb/file/OrbContainerLocation.h"

#include <cwchar>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbLocationMembers.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"

namespace {

constexpr uint32_t kMatchTag = 0x50C0726D;
constexpr uint32_t kPromptTag = 0x50C0706D;
constexpr uint32_t kPermissionsTag = 0x56C05072;
constexpr uint32_t kCloseActionTag = 0x52C0436C;
constexpr uint32_t kTargetIDTag = 0x5AC17467;
// Serves both the in-memory permissions member and the open call in openTargetDatabase.
constexpr uint32_t kReadWrite = 0xC0000000;

}  // namespace

// Null is a constant initializer, so it is in place before dynamic initialization; a start-up
// initializer elsewhere can set the hook without it being cleared again.
void (*COrbContainerLocation::FNewDatabase)(TOrbSwizzler<COrbDatabaseBase>&) = nullptr;

COrbMember* COrbContainerLocation::CreateOwnMembers() {
  using L = COrbContainerLocation;
  COrbMember* first = COrbLocation::CreateOwnMembers();
  COrbMember* match = new COrbLocationFlagMember(OrbOffsetOf(L, fMatchDatabaseID), kMatchTag,
                                                 "Match Database ID?", true);
  COrbMember* prompt = new COrbLocationFlagMember(OrbOffsetOf(L, fPromptOnMismatch), kPromptTag,
                                                  "Prompt on Mismatch?", false);
  COrbMember* permissions = new COrbTransientMember(new COrbLocationWordMember(
      OrbOffsetOf(L, fPermissions), kPermissionsTag, "Permissions", kOrbShortDataType, kReadWrite));
  COrbMember* closeAction =
      new COrbCharMember(OrbOffsetOf(L, fCloseAction), kCloseActionTag, "Close Action");
  COrbMember* targetID = new COrbLocationWordMember(OrbOffsetOf(L, fTargetDatabaseID), kTargetIDTag,
                                                    "Target Database ID", kOrbIDDataType);
  // The base class's chain may hold several members, so the new ones go behind its last. Each
  // getNext steps onto the member just linked, and the head of the whole chain is returned.
  first->getLast()->setNext(match)->getNext()->setNext(prompt)->getNext()->setNext(permissions);
  permissions->setNext(closeAction)->getNext()->setNext(targetID);
  return first;
}

COrbRecordMember* COrbContainerLocation::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(CreateOwnMembers(), nullptr), kOrbContainerLocationClassID);

namespace {

COrbMetaClass* ContainerLocationMetaClass() {
  auto* meta = new COrbMetaClass(
    kOrbContainerLocationClassID, kOrbLocationClassID, COrbContainerLocation::kClassName,
    &COrbContainerLocation::FMembers, nullptr, nullptr, false);
  meta->addSuperclass(kOrbLocationClassID);  // kept for classes without an ID index too
  return meta;
}

COrbMetaSwizzler gContainerLocationMeta(ContainerLocationMetaClass());

}  // namespace

COrbContainerLocation::COrbContainerLocation(const COrbContainerLocation& other)
    : COrbLocation(other),
      fMatchDatabaseID(other.fMatchDatabaseID),
      fPromptOnMismatch(other.fPromptOnMismatch),
      fPermissions(other.fPermissions),
      fCloseAction(other.fCloseAction),
      fTargetDatabaseID(other.fTargetDatabaseID) {}

COrbContainerLocation::~COrbContainerLocation() { fTargetUse.clear(); }

int32_t COrbContainerLocation::getClassID() const { return kOrbContainerLocationClassID; }

void COrbContainerLocation::update(const COrbLocation& other) {
  COrbLocation::update(other);
  const auto* o = dynamic_cast<const COrbContainerLocation*>(&other);
  // A plain location has none of the fields below, so only the base part is taken from it.
  if (o == nullptr) return;
  change([&] {
    fMatchDatabaseID = o->fMatchDatabaseID;
    fPromptOnMismatch = o->fPromptOnMismatch;
    fCloseAction = o->fCloseAction;
    fTargetDatabaseID = o->fTargetDatabaseID;
  });
  // The reference is not one of the stored members, so it is set outside change. fPermissions
  // keeps its own value here.
  fTarget = o->fTarget;
  fTargetUse.assign(fTarget != nullptr && static_cast<const COrbDatabase*>(fTarget) != fHome ? fTarget
                                                                                          : nullptr);
}

// The hold is decided afresh: a target that becomes the home database loses its use, and one that
// stops being the home database gains one.
void COrbContainerLocation::setHomeDatabase(const COrbDatabase* database) {
  fHome = database;
  fTargetUse.assign(fTarget != nullptr && static_cast<const COrbDatabase*>(fTarget) != fHome ? fTarget
                                                                                          : nullptr);
}

void COrbContainerLocation::setTargetDatabase(COrbDatabaseBase* database) {
  fTarget = database;
  fTargetUse.assign(database != nullptr && static_cast<const COrbDatabase*>(database) != fHome
                        ? database
                        : nullptr);
  // Passing null leaves the stored ID alone, so a later database can still be checked against it.
  if (database != nullptr) setTargetDatabaseID(database->getID());
}

COrbDatabaseBase* COrbContainerLocation::getTargetDatabase(bool create) {
  COrbDatabaseBase* database = fTarget;
  if (database == nullptr) database = COrbDatabaseBase::FindByLocation(this);
  if (database == nullptr && create && FNewDatabase != nullptr) {
    // This local reference ends with the block, so fTargetUse must take its own use before then.
    TOrbSwizzler<COrbDatabaseBase> made;
    FNewDatabase(made);
    if (made) {
      made->setStream(getStream(made));
      // The stream keeps a clone of this location, and a copy carries no target; the new database
      // is therefore set on the clone as well as here.
      made->getStream()->setLocation(this);
      made->getStream()->getLocation()->setTargetDatabase(made);
      database = made;
      fTarget = database;
      fTargetUse.assign(database);  // made by this location: held by it
    }
  }
  if (database == nullptr) return nullptr;
  if (fTarget != database) {
    fTarget = database;
    fTargetUse.assign(static_cast<const COrbDatabase*>(database) != fHome ? database : nullptr);
  }
  // The stored ID is what a database found here is checked against: it is taken
  // from the database only while the location has none.
  if (fTargetDatabaseID == 0 && database->getID() != 0) setTargetDatabaseID(database->getID());
  return database;
}

COrbDatabaseBase* COrbContainerLocation::openTargetDatabase() {
  COrbDatabaseBase* database = getTargetDatabase(true);
  if (database == nullptr) return nullptr;
  // The reference may be dropped below; the hold keeps the database alive meanwhile.
  TOrbSwizzler<COrbDatabaseBase> hold(database);
  bool created = false;
  if (!database->existsOnDisk()) {
    database->create();
    // A container just created has an ID of its own, so it replaces even a nonzero stored one;
    // otherwise the match check below would compare against the old ID.
    setTargetDatabaseID(database->getID());
    created = true;
  }
  if (!database->isOpen()) {
    const int32_t result = database->open(kReadWrite, created);
    if (result != 0) OrbFailure(result, "Target database open failed!");
    // Filled in only when zero, since overwriting an expected ID would make the check below pass
    // for any database.
    if (fTargetDatabaseID == 0) setTargetDatabaseID(database->getID());
  }
  if (!fMatchDatabaseID || acceptDatabase(database)) return database;
  // Only the reference goes; the expected ID stays for the next attempt.
  setTargetDatabase(nullptr);
  return nullptr;
}

bool COrbContainerLocation::acceptDatabase(COrbDatabaseBase* database) {
  if (fPromptOnMismatch) {
    // The IDs are compared before each prompt, so matching IDs cause none. With IDs 5 and 9 and no
    // change by the user, three prompts appear and the final comparison answers false.
    for (int32_t prompt = 0; prompt < kMaxPrompts && fTargetDatabaseID != database->getID();
         ++prompt) {
      COrbUnicode name;
      getName(name);
      COrbUnicode message(name.c_str());
      // The bound is the room left in the message, so a long location name cuts the prompt text
      // short; wcsncat adds the terminator beyond that count.
      std::wcsncat(message.data(), FChooseMessage,
                   static_cast<size_t>(COrbUnicode::kMaxLength - message.length()));
      chooseLocation(&message);
    }
  }
  return fTargetDatabaseID == database->getID();
}

// This setter and the three below compare first, so setting an equal value never reaches change.
void COrbContainerLocation::setMatchDatabaseID(bool match) {
  if (match != fMatchDatabaseID) change([&] { fMatchDatabaseID = match; });
}

void COrbContainerLocation::setPromptOnMismatch(bool prompt) {
  if (prompt != fPromptOnMismatch) change([&] { fPromptOnMismatch = prompt; });
}

void COrbContainerLocation::setCloseAction(char action) {
  if (action != fCloseAction) change([&] { fCloseAction = action; });
}

void COrbContainerLocation::setTargetDatabaseID(int32_t id) {
  if (id != fTargetDatabaseID) change([&] { fTargetDatabaseID = id; });
}
