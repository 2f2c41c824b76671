#include "objectdb/index/OrbIDIndex.h"

#include <cstring>
#include <utility>

#include "objectdb/OrbFirstNotBelow.h"
#include "objectdb/OrbFlagScope.h"
#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbCacheList.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/index/OrbStoredIDLeaf.h"
#include "objectdb/index/OrbTypeKey.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbObjectTable.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {
constexpr uint32_t kMarkTag = 0xF2C00000;
constexpr uint32_t kCurrentFormat = 0x600;
constexpr uint32_t kClassIDTag = 0x5AC20000;
constexpr uint32_t kWholeObjectTag = OrbFourCC("all ");
constexpr uint16_t kImportBits = 0x1800;
constexpr uint16_t kImported = 0x1000;
constexpr uint8_t kReplaceMode = 2;

// The database's table learns of a stored object a leaf holds in memory, or
// forgets one the leaf lets go.
void EnterLoaded(COrbDatabase* database, COrbPersistBase* object) {
  if (database == nullptr) return;
  if (COrbObjectTable* table = database->getObjectTable()) table->enter(object);
}

void LeaveLoaded(COrbPersistBase* object) {
  if (object == nullptr) return;
  if (COrbObjectTable* table = object->getObjectTable()) table->leave(object);
}

}  // namespace

COrbIDIndex::~COrbIDIndex() {
  for (EOrbIDIndexEntry& entry : fEntries) {
    LeaveLoaded(entry.pointer);
    if (entry.pointer && entry.pointer->getParent() == this) entry.pointer->setParent(nullptr);
    entry.pointer.clear();
  }
}

namespace {

bool gChecking = false;  // a check's own search runs without the table
// A search that returns an object held apart to its leaf: the table and the
// directory do not answer it, and the leaf adopts the object it finds held apart.
bool gReturning = false;

COrbPersistBase* LoadedObject(COrbDatabase* database, int32_t classID, bool deep, int32_t id);

// The table's answer against a full search of the object's own class.
void CheckAnswer(COrbDatabase* database, COrbPersistBase* object, int32_t id) {
  TOrbSwizzler<COrbPersistBase> hold(object);
  OrbFlagScope checking(gChecking, true);
  COrbSwizzler found;
  TOrbSwizzler<COrbKey> key(new COrbIDKey(id));
  database->findObject(found, object->getClassID(), false, key, 0);
  OrbCountLookupCheck(found.getObject() == object);
}

}  // namespace

COrbPersistBase* OrbLoadedObject(COrbDatabase* database, int32_t classID, bool deep, int32_t id) {
  if (!g_OrbLookupCheck) return LoadedObject(database, classID, deep, id);
  if (gChecking) return nullptr;
  COrbPersistBase* object = LoadedObject(database, classID, deep, id);
  if (object != nullptr) CheckAnswer(database, object, id);
  return object;
}

namespace {

bool ClassFits(int32_t objectClassID, int32_t classID, bool deep) {
  if (objectClassID == classID) return true;
  if (!deep) return false;
  const COrbMetaClass* meta = COrbMetaClassBase::FindByID(objectClassID);
  return meta != nullptr && meta->isA(classID);
}

}  // namespace

namespace {

// An entry of an ID-index leaf's image: what its record holds.
struct StoredIDEntry {
  int32_t ID;
  uint32_t mark;
};

// The object of class recorded with the ID, made from its record at mark and held
// apart from its leaf by the table.
bool MakeHeldApart(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t recorded, int32_t id,
                   uint32_t mark) {
  COrbObjectTable* table = database->getObjectTable();
  COrbContainerStream* stream = database->getContainerStream();
  stream->prefetchRecord(mark);
  COrbSwizzler made;
  COrbPersistBase::GetByClassID(made, recorded, database);
  if (!made) return false;
  auto* object = static_cast<COrbPersistBase*>(made.getObject());
  object->setID(id);
  object->setMark(mark);
  // Held before it is read: its members reach the database through the holder, and
  // a read that fails leaves nothing held.
  table->holdApart(object);
  try {
    stream->readObject(object, kOrbObjectTag);
  } catch (int32_t) {
    table->cutLoose(object);
    throw;
  }
  object->setDirtyBits(0);
  result.assign(object);
  if (g_OrbLookupCheck) CheckAnswer(database, object, id);
  return true;
}

// A lookup that found the ID in a leaf's image or record while the table holds an
// object under it: one held apart earlier is the answer; any other the leaf decides.
bool HeldApartEarlier(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t id) {
  // The leaf's objects are of the class being read, as its own loads make them.
  COrbPersistBase* loaded = LoadedObject(database, COrbMetaClassBase::FObjClassID, false, id);
  if (loaded == nullptr) return false;
  result.assign(loaded);
  return true;
}

// Tells the record directory (and the lookup check's record) where each of a
// leaf's count entries holds its record, as the leaf's objects of the class.
template <class IDAt, class MarkAt>
void LearnPositions(COrbDatabase* database, int32_t classID, int32_t count, IDAt idAt, MarkAt markAt) {
  COrbRecordDirectory* directory = database != nullptr ? database->getRecordDirectory() : nullptr;
  if (directory == nullptr) return;
  // An off directory learns nothing until it is dropped: among many objects it is
  // off, and a leaf is read for nearly every lookup.
  if (directory->isOn())
    for (int32_t i = 0; i < count; ++i) directory->record(idAt(i), markAt(i), classID);
  if (g_OrbLookupCheck)
    for (int32_t i = 0; i < count; ++i) OrbRecordPositionNow(database, idAt(i), markAt(i), classID);
}

int64_t gStoredLeafLookups = 0;

}  // namespace

bool OrbDirectoryObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, int32_t classID, bool deep,
                        int32_t id) {
  result.clear();
  if (gChecking || gReturning || g_ConvertingOrbCFX || database == nullptr) return false;
  COrbRecordDirectory* directory = database->getRecordDirectory();
  uint32_t mark = 0;
  int32_t recorded = 0;
  if (directory == nullptr || database->getObjectTable() == nullptr || database->getContainerStream() == nullptr ||
      !directory->find(id, mark, recorded) || !ClassFits(recorded, classID, deep))
    return false;
  return MakeHeldApart(result, database, recorded, id, mark);
}

bool OrbImageObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, const COrbNodeImage& image,
                    int32_t id) {
  result.clear();
  // While changes are pending the leaves hold what is found, as for the directory.
  if (gChecking || gReturning || g_ConvertingOrbCFX || database == nullptr || database->getDirtyCount() != 0 ||
      image.classID != kOrbIDIndexClassID || image.entrySize != sizeof(StoredIDEntry))
    return false;
  COrbObjectTable* table = database->getObjectTable();
  if (table == nullptr || database->getContainerStream() == nullptr) return false;
  auto entryAt = [&](int32_t i) {
    StoredIDEntry entry{};
    std::memcpy(&entry, image.entries() + size_t(i) * sizeof entry, sizeof entry);
    return entry;
  };
  int32_t low = 0;
  for (int32_t high = image.count; low < high;) {
    const int32_t middle = low + (high - low) / 2;
    if (entryAt(middle).ID < id) low = middle + 1;
    else high = middle;
  }
  if (low == image.count) return false;
  const StoredIDEntry entry = entryAt(low);
  if (entry.ID != id || entry.mark == 0) return false;
  if (table->find(id) != nullptr) return HeldApartEarlier(result, database, id);
  COrbNodeImage::CountLookupInPlace();
  return MakeHeldApart(result, database, COrbMetaClassBase::FObjClassID, id, entry.mark);
}

bool OrbStoredLeafObject(TOrbSwizzler<COrbPersistBase>& result, COrbDatabase* database, uint32_t leafMark,
                         int32_t id) {
  result.clear();
  // The same conditions as an image's answer: the record holds what the leaf would.
  if (gChecking || gReturning || g_ConvertingOrbCFX || database == nullptr || database->getDirtyCount() != 0)
    return false;
  COrbObjectTable* table = database->getObjectTable();
  COrbContainerStream* stream = database->getContainerStream();
  if (table == nullptr || stream == nullptr) return false;
  COrbStoredIDLeaf leaf;
  if (!leaf.read(stream, leafMark)) return false;
  const int32_t at = leaf.firstNotBelow(id);
  if (at == leaf.getCount() || leaf.idAt(at) != id || leaf.markAt(at) == 0) return false;
  const uint32_t mark = leaf.markAt(at);
  // Learned as a read of the leaf would, before anything else moves the cache.
  const int32_t classID = COrbMetaClassBase::FObjClassID;
  LearnPositions(database, classID, leaf.getCount(), [&](int32_t i) { return leaf.idAt(i); },
                 [&](int32_t i) { return leaf.markAt(i); });
  if (table->find(id) != nullptr) return HeldApartEarlier(result, database, id);
  ++gStoredLeafLookups;
  return MakeHeldApart(result, database, classID, id, mark);
}

int64_t OrbStoredLeafLookups() { return gStoredLeafLookups; }

void OrbReturnToLeaf(COrbPersistBase* object) {
  COrbDatabase* database = object->getDatabase();
  COrbObjectTable* table = database != nullptr ? database->getObjectTable() : nullptr;
  if (table == nullptr || !table->isHeldApart(object)) return;
  TOrbSwizzler<COrbPersistBase> hold(object);
  {
    OrbFlagScope returning(gReturning, true);
    COrbSwizzler found;
    TOrbSwizzler<COrbKey> key(new COrbIDKey(object->getID()));
    database->findObject(found, object->getClassID(), false, key, 0);
  }
  // A change that no leaf would see would never be written.
  if (table->isHeldApart(object)) {
    table->cutLoose(object);
    OrbFailure(kOrbErrNotFound, "no ID-index entry holds an object held apart");
  }
}

namespace {

COrbPersistBase* LoadedObject(COrbDatabase* database, int32_t classID, bool deep, int32_t id) {
  COrbObjectTable* table = database->getObjectTable();
  COrbPersistBase* object = table != nullptr ? table->find(id) : nullptr;
  if (object == nullptr) return nullptr;
  if (table->isHeldApart(object)) {
    if (gReturning || !ClassFits(object->getClassID(), classID, deep)) return nullptr;
    object->markUsed();
    return object;
  }
  // Still in a stored entry of a leaf whose tree hangs from this database.
  COrbParent* parent = object->getParent();
  if (parent == nullptr || !parent->isPersistObject()) return nullptr;
  auto* leaf = static_cast<COrbPersistBase*>(parent);
  if (leaf->getClassID() != kOrbIDIndexClassID || leaf->getID() == -1) return nullptr;
  auto* idLeaf = static_cast<COrbIDIndex*>(leaf);
  const int32_t at = idLeaf->findLoaded(object);
  if (at < 0 || idLeaf->entryAt(at).mark == 0 || idLeaf->getDatabase() != database) return nullptr;
  if (object->getClassID() != classID) {
    if (!deep) return nullptr;
    const COrbMetaClass* meta = COrbMetaClassBase::FindByID(object->getClassID());
    if (meta == nullptr || !meta->isA(classID)) return nullptr;
  }
  object->markUsed();
  return object;
}

// Whether only its entry holds the object, and it is clean and idle.
bool IsIdle(const COrbPersistBase* object) {
  return object->getUseCount() == 1 && object->getDirtyLevel() == 0 && !object->isBusy();
}

// When the object is idle and not used since the hand last passed, drops it with
// its leaf's others alike; true when anything went.
bool DropIfIdle(COrbPersistBase* object, int32_t& amount) {
  if (!IsIdle(object) || object->takeRecentUse()) return false;
  COrbParent* parent = object->getParent();
  if (parent == nullptr || !parent->isPersistObject()) return false;
  auto* leaf = static_cast<COrbPersistBase*>(parent);
  if (leaf->getClassID() != kOrbIDIndexClassID || leaf->getID() == -1) return false;
  return static_cast<COrbIDIndex*>(leaf)->dropIdleObjects(object, amount);
}

// An object held apart goes as one its leaf lets go.
bool DropHeldApart(COrbObjectTable& table, COrbPersistBase* object, int32_t& amount) {
  if (!IsIdle(object) || object->takeRecentUse()) return false;
  table.cutLoose(object);
  COrbRecyclable::GetStillNeeded(amount);
  return true;
}

}  // namespace

bool OrbDropIdleObjects(COrbObjectTable& table, int32_t& amount) {
  std::size_t& hand = table.clockHand();
  bool metIdle = false;
  const std::size_t turn = table.getSlotCount();
  std::size_t steps = 2 * turn;
  for (; amount > 0 && steps > 0 && table.getCount() > 0; --steps) {
    // A turn that met no idle object dropped nothing: the second would meet the same.
    if (!metIdle && steps == turn) break;
    const std::size_t slots = table.getSlotCount();
    if (hand >= slots) hand = 0;
    // The slot count is a power of two: a mask wraps the hand's look-ahead.
    const std::size_t wrap = slots - 1;
    const auto lookAhead = [&table, wrap](std::size_t at) {
      // The hand reads each object's use count: a miss per object unless asked ahead.
      constexpr std::size_t kAhead = 8;
      if (const COrbPersistBase* ahead = table.atSlot((at + kAhead) & wrap)) __builtin_prefetch(ahead);
      // An idle object a few slots on (brought near above) will have its leaf searched.
      constexpr std::size_t kNear = 4;
      if (const COrbPersistBase* near = table.atSlot((at + kNear) & wrap); near != nullptr && IsIdle(near))
        OrbPrefetchLeaf(near->getParent());
    };
    // Most slots are empty and passing one changes nothing but the hand: a run of
    // them goes here, each still a step, up to the last step this loop may take.
    const std::size_t lastStep = metIdle ? 1 : turn + 1;
    for (; steps > lastStep && table.atSlot(hand) == nullptr; --steps) {
      lookAhead(hand);
      hand = (hand + 1) & wrap;
    }
    COrbPersistBase* object = table.atSlot(hand);
    lookAhead(hand);
    metIdle = metIdle || (object != nullptr && IsIdle(object));
    // A drop empties the slot, and a later object of its run may move into it.
    if (object == nullptr || !(table.isHeldApart(object) ? DropHeldApart(table, object, amount) : DropIfIdle(object, amount)))
      hand = hand + 1 < slots ? hand + 1 : 0;
  }
  return metIdle || (steps > 0 && amount <= 0);
}

bool COrbIDIndex::dropIdleObjects(const COrbPersistBase* found, int32_t& amount) {
  if (COrbCacheList::BusyOnTheWayUp(this)) return false;
  const int32_t at = findLoaded(found);
  if (at < 0) return false;
  // Neighbours without objects: the leaf's objects were looked up one by one, and
  // only the one found goes.
  const bool dense = (at > 0 && fEntries[at - 1].pointer.isSet()) ||
                     (at + 1 < getCount() && fEntries[at + 1].pointer.isSet());
  const int32_t from = dense ? 0 : at;
  const int32_t to = dense ? getCount() : at + 1;
  // Each object's use count is a wait for memory; asked for together they overlap.
  for (int32_t i = from; i < to; ++i)
    if (const COrbPersistBase* object = fEntries[i].pointer.getObject()) __builtin_prefetch(object);
  bool dropped = false;
  for (int32_t i = from; i < to && amount > 0; ++i) {
    EOrbIDIndexEntry& entry = fEntries[i];
    const COrbPersistBase* object = entry.pointer.getObject();
    if (object == nullptr || entry.mark == 0 || (object != found && object->wasRecentlyUsed()) || !IsIdle(object))
      continue;
    if (purgeEntry(entry, &amount)) dropped = true;
  }
  return dropped;
}

void OrbPrefetchLoadedObject(COrbDatabase* database, int32_t id, int stage) {
  const COrbObjectTable* table = database != nullptr ? database->getObjectTable() : nullptr;
  if (table == nullptr) return;
  if (stage == 0) {
    table->prefetchHome(id);
    return;
  }
  const COrbPersistBase* object = table->atHome(id);
  if (object == nullptr) return;
  if (stage == 1) {
    __builtin_prefetch(object);
    return;
  }
  OrbPrefetchLeaf(object->getParent());
}

void OrbPrefetchLeaf(const void* node) {
  // The leaf's header and entries: where its search reads.
  const auto* leaf = static_cast<const char*>(node);
  if (leaf == nullptr) return;
  constexpr size_t kLine = 64;
  for (size_t at = 0; at < sizeof(COrbIDIndex); at += kLine) __builtin_prefetch(leaf + at);
}

namespace {

bool IsForeign(const COrbPersistBase* object, const COrbDatabase* database) {
  const COrbDatabase* home = object->getMark() != 0 ? object->getDatabase() : nullptr;
  return home != nullptr && database != nullptr && home != database;
}

}  // namespace

void COrbIDIndex::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbIDIndexClassID) return;
  ref.assign(new COrbIDIndex());
}

void COrbIDIndex::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node;
  New(node);
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

bool COrbIDIndex::getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* out) {
  if (fEntries[index].getValue(tag, dataType, out) != 0) return true;
  return COrbNode::getEntryValue(index, tag, dataType, out);
}

bool COrbIDIndex::copyKey(int32_t index, COrbKeyCopy& copy) const {
  copy.ID = fEntries[index].ID;
  copy.answer = &AnswerFromCopy;
  return true;
}

bool COrbIDIndex::AnswerFromCopy(const COrbKeyCopy& copy, uint32_t tag, uint16_t dataType, void* out) {
  EOrbEntryIndirect entry;
  entry.ID = copy.ID;
  return entry.getValue(tag, dataType, out) != 0;
}

std::unique_ptr<COrbNodeImage> COrbIDIndex::takeImage() const {
  // A leaf that still holds objects is not what a read would make.
  for (int32_t i = 0; i < getCount(); ++i)
    if (fEntries[i].pointer.isSet()) return nullptr;
  std::unique_ptr<COrbNodeImage> image = COrbNodeImage::Make(kOrbIDIndexClassID, getCount(), sizeof(StoredIDEntry));
  if (!image) return image;
  image->flags = getFlags();
  image->version = getVersion();
  image->copyKey = &CopyFromImage;
  for (int32_t i = 0; i < image->count; ++i) {
    const StoredIDEntry stored{fEntries[i].ID, fEntries[i].mark};
    std::memcpy(image->entries() + size_t(i) * sizeof stored, &stored, sizeof stored);
  }
  return image;
}

void COrbIDIndex::CopyFromImage(const COrbNodeImage& image, int32_t index, COrbKeyCopy& copy) {
  StoredIDEntry stored;
  std::memcpy(&stored, image.entries() + size_t(index) * sizeof stored, sizeof stored);
  copy.ID = stored.ID;
  copy.answer = &AnswerFromCopy;
}

void COrbIDIndex::loadImage(const COrbNodeImage& image) {
  checkStoredCount(image.count);
  setFlags(FlagsAsRead(image.flags));
  setVersion(image.version);
  for (int32_t i = 0; i < image.count; ++i) {
    StoredIDEntry stored;
    std::memcpy(&stored, image.entries() + size_t(i) * sizeof stored, sizeof stored);
    fEntries[i].pointer.clear();
    fEntries[i].ID = stored.ID;
    fEntries[i].mark = stored.mark;
  }
  setCountField(image.count);
}

void COrbIDIndex::getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  // The recycler that making the object may run drops a leaf only its parent holds.
  TOrbSwizzler<COrbIDIndex> hold(this);
  getHeldObject(result, index);
}

void COrbIDIndex::getHeldObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) {
  result.clear();
  if (index < 0 || index >= getCount()) return;
  loadObject(result, index, false);
}

void COrbIDIndex::loadObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index, bool converting) {
  EOrbIDIndexEntry& entry = fEntries[index];
  if (entry.pointer) {
    entry.pointer->markUsed();
  } else if (entry.mark != 0) {
    COrbDatabase* database = getDatabase();
    if (database == nullptr) OrbFailure(kOrbErrNotFound, "stored object outside a database");
    COrbObjectTable* table = database->getObjectTable();
    if (takeHeldApart(result, index, table)) return;
    // Making the object (and the recycling that may come with it) overlaps the wait
    // for the record.
    database->getContainerStream()->prefetchRecord(entry.mark);
    COrbSwizzler made;
    {
      OrbFlagScope convertingScope(g_ConvertingOrbCFX, converting);
      COrbPersistBase::GetByClassID(made, COrbMetaClassBase::FObjClassID, database);
    }
    if (!made) OrbFailure(kOrbErrNotFound, "no class for the indexed objects");
    auto* object = static_cast<COrbPersistBase*>(made.getObject());
    // The ID first: a stored object that changes its ID is re-entered in its class.
    object->setID(entry.ID);
    object->setMark(entry.mark);
    object->setParent(this);
    database->getContainerStream()->readObject(object, kOrbObjectTag);
    object->setDirtyBits(0);
    static_cast<COrbSwizzler&>(entry.pointer) = std::move(made);
    if (table != nullptr) table->enter(object);
  } else if (COrbDatabaseBase::FTarget != nullptr &&
             COrbDatabaseBase::FTarget != getDatabase()) {
    // An entry copied from another database reaches its object there, in its own
    // leaf: an object held apart there would leave that table when this entry lets
    // it go, and the table's use with it.
    COrbSwizzler found;
    TOrbSwizzler<COrbKey> key(new COrbIDKey(entry.ID));
    OrbFlagScope returning(gReturning, true);
    COrbDatabaseBase::FTarget->findObject(found, COrbMetaClassBase::FObjClassID, true, key, -1);
    if (!found.isSet()) OrbFailure(kOrbErrNotFound, "object missing in the target database");
    entry.pointer.assign(static_cast<COrbPersistBase*>(found.getObject()));
  }
  result = entry.pointer;
}

bool COrbIDIndex::takeHeldApart(TOrbSwizzler<COrbPersistBase>& result, int32_t index, COrbObjectTable* table) {
  // A walk loads every entry: most often nothing is held apart and the probe is saved.
  if (table == nullptr || table->getApartCount() == 0) return false;
  EOrbIDIndexEntry& entry = fEntries[index];
  COrbPersistBase* object = table->find(entry.ID);
  if (object == nullptr || !table->isHeldApart(object)) return false;
  const bool exact = object->getMark() == entry.mark;
  if (gChecking) {
    // The directory's answer against the entry the descent reached; the object stays
    // apart, as it was before the check.
    OrbCountLookupCheck(exact);
    if (!exact) return false;
    result.assign(object);
    return true;
  }
  if (!exact) {
    table->cutLoose(object);
    return false;
  }
  entry.pointer.assign(object);
  table->handOver(object, this);
  object->markUsed();
  result = entry.pointer;
  return true;
}

void COrbIDIndex::learnPositions(int32_t classID) {
  LearnPositions(getDatabase(), classID, getCount(), [&](int32_t i) { return fEntries[i].ID; },
                 [&](int32_t i) { return fEntries[i].mark; });
}

bool COrbIDIndex::isEntryLoaded(int32_t index) const {
  if (fEntries[index].pointer.isSet()) return true;
  if (fEntries[index].mark == 0) return false;
  COrbDatabase* database = getDatabase();
  const COrbObjectTable* table = database != nullptr ? database->getObjectTable() : nullptr;
  const COrbPersistBase* object = table != nullptr ? table->find(fEntries[index].ID) : nullptr;
  return object != nullptr && table->isHeldApart(object) && object->getMark() == fEntries[index].mark;
}

void COrbIDIndex::add(COrbDatabase* database) {
  COrbNode::add(database);
  for (int32_t i = 0; i < getCount(); ++i) {
    EOrbIDIndexEntry& entry = fEntries[i];
    if (!entry.pointer || entry.mark != 0 || IsForeign(entry.pointer, database)) continue;
    entry.pointer->setParent(this);
    entry.pointer->add(database);
    entry.mark = entry.pointer->getMark();
    OrbRecordPosition(database, entry.ID, entry.mark, entry.pointer->getClassID());
    EnterLoaded(database, entry.pointer);
  }
}

void COrbIDIndex::remove(COrbDatabase* database) {
  for (int32_t i = 0; i < getCount(); ++i) {
    if (fEntries[i].mark == 0) continue;
    TOrbSwizzler<COrbPersistBase> object;
    loadObject(object, i, false);
    {
      COrbPersistGate gate(object, kOrbWriteGate);
      object->remove(database);
    }
    LeaveLoaded(object);
    OrbRecordRemoval(database, fEntries[i].ID);
    fEntries[i].mark = 0;
  }
  COrbNode::remove(database);
}

bool COrbIDIndex::revert(COrbDatabase* database) {
  for (int32_t i = 0; i < getCount(); ++i) {
    EOrbIDIndexEntry& entry = fEntries[i];
    if (!entry.pointer) continue;
    LeaveLoaded(entry.pointer);
    if (entry.mark != 0 && entry.pointer->getParent() == this) entry.pointer->setParent(nullptr);
    entry.pointer.clear();
  }
  // With no object left it may go itself.
  cacheTouch();
  return COrbNode::revert(database);
}

void COrbIDIndex::countLoaded(int32_t& loaded, int32_t& idle) const {
  loaded = idle = 0;
  for (int32_t i = 0; i < getCount(); ++i) {
    const COrbPersistBase* object = fEntries[i].pointer.getObject();
    if (object == nullptr) continue;
    ++loaded;
    if (object->getUseCount() == 1) ++idle;
  }
}

bool COrbIDIndex::commitEntry(int32_t index, COrbContainerStream* stream, bool force, bool compact) {
  EOrbIDIndexEntry& entry = fEntries[index];
  // An object held apart is in memory as one its leaf holds: a compacting commit
  // moves it alike.
  if (entry.mark == 0 || (!entry.pointer && !force && !isEntryLoaded(index))) return false;
  TOrbSwizzler<COrbPersistBase> object;
  loadObject(object, index, false);
  if (!object->commit(stream, force, compact, true)) return false;
  if (object->getMark() != entry.mark) {
    COrbPersistGate gate(this, kOrbWriteGate);
    entry.mark = object->getMark();
    OrbRecordPosition(getDatabase(), entry.ID, entry.mark, object->getClassID());
  }
  return true;
}

bool COrbIDIndex::commit(COrbContainerStream* stream, bool force, bool compact, bool deep) {
  if (isBusy()) return false;
  TOrbSwizzler<COrbIDIndex> hold(this);
  bool wrote = false;
  if (deep) {
    for (int32_t i = 0; i < getCount(); ++i)
      if (commitEntry(i, stream, force, compact)) wrote = true;
  }
  return COrbNode::commit(stream, force, compact, deep) || wrote;
}

bool COrbIDIndex::convertEntry(int32_t index, COrbFormat* from, COrbFormat* to) {
  if (fEntries[index].mark == 0) return false;
  TOrbSwizzler<COrbPersistBase> object;
  try {
    loadObject(object, index, true);
  } catch (int32_t code) {
    if (code == kOrbErrNotFound) return false;  // a class no longer known stays as stored
    throw;
  }
  const uint32_t moved = object->convert(from, to);
  if (moved == 0) return false;
  COrbPersistGate gate(this, kOrbWriteGate);
  fEntries[index].mark = moved;
  OrbRecordPosition(getDatabase(), fEntries[index].ID, moved, object->getClassID());
  return true;
}

uint32_t COrbIDIndex::convert(COrbFormat* from, COrbFormat* to) {
  TOrbSwizzler<COrbIDIndex> hold(this);
  bool changed = false;
  for (int32_t i = 0; i < getCount(); ++i)
    if (convertEntry(i, from, to)) changed = true;
  const uint32_t answer = COrbNode::convert(from, to);
  if (changed) setDirty(2, nullptr);
  return answer;
}

bool COrbIDIndex::purgeEntry(EOrbIDIndexEntry& entry, int32_t* amount) {
  if (!entry.pointer) return true;
  if (entry.mark == 0) {
    if (entry.pointer->getUseCount() <= 1) return false;
    if (entry.ID != entry.pointer->getID()) entriesChanged();
    entry.ID = entry.pointer->getID();
    entry.pointer.clear();
    return true;
  }
  entry.pointer->purge(entry.pointer, amount);
  return !entry.pointer;
}

bool COrbIDIndex::purge(COrbSwizzler& ref, int32_t* amount) {
  if (isBusy()) return false;
  const int32_t count = getCount();
  int32_t cursor = getPurgeCursor() < count ? getPurgeCursor() : 0;
  bool empty = true;
  for (int32_t n = 0; n < count; ++n, cursor = (cursor + 1) % count) {
    if (amount != nullptr && *amount <= 0) {
      setPurgeCursor(uint16_t(cursor));
      return false;
    }
    if (!purgeEntry(fEntries[cursor], amount)) empty = false;
  }
  setPurgeCursor(uint16_t(cursor));
  // A node that was never stored cannot be read back.
  if (!empty || getMark() == 0 || COrbRecyclable::GetDesperation() < kOrbDesperationEager) return false;
  return COrbNode::purge(ref, amount);
}

void COrbIDIndex::insertObject(COrbDoDBVerb& verb, int32_t index, COrbPersistBase* object) {
  if (getMark() != 0 && object->getMark() == 0 && verb.database != nullptr) {
    object->setParent(this);
    object->add(verb.database);
  }
  EOrbIDIndexEntry entry;
  entry.ID = object->getID();
  entry.pointer.assign(object);
  // An object stored in another database stays there: this index keeps its ID only
  // (mark 0), and its mark would name bytes of the other file.
  entry.mark = IsForeign(object, verb.database) ? 0 : object->getMark();
  const int32_t id = entry.ID;
  const uint32_t mark = entry.mark;
  insertEntry(verb, index, &entry, nullptr);
  OrbRecordPosition(verb.database != nullptr ? verb.database : getDatabase(), id, mark, object->getClassID());
}

void COrbIDIndex::updateEntry(int32_t index, EOrbEntry* source) {
  auto* from = static_cast<EOrbIDIndexEntry*>(source);
  EOrbIDIndexEntry& to = fEntries[index];
  if (from == &to) return;
  to.ID = from->ID;
  to.pointer = from->pointer;
  from->pointer.clear();
  to.mark = from->mark;
  if (to.pointer && (getMark() == 0 || to.mark != 0)) to.pointer->setParent(this);
  // An object that moves between entries is known already; a new one is entered.
  if (to.pointer && to.mark != 0 && to.pointer->getObjectTable() == nullptr)
    EnterLoaded(getDatabase(), to.pointer);
}

bool COrbIDIndex::forgetChildren(int32_t index) {
  EOrbIDIndexEntry& entry = fEntries[index];
  // An object held apart goes as one the entry holds: the caller removes what the
  // entry owned.
  if (!entry.pointer && entry.mark != 0) {
    COrbDatabase* database = getDatabase();
    TOrbSwizzler<COrbPersistBase> taken;
    takeHeldApart(taken, index, database != nullptr ? database->getObjectTable() : nullptr);
  }
  // Only a deleted entry forgets its object, loaded or not.
  OrbRecordRemoval(getDatabase(), entry.ID);
  if (!entry.pointer) return false;
  LeaveLoaded(entry.pointer);
  const bool owned = (entry.mark != 0) == (getMark() != 0);
  if (owned) entry.mark = 0;
  entry.pointer.clear();
  return owned;
}

int32_t COrbIDIndex::getChildOffset(const COrbPersistBase* object) const {
  for (int32_t i = 0; i < getCount(); ++i)
    if (fEntries[i].pointer.getObject() == object) return i;
  return -1;
}

int32_t COrbIDIndex::findLoaded(const COrbPersistBase* object) const {
  const int32_t at = firstNotBelow(object->getID());
  return at < getCount() && fEntries[at].ID == object->getID() && fEntries[at].pointer.getObject() == object ? at : -1;
}

int32_t COrbIDIndex::firstNotBelow(int32_t id) const {
  return int32_t(OrbFirstNotBelow(fEntries, size_t(getCount()), [id](const EOrbIDIndexEntry& e) { return e.ID < id; }));
}

bool OrbAnswerIDKeyRequest(void* result, uint32_t request, const void* a, const void* c) {
  uint32_t orderTag = COrbMetaClassBase::GetSysTag();
  if (orderTag == kOrbSystemTag) orderTag = kOrbIdentityTag;
  if (request == kOrbCanSearchRequest) {
    const auto* key = static_cast<const COrbKey*>(a);
    bool& answer = *static_cast<bool*>(result);
    if (key == nullptr) {
      answer = true;
    } else if (key->getTag() == orderTag) {
      answer = !key->isLinear();
    } else {
      const uint32_t tags[2] = {orderTag, kOrbSystemTag};
      COrbCollection::KeyManager(result, request, a, tags, c);
    }
    return true;
  }
  if (request == kOrbObjectKeyRequest) {
    auto& out = *static_cast<TOrbSwizzler<COrbKey>*>(result);
    out.assign(new COrbIDKey(static_cast<const COrbPersistBase*>(a)->getID()));
    return true;
  }
  return false;
}

void COrbIDIndex::KeyManager(void* result, uint32_t request, const void* a, const void*, const void* c) {
  if (OrbAnswerIDKeyRequest(result, request, a, c)) return;
  auto& out = *static_cast<TOrbSwizzler<COrbKey>*>(result);
  out.assign(new COrbIDKey(static_cast<const EOrbEntryIndirect*>(a)->ID));
}

int32_t COrbIDIndex::getFileLength(const COrbFormat* format) const {
  const int32_t mark = format != nullptr ? format->getMarkSize() : 4;
  return COrbNode::getFileLength(format) + 2 + getMaxCount() * (4 + mark);
}

void COrbIDIndex::writeObject(COrbStream* stream, uint32_t tag) {
  COrbNode::writeObject(stream, tag);
  stream->writeShort(int16_t(getCount()), kOrbEntryCountTag);
  auto* container = stream->isContainerStream() ? static_cast<COrbContainerStream*>(stream) : nullptr;
  // Entries of older files put the mark before the ID.
  const auto& format = stream->getWriteFormat();
  const bool old = format != nullptr && format->getVersion() < kCurrentFormat;
  for (int32_t i = 0; i < getCount(); ++i) {
    if (old && container != nullptr) container->writeMark(fEntries[i].mark, kMarkTag);
    stream->writeID(fEntries[i].ID, kOrbIdentityTag);
    if (!old && container != nullptr) container->writeMark(fEntries[i].mark, kMarkTag);
  }
}

void COrbIDIndex::readObject(COrbStream* stream, uint32_t tag) {
  COrbNode::readObject(stream, tag);
  const int32_t count = stream->readShort(kOrbEntryCountTag);
  checkStoredCount(count);
  const auto& format = stream->getReadFormat();
  const bool old = format != nullptr && format->getVersion() < kCurrentFormat;
  auto* container = stream->isContainerStream() ? static_cast<COrbContainerStream*>(stream) : nullptr;
  for (int32_t i = 0; i < count; ++i) {
    LeaveLoaded(fEntries[i].pointer);
    fEntries[i].pointer.clear();
  }
  // Entries of four-byte IDs and marks that one cached block holds whole decode
  // straight from it (nothing between changes the cache): a lookup among many
  // objects loads a leaf for nearly every object it finds.
  const bool wideMarks = format != nullptr && format->getMarkSize() > 4;
  const unsigned char* packed =
      container != nullptr && !old && !wideMarks ? container->readShownInPlace(uint32_t(count) * 8) : nullptr;
  for (int32_t i = 0; i < count; ++i) {
    EOrbIDIndexEntry& entry = fEntries[i];
    if (packed != nullptr) {
      entry.ID = int32_t(OrbGetBE32(packed + 8 * i));
      entry.mark = OrbGetBE32(packed + 8 * i + 4);
      continue;
    }
    entry.mark = 0;
    if (old && container != nullptr) container->readMark(entry.mark, kMarkTag);
    entry.ID = stream->readID(kOrbIdentityTag);
    if (!old && container != nullptr) container->readMark(entry.mark, kMarkTag);
  }
  setCountField(int16_t(count));
}

bool COrbIDIndex::fitsAt(int32_t index, int32_t id, int32_t skip) const {
  const int32_t before = index - 1 == skip ? index - 2 : index - 1;
  const int32_t after = index == skip ? index + 1 : index;
  if (before >= 0 && fEntries[before].ID >= id) return false;
  return after >= getCount() || fEntries[after].ID > id;
}

void COrbIDIndex::writeEntry(int32_t index, COrbStream* stream) {
  EOrbIDIndexEntry& entry = fEntries[index];
  stream->writeID(entry.ID, kOrbIdentityTag);
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->writeMark(entry.mark, kMarkTag);
  if (entry.ID == 0) return;
  TOrbSwizzler<COrbPersistBase> object;
  getObject(object, index);
  if (!object) OrbFailure(kOrbErrNotFound, "no object for the entry");
  stream->writeLong(object->getClassID(), kClassIDTag);
  object->writeObject(stream, kWholeObjectTag);
}

void COrbIDIndex::readEntry(COrbDoDBVerb& verb, int32_t index, COrbStream* stream, uint8_t mode) {
  TOrbSwizzler<COrbIDIndex> hold(this);
  entriesChanged();
  EOrbIDIndexEntry entry;
  entry.ID = stream->readID(kOrbIdentityTag);
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->readMark(entry.mark, kMarkTag);
  if (entry.ID != 0) {
    const int32_t classID = stream->readLong(kClassIDTag);
    COrbSwizzler made;
    COrbPersistBase::GetByClassID(made, classID, verb.database);
    if (!made) OrbFailure(kOrbErrNoMetaClass, "imported class cannot be made");
    auto* object = static_cast<COrbPersistBase*>(made.getObject());
    object->setMark(0);
    object->setParent(nullptr);
    object->readObject(stream, kWholeObjectTag);
    object->setID(entry.ID);
    object->setFlags(uint16_t((object->getFlags() & ~kImportBits) | kImported));
    entry.pointer.assign(object);
  }

  if (mode == kReplaceMode && index >= 0 && index < getCount()) {
    if (!fitsAt(index, entry.ID, index)) OrbFailure(kOrbErrBadData, "imported entry out of ID order");
    EOrbIDIndexEntry& old = fEntries[index];
    if (old.mark != 0 && verb.database != nullptr) {
      TOrbSwizzler<COrbPersistBase> previous;
      loadObject(previous, index, false);
      COrbPersistGate gate(previous, kOrbWriteGate);
      previous->remove(verb.database);
    }
    if (entry.pointer) {
      entry.pointer->setParent(this);
      if (verb.database != nullptr) entry.pointer->add(verb.database);
      entry.mark = entry.pointer->getMark();
    }
    COrbPersistGate gate(this, kOrbWriteGate);
    LeaveLoaded(old.pointer);
    if (old.pointer && old.pointer->getParent() == this) old.pointer->setParent(nullptr);
    OrbRecordRemoval(verb.database, old.ID);
    old.ID = entry.ID;
    old.pointer = entry.pointer;
    old.mark = entry.mark;
    if (old.pointer) OrbRecordPosition(verb.database, old.ID, old.mark, old.pointer->getClassID());
    if (old.pointer && old.mark != 0) EnterLoaded(verb.database, old.pointer);
    return;
  }

  index = index < 0 ? 0 : (index > getCount() ? getCount() : index);
  while (index < getCount() && fEntries[index].ID < entry.ID) ++index;
  if (!fitsAt(index, entry.ID, -1)) OrbFailure(kOrbErrBadData, "imported entry out of ID order");
  if (entry.pointer && verb.database != nullptr) {
    entry.pointer->setParent(this);
    entry.pointer->add(verb.database);
    entry.mark = entry.pointer->getMark();
  }
  const int32_t id = entry.ID;
  const uint32_t mark = entry.mark;
  const int32_t classID = entry.pointer ? entry.pointer->getClassID() : 0;
  insertEntry(verb, index, &entry, nullptr);
  OrbRecordPosition(verb.database, id, mark, classID);
}
