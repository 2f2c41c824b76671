/*
 * Gives stored objects their life cycle: an ID and a mark (the place of their record), a dirty
 * level, reading and writing, and access to members by tag. Most work is passed to the class's
 * record member from getMembers(), while the object itself handles flags, mark and dirty level. A
 * change goes through COrbPersistGate, which journals a clean stored object and raises its dirty
 * level before the members change; commit later writes the record and clears the level, and revert
 * undoes it. Errors travel as thrown int32_t values, so several steps restore their state and
 * rethrow. Allocation is counted against the object cache and may trigger recycling.
 */
#include "objectdb/schema/OrbPersist.h"

#include <cstdlib>
#include <cstring>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbObjectMemory.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "objectdb/schema/OrbPlainLayout.h"
#include "objectdb/schema/OrbDelegateMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/schema/OrbString.h"

// While set, operator new clears each block before the constructor runs.
bool g_ConvertingOrbCFX = false;

// Must stay ahead of gPersistMeta: statics of one source file are initialised in order, and the
// metaclass is given the address of this pointer.
COrbRecordMember* COrbPersistBase::FMembers = COrbPersistBase::CreateMetadata(nullptr, kOrbPersistClassID);

namespace {

COrbMetaSwizzler gPersistMeta(new COrbMetaClass(kOrbPersistClassID, 0, COrbPersist::kClassName,
                                                &COrbPersistBase::FMembers, nullptr, nullptr, false));

}  // namespace

namespace {

// Bits a copy takes from its source: 4 to 8 and 13 to 15. The low four, which hold the dirty
// state, stay behind, so a copy of a changed object does not start out dirty.
constexpr uint16_t kCopyMask = 0xE1F0;
constexpr uint16_t kReadMask = 0xF9C0;

// Restores the busy bit of an object to what it was, on every exit path.
class BusyScope {
 public:
  // setBusy returns the previous state, so nested scopes work: an inner one puts back true and the
  // object stays busy until the outermost ends.
  explicit BusyScope(COrbPersistBase* object) : fObject(object), fWasBusy(object->setBusy(true)) {}
  ~BusyScope() { fObject->setBusy(fWasBusy); }

 private:
  COrbPersistBase* fObject;
  bool fWasBusy;
};

}  // namespace

// The base is default-constructed rather than copied, so the copy does not share the ID of the
// original; only the version and the masked flags come over.
COrbPersistBase::COrbPersistBase(const COrbPersistBase& other)
    : COrbParent(), fVersion(other.fVersion), fFlags(uint16_t(other.fFlags & kCopyMask)) {}

COrbPersistBase::~COrbPersistBase() {
  // The table keeps plain pointers and no use of a leaf's object, so an entry left behind would
  // dangle.
  if (fTable != nullptr) fTable->leave(this);
}

COrbDatabase* COrbPersistBase::getDatabase() const {
  return getParent() != nullptr ? getParent()->getDatabase() : nullptr;
}

// The levels as used here: 0 clean, 1 added, 2 changed, 3 removed. An object that is not stored
// ignores the even ones; the odd ones pass, because add reports level 1 before it sets the mark.
void COrbPersistBase::setDirty(uint8_t level, COrbDatabase* database) {
  if (!isPermanent() && (level & 1) == 0) return;
  // Already at that level: nothing to list, and no walk up to the database.
  if (level == getDirtyLevel()) return;
  if (database == nullptr) database = getDatabase();
  if (database == nullptr) return;
  // Must come before the change is listed: an object held apart has to stand for its unchanged
  // record. Level 0 is no change, so it needs no leaf.
  if (fTable != nullptr && level != 0 && fTable->isHeldApart(this)) OrbReturnToLeaf(this);
  database->objectChanged(this, level);
}

void COrbPersistBase::addUse(COrbDatabase* database) {
  // Read before the increment, since the test below asks whether this is the first use. Only that
  // first use enters an object not yet stored into the database.
  const int32_t uses = getUseCnt();
  incrementUseCnt();
  if (!isPermanent() && uses == 0 && database != nullptr)
    database->addObject(this, false, nullptr);
}

void COrbPersistBase::removeUse(COrbDatabase* database) {
  // The count drops for every object, but only a stored one whose last use has gone is removed
  // from the database.
  if (decrementUseCnt() != 0 || !isPermanent()) return;
  if (database == nullptr) database = getDatabase();
  if (database != nullptr) database->removeObject(this, false);
}

void COrbPersistBase::removeObject(COrbDatabase* database) {
  if (!isPermanent()) return;
  if (database == nullptr) database = getDatabase();
  if (database != nullptr) database->removeObject(this, false);
}

void COrbPersistBase::setID(int32_t id) {
  // Without a record or a database there is no index entry to move, so the ID is simply replaced.
  if (!isPermanent()) {
    COrbParent::setID(id);
    return;
  }
  if (id == getID()) return;
  COrbDatabase* database = getDatabase();
  if (database == nullptr) {
    COrbParent::setID(id);
    return;
  }
  // Re-entering the object under its new ID keeps the ID index consistent; the
  // hold keeps it alive while it is out of the index.
  COrbSwizzler hold(this);
  // The order matters: the removal must still see the old ID, and the entry that follows must see
  // the new one.
  database->removeObject(this, true);
  COrbParent::setID(id);
  database->addObject(this, true, nullptr);
}

void COrbPersistBase::setTemporary(bool temporary) {
  if (temporary == isTemporary() || getDatabase() == nullptr) return;
  // The gate opens before the flag changes, so that a clean stored object is journalled with its
  // old flags.
  COrbPersistGate gate(this, kOrbWriteGate);
  fFlags = temporary ? uint16_t(fFlags | kOrbTemporaryFlag)
                     : uint16_t(fFlags & ~kOrbTemporaryFlag);
  setDirty(2, nullptr);
}

void COrbPersistBase::add(COrbDatabase* database) {
  // Space is reserved first, for the length in the output format; a failure in any later step
  // gives it back and clears the mark before rethrowing. An ID assigned on the way is kept. An
  // object that already has an ID keeps that one.
  const int32_t length = getFileLength(database->getOutputFormat());
  const uint32_t mark = database->getSpace(length);
  try {
    setDirty(1, database);
    fMark = mark;
    if (getID() == 0) COrbParent::setID(database->getUniqueID(1));
    getMembers()->add(this, database, this);
  } catch (int32_t) {
    database->freeSpace(mark, length);
    fMark = 0;
    throw;
  }
}

void COrbPersistBase::remove(COrbDatabase* database) {
  // Members go first, while the object still has its mark. The mark is cleared last because both
  // freeSpace and the listing of the change come before it.
  getMembers()->remove(this, this, database);
  BusyScope busy(this);
  database->freeSpace(fMark, getFileLength(database->getOutputFormat()));
  setDirty(3, database);
  fMark = 0;
}

// Commits the members first, then the object's own record. A busy object is skipped with false.
// The result is true when the members reported true or the record moved; writing a dirty record in
// place does not by itself make it true.
bool COrbPersistBase::commit(COrbContainerStream* stream, bool force, bool compact, bool third) {
  if (isBusy()) return false;
  bool result = getMembers()->commit(this, stream, force, compact, third);
  // An object without a record has nothing of its own to write; clearing its dirty bits completes
  // it.
  if (!isPermanent()) {
    setDirtyBits(0);
    return result;
  }
  if (getDirtyLevel() == 0 && !force) return result;
  if (compact) {
    COrbDatabase* database = stream->getDatabase();
    const int32_t length = getFileLength(database->getOutputFormat());
    database->flush(false);
    // Compacting looks for room ahead of the present mark; 0 means the record stays where it is.
    const uint32_t before = database->getSpaceBefore(length, fMark, false);
    if (before != 0) {
      COrbSwizzler hold(this);
      const uint32_t oldMark = fMark;
      {
        // The gate's scope closes before the write below, so its final setDirty cannot mark the
        // object dirty again after the bits are cleared.
        COrbPersistGate gate(this, kOrbWriteGate);
        fMark = before;
        setDirty(2, database);
      }
      database->freeSpace(oldMark, length);
      result = true;
    }
  }
  BusyScope busy(this);
  if (force || getDirtyLevel() != 0 || result) {
    stream->writeObject(this, kOrbObjectTag);
    // Cleared only after the write: if that throws, the object stays dirty and its change is not
    // forgotten.
    setDirtyBits(0);
  }
  return result;
}

bool COrbPersistBase::revert(COrbDatabase* database) {
  // Saved first, because setDirty(0) below may wipe the level that tells an added object from a
  // changed one.
  const uint8_t level = getDirtyLevel();
  if (!getMembers()->revert(this)) return false;
  setDirty(0, database);
  if (database == nullptr) database = getDatabase();
  // An object added in the reverted transaction has no earlier record to return to, so it just
  // loses its mark.
  if (level == 1) {
    fMark = 0;
    return false;
  }
  // A use count above one means somebody besides the caller still holds the object, so its
  // contents are read back in place instead of leaving it to be dropped.
  const bool heldElsewhere = isPermanent() && getUseCount() > 1;
  if (heldElsewhere && database != nullptr) {
    database->getContainerStream()->readObject(this, kOrbObjectTag);
  } else {
    // The transaction that lists the object keeps the dirty count.
    fFlags = uint16_t(fFlags & ~0x000F);
  }
  return heldElsewhere;
}

void COrbPersistBase::readObject(COrbStream* stream, uint32_t) {
  // Tries the quick way for container streams first; when that declines, the flags and members are
  // read one by one. A filter stream carries no flags, so the object keeps its own.
  if (stream->isContainerStream() && readPlain(static_cast<COrbContainerStream*>(stream))) return;
  if (!stream->isFilterStream())
    fFlags = FlagsAsRead(stream->readUShort(kOrbFlagsTag));
  getMembers()->readObject(this, stream, this);
}

bool COrbPersistBase::readPlain(COrbContainerStream* stream) {
  const COrbPlainLayout* layout = getMembers()->getPlainLayout(stream->getReadFormat().get());
  if (layout == nullptr) return false;
  // The 2 extra bytes are the big-endian flags ahead of the members, which is also why decoding
  // starts at bytes + 2.
  const unsigned char* bytes = stream->readInPlace(2 + layout->getLength());
  if (bytes == nullptr) return false;
  fFlags = FlagsAsRead(OrbGetBE16(bytes));
  layout->decode(bytes + 2, this);
  return true;
}

bool COrbPersistBase::writePlain(COrbContainerStream* stream) {
  // A record of a few numbers, the flags in front, goes to the stream in one write.
  constexpr uint32_t kBytes = 256;
  const COrbRecordMember* record = getMembers();
  const COrbPlainLayout* layout = record->getWordLayout(stream->getWriteFormat().get());
  // Keeps the stack buffer sufficient: a layout of 256 bytes just fits, making 258 with the flags,
  // while one of 257 is written member by member.
  if (layout == nullptr || layout->getLength() > kBytes) return false;
  unsigned char bytes[2 + kBytes];
  OrbPutBE16(bytes, fFlags);
  layout->encodeWords(record->valueAddress(this), bytes + 2);
  stream->writeString(bytes, int32_t(2 + layout->getLength()), kOrbFlagsTag);
  return true;
}

// Drops the state that belongs to an object in memory, such as the dirty bits. A stored 0x01F5,
// for example, becomes 0x01C0, and then the made flag is added.
uint16_t COrbPersistBase::FlagsAsRead(uint16_t stored) { return uint16_t((stored & kReadMask) | kOrbMadeFlag); }

void COrbPersistBase::writeObject(COrbStream* stream, uint32_t) {
  if (stream->isContainerStream() && writePlain(static_cast<COrbContainerStream*>(stream))) return;
  if (!stream->isFilterStream()) stream->writeUShort(fFlags, kOrbFlagsTag);
  getMembers()->writeObject(this, stream);
}

// The 2 bytes are the flags; they must be counted here because space is reserved and freed by this
// length.
int32_t COrbPersistBase::getFileLength(const COrbFormat* format) const {
  return 2 + getMembers()->getFileLength(this, format);
}

// Reads only the flags at the front of the record, without making an object. They come back as
// stored, not passed through FlagsAsRead.
uint16_t COrbPersistBase::ReadStoredFlags(COrbContainerStream* stream, uint32_t mark) {
  COrbIOFocus focus(stream, mark, kOrbIORead);
  focus.enter();
  return stream->readUShort(kOrbFlagsTag);
}

void* COrbPersistBase::operator new(std::size_t size) {
  const int32_t bytes = int32_t(size);
  // Makes room by the cache's count before asking for memory; a null block below means that the
  // heap itself has run out.
  if (!COrbRecyclable::CanAllocate(bytes)) COrbRecyclable::Recycle(bytes);
  void* memory = OrbTakeObjectMemory(size);
  if (memory == nullptr) {
    // One recycle at full pressure; if the heap still has nothing, fail instead of
    // retrying for ever.
    OrbReleaseObjectMemory();
    COrbRecyclable::Recycle(bytes);
    memory = OrbFailNil(OrbTakeObjectMemory(size));
  }
  if (g_ConvertingOrbCFX) std::memset(memory, 0, size);
  // Counted only once a block is in hand, so a failed allocation leaves the count unchanged.
  COrbRecyclable::IncrementCacheUsed(bytes);
  return memory;
}

// The size must be the one given to operator new: it lowers the cache count and also selects the
// free list the block joins.
void COrbPersistBase::operator delete(void* pointer, std::size_t size) {
  if (pointer == nullptr) return;
  COrbRecyclable::DecrementCacheUsed(int32_t(size));
  OrbGiveObjectMemory(pointer, size);
}

void COrbPersistBase::lastSharedUseGone() const {
  if (COrbParent* parent = getParent()) parent->childIdle();
}

bool COrbPersistBase::purge(COrbSwizzler& ref, int32_t* amount) {
  // Members are purged first and may already meet the need. The object itself goes only if an
  // amount is still wanted, ref is its sole use, and it is neither dirty nor busy; otherwise a
  // change or an object in use would be lost. A null amount sets no limit.
  if (!getMembers()->purge(this, amount)) return false;
  if ((amount != nullptr && *amount == 0) || getUseCount() != 1 || getDirtyLevel() != 0 ||
      isBusy())
    return false;
  // This may destroy the object, so nothing after it touches a field.
  ref.clear();
  if (amount != nullptr) COrbRecyclable::GetStillNeeded(*amount);
  return true;
}

int32_t COrbPersistBase::VersionOffset() { return OrbOffsetOf(COrbPersistBase, fVersion); }
int32_t COrbPersistBase::MarkOffset() { return OrbOffsetOf(COrbPersistBase, fMark); }

// Builds the chain identity, version, mark, use count, and joins it with the members in rest. Mark
// and use count are wrapped as transient members.
COrbRecordMember* COrbPersistBase::CreateMetadata(COrbRecordMember* rest, int32_t classID) {
  COrbMember* identity = new COrbObjectIDMember(IDOffset(), kOrbIdentityTag, "Identity");
  COrbMember* version = new COrbVersionMember(VersionOffset(), kOrbVersionTag, "Version");
  COrbMember* mark = new COrbTransientMember(
      new COrbMarkMember(MarkOffset(), OrbBaseTag(kOrbMarkType), "Database Mark"));
  COrbMember* uses = new COrbTransientMember(new COrbUseCountMember(kOrbUseCountTag, "Reference Count"));
  identity->setNext(version);
  version->setNext(mark);
  mark->setNext(uses);
  COrbRecordMember* record = COrbRecordMember::JoinMembers(identity, rest);
  record->setTag(uint32_t(classID));
  record->validate();
  COrbMember::RegisterClassMembers(record);
  COrbMetaClassTable* table = COrbMetaClassBase::GetGlobalMetaClassTable();
  // The class table or the class's entry may not exist yet during static initialisation; then
  // there is nothing to set here.
  if (COrbMetaClass* meta = table != nullptr ? table->getByID(classID) : nullptr) meta->setMembers(record);
  return record;
}

COrbMember* COrbPersistBase::getMemberInfoByTag(uint32_t tag, COrbPersistBase*& holder) const {
  COrbMember* member = getMembers()->getEmbeddedMemberByTag(tag);
  // An unknown tag gives a null member and a null holder, which the accessors below turn into
  // false or null. The const_cast lets the setters share this lookup.
  holder = member != nullptr ? const_cast<COrbPersistBase*>(this) : nullptr;
  return member;
}

bool COrbPersistBase::getValue(uint32_t tag, uint8_t type, void* out) const {
  COrbPersistBase* holder;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  return member != nullptr && member->getValue(holder, type, out);
}

bool COrbPersistBase::isDifferentValue(uint32_t tag, uint8_t type, const void* value) const {
  COrbPersistBase* holder;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  return member != nullptr && member->isDifferentValue(holder, type, value);
}

void* COrbPersistBase::getValuePtr(uint32_t tag, uint8_t type) {
  COrbPersistBase* holder;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  return member != nullptr ? member->getValuePtr(holder, type) : nullptr;
}

void* COrbPersistBase::getValueInfo(uint32_t tag, uint8_t& type) {
  COrbPersistBase* holder;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  if (member == nullptr) return nullptr;
  // Written only for a known tag; otherwise the caller's type stays as it was.
  type = member->getType();
  return member->getValuePtr(holder, type);
}

namespace {

// Runs a setter of an object's member under a write gate; a stored object whose tag
// keys an index of its class leaves that index for the change.
template <class Setter>
bool SetUnderGate(COrbPersistBase* object, uint32_t tag, Setter setter) {
  COrbPersistBase* holder;
  COrbMember* member = object->getMemberInfoByTag(tag, holder);
  if (member == nullptr) return false;
  COrbPersistGate gate(holder, kOrbWriteGate);
  COrbDatabase* database = object->getDatabase();
  // The plain case: no index depends on the value, so the setter runs directly under the gate.
  if (!object->isPermanent() || database == nullptr ||
      !database->isTagKey(object->getClassID(), tag))
    return setter(member, holder);
  // The hold and the member locks last while the object is out of its index.
  COrbSwizzler hold(object);
  object->lockAllMembers();
  try {
    // The index must be left while the member still has the old value, since that is the key it is
    // entered under; it is entered again under the new one.
    database->unindexObject(object, tag);
    const bool result = setter(member, holder);
    database->indexObject(object, tag);
    object->unlockAllMembers();
    return result;
  } catch (int32_t) {
    object->unlockAllMembers();
    throw;
  }
}

}  // namespace

bool COrbPersistBase::setValue(uint32_t tag, uint8_t type, const void* value) {
  return SetUnderGate(this, tag, [&](COrbMember* member, COrbPersistBase* holder) {
    return member->setValue(holder, type, value);
  });
}

bool COrbPersistBase::setDifferentValue(uint32_t tag, uint8_t type, const void* value) {
  return SetUnderGate(this, tag, [&](COrbMember* member, COrbPersistBase* holder) {
    return member->setDifferentValue(holder, type, value);
  });
}

uint16_t COrbPersistBase::getTagDataType(uint32_t tag) const {
  return getMembers()->getEmbeddedTagDataType(tag);
}

uint8_t COrbPersistBase::getTagType(uint32_t tag) const {
  return getMembers()->getEmbeddedTagType(tag);
}

uint32_t COrbPersistBase::getTag(uint32_t& index) const { return getMembers()->getEmbeddedTag(index); }

bool COrbPersistBase::getTagName(uint32_t tag, COrbString& name) const {
  return getMembers()->getEmbeddedTagName(tag, name);
}

COrbMember* COrbPersistBase::getMemberByName(const char* name) const {
  return getMembers()->getEmbeddedMemberByName(name);
}

COrbMember* COrbPersistBase::getMemberByOffset(int32_t offset) const {
  return getMembers()->getMemberByOffset(offset);
}

bool COrbPersistBase::adopt(uint32_t tag, COrbPersistBase* other) {
  COrbPersistBase* holder;
  COrbMember* member = getMemberInfoByTag(tag, holder);
  if (member == nullptr || getDatabase() == nullptr) return false;
  COrbPersistGate gate(holder, kOrbWriteGate);
  return member->adopt(holder, other, this);
}

bool COrbPersistBase::orphan(uint32_t tag, COrbPersistBase* other, bool reset) {
  // Preset because the system tag takes the branch that starts at the first embedded member and
  // never sets the holder.
  COrbPersistBase* holder = this;
  COrbMember* member = tag == kOrbSystemTag ? getMembers()->getEmbeddedMembers()
                                            : getMemberInfoByTag(tag, holder);
  if (member == nullptr || getDatabase() == nullptr) return false;
  COrbPersistGate gate(holder, kOrbWriteGate);
  return member->orphan(holder, this, other, reset);
}

bool COrbPersistBase::orphanAll() {
  // An object that is not stored counts as done, while a stored one that cannot reach its database
  // is a failure.
  if (!isPermanent()) return true;
  if (getDatabase() == nullptr) return false;
  COrbPersistGate gate(this, kOrbWriteGate);
  return getMembers()->orphanAll(this, this, false);
}

void COrbPersistBase::lockAllMembers() { getMembers()->lock(this); }

void COrbPersistBase::unlockAllMembers() { getMembers()->unlock(this); }

void COrbPersistBase::update(const COrbPersistBase* source) {
  COrbPersistGate gate(this, kOrbWriteGate);
  COrbRecordMember* record = getMembers();
  if (!isPermanent()) {
    // The two masks are complements, so each bit comes from exactly one side; the target keeps its
    // own dirty bits.
    fFlags = uint16_t((source->fFlags & 0xE1F0) | (fFlags & 0x1E0F));
    record->update(this, this, source);
    return;
  }
  // A stored target also keeps its own bits 4 and 5. With source flags 0x0030 and target flags
  // 0x0002 the result is 0x0002, where an object not stored would get 0x0032.
  fFlags = uint16_t((source->fFlags & 0xE1C0) | (fFlags & 0x1E3F));
  COrbDatabase* database = getDatabase();
  for (COrbMember* member = record->getEmbeddedMembers(); member != nullptr;
       member = member->getNext()) {
    const uint32_t tag = member->getTag();
    // Only a key member whose value really differs pays for leaving and re-entering its index; the
    // others are copied directly.
    if (database == nullptr || !database->isTagKey(getClassID(), tag) ||
        member->isEqual(this, source)) {
      member->update(this, this, source);
      continue;
    }
    COrbSwizzler hold(this);
    lockAllMembers();
    try {
      database->unindexObject(this, tag);
      member->update(this, this, source);
      database->indexObject(this, tag);
    } catch (int32_t) {
      unlockAllMembers();
      throw;
    }
    unlockAllMembers();
  }
}

COrbPersistGate::COrbPersistGate(COrbPersistBase* object, OrbGateType type, int32_t wait)
    : fObject(object), fType(type) {
  if (fObject != nullptr) lock(wait);
}

// May throw, since recording the change can fail. While another exception is unwinding, a second
// one leaving a destructor would end the program, so an int32_t is swallowed then.
COrbPersistGate::~COrbPersistGate() noexcept(false) {
  if (fType != kOrbWriteGate || fObject == nullptr || !fLocked) return;
  // Recording the change cannot fail when there is none to record (see setDirty);
  // asking whether an error is passing would cost more than the rest.
  if (!fObject->isPermanent() || fObject->getDirtyLevel() == 2 || std::uncaught_exceptions() == 0) {
    unBusyObject();
    return;
  }
  try {
    unBusyObject();
  } catch (int32_t) {
  }
}

void COrbPersistGate::lockObject(COrbPersistBase* object) {
  fObject = object;
  lock(-1);
}

void COrbPersistGate::lock(int32_t) {
  // Gates of other types do nothing, and a second lock of a held gate is ignored, so fWasBusy is
  // not overwritten.
  if (fType != kOrbWriteGate || fObject == nullptr || fLocked) return;
  // Temporary records too: see objectChanged. Only a clean stored object needs its
  // database (a walk up its owners).
  if (fObject->isPermanent() && fObject->getDirtyLevel() == 0) {
    if (COrbDatabase* database = fObject->getDatabase()) {
      // Journalled before it is marked dirty and before the caller changes anything, while the
      // object still matches its record.
      database->journalObject(fObject);
      fObject->setDirty(2, database);
    }
  }
  fWasBusy = fObject->setBusy(true);
  fLocked = true;
}

void COrbPersistGate::unBusyObject() {
  if (fType != kOrbWriteGate || fObject == nullptr || !fLocked) return;
  // Cleared first: if setDirty below throws, the destructor finds the gate unlocked and does not
  // try again.
  fLocked = false;
  // An object already busy when the gate locked stays busy for the outer holder.
  if (!fWasBusy) fObject->setBusy(false);
  fObject->setDirty(2, nullptr);
}

void COrbPersistGate::unlockObject() {
  unBusyObject();
  fObject = nullptr;
}

bool COrbPersistGate::test(COrbParent*, int32_t, const COrbSwizzler& ref) {
  // An unset reference gives false and leaves the gate as it was.
  if (!ref.isSet()) return false;
  fObject = static_cast<COrbPersistBase*>(ref.getObject());
  lock(-1);
  return true;
}

void COrbPersistGate::read(COrbSwizzler& ref, COrbPersistBase* object) {
  // The object is locked before ref takes it; a null object only empties ref.
  if (object != nullptr) lockObject(object);
  ref.assign(object);
}
