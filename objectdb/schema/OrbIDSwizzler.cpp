/*
 * Resolves stored IDs to objects on demand and moves database uses as references change. A lookup
 * goes from the field to its owner, from there to the database, and caches the object found.
 * Assigning, adding and removing all go through that lookup, so the owner must be set before them.
 * Purging runs the other way, back to the bare ID.
 */
#include "objectdb/schema/OrbIDSwizzler.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

constexpr uint32_t kFirstCurrentVersion = 0x600;

// A database without a stream or read format counts as current.
uint32_t FileVersion(COrbDatabase* db) {
  COrbContainerStream* stream = db->getContainerStream();
  if (stream == nullptr || !stream->getReadFormat()) return kOrbCurrentFormatVersion;
  return stream->getReadFormat()->getVersion();
}

}  // namespace

// An equal ID passes without a metaclass lookup; a class that is not registered is refused like a
// wrong one.
void OrbCheckKindOf(const COrbPersistBase* object, int32_t classID) {
  const int32_t actual = object->getClassID();
  if (classID == kOrbAnyClassID || actual == classID) return;
  const COrbMetaClass* meta = COrbMetaClassBase::FindByID(actual);
  if (meta == nullptr || !meta->isA(classID)) OrbFailure(kOrbErrBadData, "object of another class");
}

COrbIDSwizzler::COrbIDSwizzler(const COrbIDSwizzler& other) {
  // get() may load the target into other, hence the cast. If nothing can be loaded the copy is
  // empty, since the ID is not copied.
  fObject.assign(const_cast<COrbIDSwizzler&>(other).get());
}

COrbMember* COrbIDSwizzler::getMember() const {
  if (fOwner == nullptr || !fOwner->isPersistObject()) return nullptr;
  const auto* owner = static_cast<const COrbPersistBase*>(fOwner);
  // The reference identifies itself by its place in the owner: one lying 24 bytes in asks for the
  // member at offset 24. It must therefore be a field inside that object.
  const auto offset = reinterpret_cast<const char*>(this) - reinterpret_cast<const char*>(owner);
  return owner->getMemberByOffset(int32_t(offset));
}

COrbPersistBase* COrbIDSwizzler::getIDSwizzlerObject(int32_t classID) {
  if (fObject || fID == 0) return getObject();
  COrbDatabase* db = ownerDatabase();
  if (db == nullptr) return nullptr;
  TOrbSwizzler<COrbPersistBase> found;
  COrbPersistBase::FindByID(found, db, classID, fID, true, -1);
  // Older files may hold the object under its former class ID, so a failed search is repeated with
  // that.
  if (!found && FileVersion(db) < kFirstCurrentVersion) {
    const int32_t oldID = COrbClassIDMap::New2Old(classID);
    if (oldID != classID) COrbPersistBase::FindByID(found, db, oldID, fID, true, -1);
  }
  if (found) {
    // Checked before caching, so an object of the wrong class raises and leaves the reference
    // unloaded.
    OrbCheckKindOf(found, classID);
    fObject.assign(found.getObject());
  }
  return getObject();
}

COrbPersistBase* COrbIDSwizzler::get() {
  const COrbMember* member = getMember();
  return getIDSwizzlerObject(member != nullptr ? member->getRelativeClassID() : kOrbAnyClassID);
}

void COrbIDSwizzler::assignIDSwizzler(int32_t classID, COrbPersistBase* target) {
  const bool stored = ownerStored();
  // Holds the old target through the switch, after fObject lets go of it.
  TOrbSwizzler<COrbPersistBase> current(getIDSwizzlerObject(classID));
  const int32_t currentID = current ? current->getID() : fID;
  // From ID 7 to a target with ID 9, 7 loses a use and 9 gains one; to a target with ID 7, no use
  // moves.
  const bool changes = (target != nullptr && target->getID() != currentID) || currentID == 0;
  if (stored && (changes || target == nullptr) && current) current->removeUse(nullptr);
  fObject.assign(target);
  if (target == nullptr) {
    fID = 0;
    return;
  }
  if (stored && changes) target->addUse(ownerDatabase());
  // Read after addUse, so an ID given during that call is kept.
  fID = target->getID();
}

void COrbIDSwizzler::assignIDSwizzlerByID(int32_t classID, int32_t id) {
  // ID 0 goes on even when nothing is set, as it also clears a loaded object that has no ID.
  if (id != 0 && id == getTargetID()) return;
  const bool stored = ownerStored();
  if (stored) {
    TOrbSwizzler<COrbPersistBase> current(getIDSwizzlerObject(classID));
    if (current) current->removeUse(nullptr);
  }
  fObject.clear();
  fID = id;
  // An unstored owner skips this, and the target is loaded only when asked for.
  if (stored)
    if (COrbPersistBase* target = getIDSwizzlerObject(classID)) target->addUse(ownerDatabase());
}

void COrbIDSwizzler::add(COrbDatabase* db, COrbParent* owner) {
  // Set first, because get() needs the owner to find the member and the database.
  fOwner = owner;
  TOrbSwizzler<COrbPersistBase> target(get());
  if (!target) return;
  target->addUse(db);
  fID = target->getID();
}

void COrbIDSwizzler::remove(COrbDatabase* db) {
  TOrbSwizzler<COrbPersistBase> target(get());
  if (target) target->removeUse(db);
  // Cleared last, as get() above still needs it; the ID stays.
  fOwner = nullptr;
}

bool OrbMayDropTarget(const COrbPersistBase* target) {
  return target->getID() != 0 && target->getDirtyLevel() == 0 && !target->isBusy();
}

bool COrbIDSwizzler::purge() {
  if (!fObject) return true;
  if (!OrbMayDropTarget(getObject())) return false;
  // The two differ when the target got its ID after being assigned: with fID 0 and object ID 12,
  // the owner's record must be written again.
  const int32_t id = fObject->getID();
  // A free-standing reference keeps the ID too, or it would lose its target.
  if (id != fID && fOwner != nullptr) {
    // The owner's record changes: through its gate, like every other change.
    COrbPersistGate gate(dynamic_cast<COrbPersistBase*>(fOwner), kOrbWriteGate);
    fOwner->setDirty(2, nullptr);
  }
  fID = id;
  fObject.clear();
  return true;
}

void COrbIDSwizzler::dropTarget() {
  if (!fObject || fObject->getID() == 0) return;
  fID = fObject->getID();
  fObject.clear();
}

bool COrbIDSwizzler::compareIDSwizzlers(const COrbIDSwizzler& other) const {
  if (fObject) {
    const int32_t id = fObject->getID();
    // Without an ID only the same object in memory is equal; otherwise IDs decide, loaded or not.
    if (id == 0) return fObject.getObject() == other.fObject.getObject();
    return id == other.getTargetID();
  }
  if (other.fObject) {
    const int32_t id = other.fObject->getID();
    return id != 0 && id == fID;
  }
  return fID == other.fID;
}

bool COrbIDSwizzler::compareIDSwizzlerByID(const COrbPersistBase* object) const {
  // Reads only the ID field, which can lag behind a loaded target; the typed operator== calls this
  // only while unloaded.
  if (object == nullptr) return fID == 0;
  return object->getID() != 0 && object->getID() == fID;
}

COrbKey* OrbNewIDKey(int32_t id) { return id != 0 ? new COrbIDKey(id) : nullptr; }

COrbKey* COrbIDSwizzler::getKey() const { return OrbNewIDKey(getTargetID()); }

int32_t COrbIDSwizzler::getTargetID() const { return fObject ? fObject->getID() : fID; }

void COrbIDSwizzler::copyFields(const COrbIDSwizzler& other) {
  fObject.assign(other.fObject.getObject());
  fID = other.fID;
  fOwner = other.fOwner;
}

void COrbIDSwizzler::setFreeStanding(COrbPersistBase* object) {
  fObject.assign(object);
  fID = 0;
  fOwner = nullptr;
}

// Touches no use counts, unlike assigning null under a stored owner.
void COrbIDSwizzler::clear() {
  fObject.clear();
  fID = 0;
  fOwner = nullptr;
}
