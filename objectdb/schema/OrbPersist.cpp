#include "objectdb/schema/OrbPersist.h"

#include <cstdlib>
#include <cstring>

#include "objectdb/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/OrbFormat.h"
#include "objectdb/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecyclable.h"

bool g_ConvertingOrbCFX = false;

namespace {

constexpr uint16_t kCopyMask = 0xE1F0;
constexpr uint16_t kReadMask = 0xF9C0;

// Restores the busy bit of an object to what it was, on every exit path.
class BusyScope {
 public:
  explicit BusyScope(COrbPersistBase* object) : fObject(object), fWasBusy(object->setBusy(true)) {}
  ~BusyScope() { fObject->setBusy(fWasBusy); }

 private:
  COrbPersistBase* fObject;
  bool fWasBusy;
};

}  // namespace

COrbPersistBase::COrbPersistBase(const COrbPersistBase& other)
    : COrbParent(), fVersion(other.fVersion), fFlags(uint16_t(other.fFlags & kCopyMask)) {}

COrbDatabase* COrbPersistBase::getDatabase() const {
  return getParent() != nullptr ? getParent()->getDatabase() : nullptr;
}

bool COrbPersistBase::setBusy(bool busy) {
  const bool was = isBusy();
  fFlags = busy ? uint16_t(fFlags | kOrbBusyFlag) : uint16_t(fFlags & ~kOrbBusyFlag);
  return was;
}

void COrbPersistBase::setDirty(uint8_t level, COrbDatabase* database) {
  if (!isPermanent() && (level & 1) == 0) return;
  if (database == nullptr) database = getDatabase();
  if (database == nullptr || level == getDirtyLevel()) return;
  database->objectChanged(this, level);
}

void COrbPersistBase::addUse(COrbDatabase* database) {
  const int32_t uses = getUseCnt();
  incrementUseCnt();
  if (!isPermanent() && uses == 0 && database != nullptr)
    database->addObject(this, false, nullptr);
}

void COrbPersistBase::removeUse(COrbDatabase* database) {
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
  database->removeObject(this, true);
  COrbParent::setID(id);
  database->addObject(this, true, nullptr);
}

void COrbPersistBase::setTemporary(bool temporary) {
  if (temporary == isTemporary() || getDatabase() == nullptr) return;
  COrbPersistGate gate(this, kOrbWriteGate);
  fFlags = temporary ? uint16_t(fFlags | kOrbTemporaryFlag)
                     : uint16_t(fFlags & ~kOrbTemporaryFlag);
  setDirty(2, nullptr);
}

void COrbPersistBase::add(COrbDatabase* database) {
  const int32_t length = getFileLength(database->getOutputFormat());
  const uint32_t mark = database->getSpace(length);
  try {
    setDirty(1, database);
    fMark = mark;
    if (getID() == 0) COrbParent::setID(database->getUniqueID(1));
  } catch (int32_t) {
    database->freeSpace(mark, length);
    fMark = 0;
    throw;
  }
}

void COrbPersistBase::remove(COrbDatabase* database) {
  BusyScope busy(this);
  database->freeSpace(fMark, getFileLength(database->getOutputFormat()));
  setDirty(3, database);
  fMark = 0;
}

bool COrbPersistBase::commit(COrbContainerStream* stream, bool force, bool compact, bool) {
  if (isBusy()) return false;
  bool result = false;
  if (!isPermanent()) {
    setDirtyBits(0);
    return result;
  }
  if (getDirtyLevel() == 0 && !force) return result;
  if (compact) {
    COrbDatabase* database = stream->getDatabase();
    const int32_t length = getFileLength(database->getOutputFormat());
    database->flush(false);
    const uint32_t before = database->getSpaceBefore(length, fMark, false);
    if (before != 0) {
      COrbSwizzler hold(this);
      const uint32_t oldMark = fMark;
      {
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
    setDirtyBits(0);
  }
  return result;
}

bool COrbPersistBase::revert(COrbDatabase* database) {
  const uint8_t level = getDirtyLevel();
  setDirty(0, database);
  if (database == nullptr) database = getDatabase();
  if (level == 1) {
    fMark = 0;
    return false;
  }
  const bool heldElsewhere = isPermanent() && getUseCount() > 1;
  if (heldElsewhere && database != nullptr) {
    database->getContainerStream()->readObject(this, kOrbObjectTag);
  } else if (getDirtyLevel() != 0) {
    fFlags = uint16_t(fFlags & ~0x000F);
    if (database != nullptr) database->decrementDirtyCount();
  }
  return heldElsewhere;
}

void COrbPersistBase::readObject(COrbStream* stream, uint32_t) {
  if (!stream->isFilterStream())
    fFlags = uint16_t((stream->readUShort(kOrbFlagsTag) & kReadMask) | kOrbMadeFlag);
  fVersion = 1;
  const std::shared_ptr<COrbFormat>& format = stream->getReadFormat();
  if (format == nullptr || format->getVersions()) fVersion = stream->readULong(kOrbVersionTag);
}

void COrbPersistBase::writeObject(COrbStream* stream, uint32_t) {
  if (!stream->isFilterStream()) stream->writeUShort(fFlags, kOrbFlagsTag);
  const std::shared_ptr<COrbFormat>& format = stream->getWriteFormat();
  if (format == nullptr || format->getVersions()) stream->writeULong(fVersion, kOrbVersionTag);
}

int32_t COrbPersistBase::getFileLength(const COrbFormat* format) const {
  return 2 + (format == nullptr || format->getVersions() ? 4 : 0);
}

bool COrbPersistBase::IsLeaf(COrbContainerStream* stream, uint32_t mark) {
  COrbIOFocus focus(stream, mark, kOrbIORead);
  focus.enter();
  return (stream->readUShort(kOrbFlagsTag) & kOrbLeafFlag) != 0;
}

void* COrbPersistBase::operator new(std::size_t size) {
  const int32_t bytes = int32_t(size);
  if (!COrbRecyclable::CanAllocate(bytes)) COrbRecyclable::Recycle(bytes);
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    // One recycle at full pressure; if the heap still has nothing, fail instead of
    // retrying for ever.
    COrbRecyclable::Recycle(bytes);
    memory = OrbFailNil(std::malloc(size));
  }
  if (g_ConvertingOrbCFX) std::memset(memory, 0, size);
  COrbRecyclable::IncrementCacheUsed(bytes);
  return memory;
}

void COrbPersistBase::operator delete(void* pointer, std::size_t size) {
  if (pointer == nullptr) return;
  COrbRecyclable::DecrementCacheUsed(int32_t(size));
  std::free(pointer);
}

bool COrbPersistBase::purge(COrbSwizzler& ref, int32_t* amount) {
  if ((amount != nullptr && *amount == 0) || getUseCount() != 1 || getDirtyLevel() != 0 ||
      isBusy())
    return false;
  ref.clear();
  if (amount != nullptr) COrbRecyclable::GetStillNeeded(*amount);
  return true;
}

COrbPersistGate::COrbPersistGate(COrbPersistBase* object, OrbGateType type, int32_t wait)
    : fObject(object), fType(type) {
  if (fObject != nullptr) lock(wait);
}

COrbPersistGate::~COrbPersistGate() noexcept(false) {
  if (std::uncaught_exceptions() == 0) {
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
  if (fType != kOrbWriteGate || fObject == nullptr || fLocked) return;
  COrbDatabase* database = fObject->getDatabase();
  if (fObject->isPermanent() && fObject->getDirtyLevel() == 0 && !fObject->isTemporary() &&
      database != nullptr) {
    database->journalObject(fObject);
    fObject->setDirty(2, database);
  }
  fWasBusy = fObject->setBusy(true);
  fLocked = true;
}

void COrbPersistGate::unBusyObject() {
  if (fType != kOrbWriteGate || fObject == nullptr || !fLocked) return;
  fLocked = false;
  if (!fWasBusy) fObject->setBusy(false);
  fObject->setDirty(2, nullptr);
}

void COrbPersistGate::unlockObject() {
  unBusyObject();
  fObject = nullptr;
}

bool COrbPersistGate::test(COrbParent*, int32_t, const COrbSwizzler& ref) {
  if (!ref.isSet()) return false;
  fObject = static_cast<COrbPersistBase*>(ref.getObject());
  lock(-1);
  return true;
}

void COrbPersistGate::read(COrbSwizzler& ref, COrbPersistBase* object) {
  if (object != nullptr) lockObject(object);
  ref.assign(object);
}
