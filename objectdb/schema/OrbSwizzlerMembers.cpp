/*
 * Gives fields that refer to other objects their value access, conversion, storage and linking,
 * for counted pointers and for references by ID. Values of the field's own type are handled
 * directly, while most others pass through COrbType::Convert, whose 0 means failure. Reading an ID
 * field records just the ID and the owner, so the target is loaded later, through the reference.
 * The adopt and orphan of an ID field open a write gate on the owner, tell the other side through
 * the reflection tag and mark the owner changed; setValue, update and revert do none of this here.
 * OrbAssignIDField chooses between the linked and the plain way for a caller that has only the
 * reference.
 */
#include "objectdb/schema/OrbSwizzlerMembers.h"

#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbType.h"

// Plain references.

bool COrbSwizzlerMember::getDefaultValue(uint8_t type, void* out) const {
  if (type == kOrbSwizzlerType) {
    static_cast<COrbSwizzler*>(out)->assign(fDefault.getObject());
    return true;
  }
  return COrbType::Convert(kOrbSwizzlerType, &fDefault, type, out) != 0;
}

bool COrbSwizzlerMember::getValue(const void* data, uint8_t type, void* out) const {
  if (type == kOrbSwizzlerType) {
    static_cast<COrbSwizzler*>(out)->assign(field(data).getObject());
    return true;
  }
  return COrbType::Convert(kOrbSwizzlerType, &field(data), type, out) != 0;
}

bool COrbSwizzlerMember::isDifferentValue(void* data, uint8_t type, const void* value) const {
  if (type == kOrbSwizzlerType)
    return field(data).getObject() != static_cast<const COrbSwizzler*>(value)->getObject();
  COrbSwizzler converted;
  // A value that cannot be converted counts as different, so setDifferentValue goes on to
  // setValue, where the same conversion fails and gives false.
  if (COrbType::Convert(type, value, kOrbSwizzlerType, &converted) == 0) return true;
  return field(data).getObject() != converted.getObject();
}

bool COrbSwizzlerMember::isEqual(const void* data, const void* other) const {
  return field(data).getObject() == field(other).getObject();
}

// False has two meanings here: the field already held the value, or the value could not be
// converted.
bool COrbSwizzlerMember::setDifferentValue(void* data, uint8_t type, const void* value) {
  if (!isDifferentValue(data, type, value)) return false;
  return setValue(data, type, value);
}

bool COrbSwizzlerMember::setValue(void* data, uint8_t type, const void* value) {
  if (type == kOrbSwizzlerType) {
    field(data).assign(static_cast<const COrbSwizzler*>(value)->getObject());
    return true;
  }
  return COrbType::Convert(type, value, kOrbSwizzlerType, &field(data)) != 0;
}

void COrbSwizzlerMember::readObject(void* data, COrbStream*, COrbPersistBase*) {
  if (validOffset()) field(data).clear();
}

bool COrbSwizzlerMember::adopt(void* data, COrbPersistBase* target, COrbPersistBase*) {
  field(data).assign(target);
  return true;
}

bool COrbSwizzlerMember::orphan(void* data, COrbPersistBase*, COrbPersistBase*, bool) {
  field(data).clear();
  return true;
}

// Points the field at source itself, whereas update copies the pointer held in the same field of
// source.
void COrbSwizzlerMember::fill(void* data, COrbParent*, const COrbPersistBase* source) {
  field(data).assign(const_cast<COrbPersistBase*>(source));
}

void COrbSwizzlerMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  field(data).assign(field(source).getObject());
}

bool COrbSwizzlerMember::revert(void* data) {
  field(data).clear();
  return true;
}

bool COrbSwizzlerMember::purge(const void* data, int32_t* amount) const {
  COrbSwizzler& ref = field(data);
  // An empty field has nothing to purge and counts as success; amount is left as it was.
  if (!ref.isSet()) return true;
  return ref.getObject()->purge(ref, amount);
}

// References by ID.

COrbIDSwizzlerMember::COrbIDSwizzlerMember(int32_t offset, uint32_t tag, const char* name,
                                           int32_t relativeClassID)
    : COrbComplexMember(offset, tag, name) {
  setRelativeClassID(relativeClassID);
}

namespace {

bool GiveReference(const COrbIDSwizzler& ref, uint8_t type, void* out) {
  if (type == kOrbIDSwizzlerType) {
    static_cast<COrbIDSwizzler*>(out)->copyFields(ref);
    return true;
  }
  // Both integer types are written through an int32_t pointer, so a ULong receives the same 32
  // bits as a Long.
  if (type == kOrbLongType || type == kOrbULongType) {
    *static_cast<int32_t*>(out) = ref.getTargetID();
    return true;
  }
  return COrbType::Convert(kOrbIDSwizzlerType, &ref, type, out) != 0;
}

}  // namespace

bool COrbIDSwizzlerMember::getDefaultValue(uint8_t type, void* out) const {
  return GiveReference(fDefault, type, out);
}

bool COrbIDSwizzlerMember::getValue(const void* data, uint8_t type, void* out) const {
  return GiveReference(field(data), type, out);
}

bool COrbIDSwizzlerMember::isDifferentValue(void* data, uint8_t type, const void* value) const {
  if (type == kOrbIDSwizzlerType)
    return !field(data).compareIDSwizzlers(*static_cast<const COrbIDSwizzler*>(value));
  COrbIDSwizzler converted;
  if (COrbType::Convert(type, value, kOrbIDSwizzlerType, &converted) == 0) return true;
  return !field(data).compareIDSwizzlers(converted);
}

bool COrbIDSwizzlerMember::isEqual(const void* data, const void* other) const {
  return field(data).compareIDSwizzlers(field(other));
}

// Each call allocates a new key and the member keeps no pointer to it.
COrbKey* COrbIDSwizzlerMember::getKey() const {
  auto* key = new COrbIDKey(0);
  key->setMatchAll(false);
  return key;
}

void COrbIDSwizzlerMember::resetValue(void* data, COrbParent*) {
  COrbIDSwizzler& ref = field(data);
  COrbParent* owner = ref.getOwner();
  ref.copyFields(fDefault);
  // The field belongs to its own object, so its owner is put back whatever copyFields took from
  // fDefault.
  ref.setOwner(owner);
}

bool COrbIDSwizzlerMember::setDifferentValue(void* data, uint8_t type, const void* value) {
  if (!isDifferentValue(data, type, value)) return false;
  return setValue(data, type, value);
}

bool COrbIDSwizzlerMember::setValue(void* data, uint8_t type, const void* value) {
  COrbIDSwizzler converted;
  const COrbIDSwizzler* source = static_cast<const COrbIDSwizzler*>(value);
  if (type != kOrbIDSwizzlerType) {
    if (COrbType::Convert(type, value, kOrbIDSwizzlerType, &converted) == 0) return false;
    source = &converted;
  }
  // The const is cast away because get() may load the target, which changes the reference the
  // caller passed in.
  auto* from = const_cast<COrbIDSwizzler*>(source);
  // A reference that cannot load its target still names it: keep the ID.
  if (COrbPersistBase* target = from->get())
    field(data).assignIDSwizzler(getRelativeClassID(), target);
  else
    field(data).assignIDSwizzlerByID(getRelativeClassID(), from->getTargetID());
  return true;
}

void COrbIDSwizzlerMember::readObject(void* data, COrbStream* stream, COrbPersistBase* owner) {
  // The ID is read before the offset is checked: returning earlier would leave it in the stream
  // for the next member to read as its own.
  const int32_t id = stream->readID(getTag());
  if (!validOffset()) return;
  COrbIDSwizzler& ref = field(data);
  // The record is the truth: a loaded object of another ID is dropped.
  if (ref.isLoaded() && ref.getObject()->getID() != id) ref.clear();
  // With object 7 loaded, a record that says 7 keeps it loaded, while one that says 9 has dropped
  // it above and leaves only the ID 9 for a later load.
  ref.setID(id);
  ref.setOwner(owner);
}

void COrbIDSwizzlerMember::writeObject(const void* data, COrbStream* stream) {
  if (!validOffset()) {
    stream->writeID(0, getTag());
    return;
  }
  COrbIDSwizzler& ref = field(data);
  // A loaded target's current ID wins over the one the field remembers, which may be older than
  // the ID the object has now.
  if (ref.isLoaded()) ref.setID(ref.getObject()->getID());
  stream->writeID(ref.getID(), getTag());
}

void COrbIDSwizzlerMember::add(void* data, COrbDatabase* database, COrbPersistBase* owner) {
  COrbComplexMember::add(data, database, owner);
  field(data).add(database, owner);
}

void COrbIDSwizzlerMember::remove(void* data, COrbPersistBase* owner, COrbDatabase* database) {
  field(data).remove(database);
  // A relative tag of kOrbSystemTag skips this step; otherwise the relatives are orphaned with
  // reset on, after the field itself has been removed.
  if (getRelativeTag() != kOrbSystemTag) orphanAll(data, owner, true);
}

bool COrbIDSwizzlerMember::adopt(void* data, COrbPersistBase* target, COrbPersistBase* owner) {
  COrbPersistGate gate(owner, kOrbWriteGate);
  field(data).assignIDSwizzler(getRelativeClassID(), target);
  // The target is told only when the owner is permanent and a reflection tag is set. The field
  // already points at the target by then, so the target's own adopt sees the link in place.
  if (owner->isPermanent() && getReflectionTag() != kOrbSystemTag && target != nullptr)
    target->adopt(getReflectionTag(), owner);
  owner->setDirty(2, nullptr);
  return true;
}

bool COrbIDSwizzlerMember::orphan(void* data, COrbPersistBase* owner, COrbPersistBase* other,
                                  bool reset) {
  COrbPersistGate gate(owner, kOrbWriteGate);
  // The reverse order of adopt: the other side is told while this field still refers to it, and
  // the field is emptied afterwards. Unlike adopt, this does not ask whether the owner is
  // permanent.
  if (getReflectionTag() != kOrbSystemTag && other != nullptr)
    other->orphan(getReflectionTag(), owner, reset);
  field(data).assignIDSwizzler(getRelativeClassID(), nullptr);
  owner->setDirty(2, nullptr);
  return true;
}

void COrbIDSwizzlerMember::fill(void* data, COrbParent*, const COrbPersistBase* source) {
  field(data).setFreeStanding(const_cast<COrbPersistBase*>(source));
}

void COrbIDSwizzlerMember::update(void* data, COrbParent*, const COrbPersistBase* source) {
  COrbIDSwizzler& ref = field(data);
  COrbParent* owner = ref.getOwner();
  // Taken before clear(), so that updating a field from the same object does not lose its ID.
  const int32_t id = field(source).getTargetID();
  ref.clear();
  ref.setID(id);
  ref.setOwner(owner);
}

bool COrbIDSwizzlerMember::revert(void* data) {
  // The owner stays: the reverted field must still load through it.
  COrbIDSwizzler& ref = field(data);
  COrbParent* owner = ref.getOwner();
  ref.clear();
  ref.setOwner(owner);
  return true;
}

// Assigns a target, or null to empty the reference, keeping both sides in step when the reference
// has an ID member. Such a reference must have its owner set, and that owner must be a
// COrbPersistBase, since the member's adopt and orphan use it unchecked.
void OrbAssignIDField(COrbIDSwizzler& ref, int32_t classID, COrbPersistBase* target) {
  COrbMember* member = ref.getMember();
  if (member == nullptr || member->getDataType() != kOrbIDSwizzlerDataType) {
    ref.assignIDSwizzler(classID, target);
    return;
  }
  auto* owner = static_cast<COrbPersistBase*>(ref.getOwner());
  if (target != nullptr) {
    // The owner is passed twice: first as the data from which the member's offset finds the field,
    // then as the object to gate and mark changed.
    member->adopt(owner, target, owner);
  } else {
    // Holds a use of its own, so the old target stays alive until orphan is done, even if the
    // field gave up the last other use. A target that cannot be loaded gives null, and orphan then
    // just empties the field.
    TOrbSwizzler<COrbPersistBase> current(ref.get());
    member->orphan(owner, owner, current, false);
  }
}
