// The database object: the ring of databases, the file and stream operations, the
// lifecycle and the small per-database services (IDs, dirty state, notifications,
// locks, recycling).
#include "objectdb/database/OrbDatabaseBase.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/schema/OrbChangeCount.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"

COrbDatabaseBase* COrbDatabaseBase::FTarget = nullptr;
COrbDatabaseBase* COrbDatabaseBase::FDatabaseList = nullptr;

COrbDatabaseBase::COrbDatabaseBase() {
  fObjectTable.setDatabase(this);
  IOrbDatabaseBase();
  if (FDatabaseList == nullptr) {
    fNextDatabase = this;
  } else {
    fNextDatabase = FDatabaseList->fNextDatabase;
    FDatabaseList->fNextDatabase = this;
  }
  FDatabaseList = this;
}

COrbDatabaseBase::~COrbDatabaseBase() {
  // The last use is gone, the one this database held on itself included. The hold
  // keeps the uses taken and dropped while closing from destroying it again, and the
  // re-initialisation must find no self use left to give up.
  hold();
  fCloseAction = uint8_t(fCloseAction | kOrbCloseNoSelfReference);
  try {
    if (isOpen()) {
      fCloseAction = uint8_t(fCloseAction & ~kOrbCloseCommits);
      close(false);
    } else {
      reset();
    }
  } catch (int32_t) {
    // A destructor cannot report; an uncommitted change is simply dropped.
  }
  OrbDropPositions(this);
  releaseTransactions();
  fJournal.reset();
  fAltStream.reset();
  fStream.reset();
  if (fNextDatabase == this) {
    FDatabaseList = nullptr;
  } else {
    COrbDatabaseBase* previous = FDatabaseList;
    while (previous->fNextDatabase != this) previous = previous->fNextDatabase;
    previous->fNextDatabase = fNextDatabase;
    if (FDatabaseList == this) FDatabaseList = fNextDatabase;
  }
}

void COrbDatabaseBase::IOrbDatabaseBase() {
  OrbTreesChanged();
  OrbDropPositions(this);
  fAddLocation.clear();
  releaseTransactions();
  dropLoadedReferenceTargets();
  dropFreeTree();
  fFreeHead.setMark(0);
  fClassHead.releaseRoot();
  fClassHead.setMark(0);
  // Nodes and objects that callers still hold outlive the trees: they leave the
  // cache list and the object table now.
  fCacheList.clear();
  fObjectTable.clear();
  resetMetaClassTable();
  fAltStream.reset();
  fJournal.reset();
  fBlobExtents.clear();
  fStoredLength = 256;
  fVersion = kOrbCurrentFormatVersion;
  fNextID = 1;
  fClassCount = 0;
  const uint32_t userFormat =
      COrbFormatMgr::FFormatMgr != nullptr ? COrbFormatMgr::FFormatMgr->getUserFormat(this) : 0;
  fFileUserFormat = userFormat;
  fUserFormat = userFormat;
  fHeaderDirty = fCommitting = fRecyclingCommit = fCreated = fFresh = fFreeListBusy = false;
  fRecycledWrites = fCommitsRefused = false;
  fRunningFreeChores = false;
  fFastAllocation = 0;
  fDirtyCount = 0;
  fPendingFreeSpace = 0;
  fRemovesTemporaries = true;
  fStandardOutputFormat = true;
  fMode = 0;
  setCloseAction(kOrbCloseNoSelfReference);
  fJournalling = false;
  fNotify = nullptr;
  fNotifyCookie = 0;
}

void COrbDatabaseBase::dropLoadedReferenceTargets() {
  // Held while their references change: a dropped target may be the last use of
  // another object of the table.
  std::vector<TOrbSwizzler<COrbPersistBase>> loaded;
  for (COrbPersistBase* object : fObjectTable.getObjects()) loaded.emplace_back(object);
  for (const auto& object : loaded)
    if (const COrbRecordMember* members = object->getMembers())
      members->dropReferenceTargets(object.getObject());
}

void COrbDatabaseBase::reset() {
  if (fStream) {
    const int32_t openers = fStream->incrementOpenCount();
    fStream->decrementOpenCount();
    if (openers > 1) return;
  }
  removeAllChores();
  releaseTransactions();
  IOrbDatabaseBase();
}

void COrbDatabaseBase::releaseTransactions() {
  fCurrentTransaction.clear();
  fRootTransaction.clear();
  fDirtyCount = 0;
}

// ---- ring

COrbDatabaseBase* COrbDatabaseBase::FindDBByID(int32_t id) {
  COrbDatabaseBase* db = FDatabaseList;
  if (db == nullptr) return nullptr;
  do {
    if (db->getID() == id) return db;
    db = db->fNextDatabase;
  } while (db != FDatabaseList);
  return nullptr;
}

COrbDatabaseBase* COrbDatabaseBase::FindDBByPosition(int32_t position) {
  COrbDatabaseBase* db = FDatabaseList;
  if (db == nullptr || position < 1) return nullptr;
  for (int32_t i = 1; i < position; ++i) {
    db = db->fNextDatabase;
    if (db == FDatabaseList) return nullptr;
  }
  return db;
}

COrbDatabaseBase* COrbDatabaseBase::FindDBByName(const char* name, bool serversOnly) {
  COrbDatabaseBase* db = FDatabaseList;
  if (db == nullptr || name == nullptr) return nullptr;
  int32_t length = int32_t(std::strlen(name) % 256);
  if (length > 254) length = 254;
  do {
    if (!serversOnly || db->isServer()) {
      COrbString own;
      db->getName(own);
      if (std::strlen(own.c_str()) == size_t(length) && std::memcmp(own.c_str(), name, size_t(length)) == 0)
        return db;
    }
    db = db->fNextDatabase;
  } while (db != FDatabaseList);
  return nullptr;
}

COrbDatabaseBase* COrbDatabaseBase::FindDBByName(const wchar_t* name, bool serversOnly) {
  COrbDatabaseBase* db = FDatabaseList;
  if (db == nullptr || name == nullptr) return nullptr;
  const size_t length = std::wcslen(name) % 256;
  do {
    if (!serversOnly || db->isServer()) {
      COrbUnicode own;
      db->getName(own);
      if (std::wcslen(own.c_str()) == length && std::wmemcmp(own.c_str(), name, length) == 0)
        return db;
    }
    db = db->fNextDatabase;
  } while (db != FDatabaseList);
  return nullptr;
}

COrbDatabaseBase* COrbDatabaseBase::FindByLocation(const COrbContainerLocation* location) {
  COrbDatabaseBase* db = FDatabaseList;
  if (db == nullptr || location == nullptr) return nullptr;
  do {
    const COrbContainerLocation* own = db->fStream ? db->fStream->getLocation() : nullptr;
    if (own != nullptr && *location == *own) return db;  // the asking location's rules
    db = db->fNextDatabase;
  } while (db != FDatabaseList);
  return nullptr;
}

void COrbDatabaseBase::GetFirstDB(TOrbSwizzler<COrbDatabaseBase>& ref) { ref.assign(FDatabaseList); }

void COrbDatabaseBase::getNextDB(TOrbSwizzler<COrbDatabaseBase>& ref) const {
  ref.assign(fNextDatabase == FDatabaseList ? nullptr : fNextDatabase);
}

void COrbDatabaseBase::GetDBByType(TOrbSwizzler<COrbDatabaseBase>& ref, OrbDBType type, uint32_t creator,
                                   uint32_t fileType) {
  if (type == kOrbDBTypeNone) return;
  if (type != kOrbDBTypeFile) {
    ref.clear();
    return;
  }
  TOrbSwizzler<COrbDatabaseBase> made;
  if (COrbContainerLocation::FNewDatabase != nullptr) COrbContainerLocation::FNewDatabase(made);
  if (!made) made.assign(new COrbDatabaseBase);
  made->setCreator(creator);
  made->setType(fileType);
  ref.assign(made.getObject());
}

void COrbDatabaseBase::Cleanup() {
  // Databases that keep outside references stay; each is visited once.
  COrbDatabaseBase* stop = nullptr;
  while (FDatabaseList != nullptr && FDatabaseList != stop) {
    COrbDatabaseBase* db = FDatabaseList;
    db->hold();
    if (db->fStream && db->fStream->getLocation() != nullptr)
      db->fStream->getLocation()->setTargetDatabase(nullptr);
    db->removeAllChores();
    while (db->getUseCount() > 1 && (db->fCloseAction == 0 || db->fCloseAction == 2)) db->release();
    const bool stays = db->getUseCount() > 1;
    if (stays) {
      if (stop == nullptr) stop = db;
      FDatabaseList = db->fNextDatabase;
    }
    db->release();
  }
}

// ---- file and stream

int32_t COrbDatabaseBase::setFileSpec(const COrbString& path) {
  if (!fStream) {
    auto stream = std::make_unique<COrbFileStream>();
    stream->setFileSpec(&path);
    stream->setDatabase(this);
    if (fPendingFormat) stream->setReadFormat(std::move(fPendingFormat));
    stream->setLength(fStoredLength, false);
    fStream = std::move(stream);
  } else {
    COrbContainerStream* current = fAltStream ? fAltStream.get() : fStream.get();
    const COrbString* own = current->getFileSpec();
    if (own != nullptr && std::strcmp(own->c_str(), path.c_str()) == 0) return 0;
    if (fAltStream) {
      fAltStream->setFileSpec(&path);
    } else if (fStream->isOpen()) {
      auto stream = std::make_unique<COrbFileStream>();
      stream->setFileSpec(&path);
      stream->setDatabase(this);
      fAltStream = std::move(stream);
    } else {
      fStream->setFileSpec(&path);
    }
  }
  if (COrbContainerLocation* location = outputStream()->getLocation())
    location->setTargetDatabase(this);
  return 0;
}

int32_t COrbDatabaseBase::setLocation(const COrbContainerLocation* location) {
  if (location == nullptr) return EINVAL;
  // A stream is re-pointed only at a location of its own kind; another kind needs
  // the stream that location makes.
  auto repoint = [this, location](std::unique_ptr<COrbContainerStream>& stream) {
    const COrbContainerLocation* own = stream->getLocation();
    if (own != nullptr && own->getClassID() == location->getClassID()) {
      stream->setLocation(location);
      return;
    }
    std::unique_ptr<COrbContainerStream> made = location->getStream(this);
    made->setDatabase(this);
    made->setLocation(location);
    made->setReadFormat(stream->getReadFormat());
    made->setWriteFormat(stream->getWriteFormat());
    made->setLength(stream->getLength(), false);
    stream = std::move(made);
  };
  if (!fStream) {
    std::unique_ptr<COrbContainerStream> stream = location->getStream(this);
    stream->setDatabase(this);
    stream->setLocation(location);
    if (fPendingFormat) stream->setReadFormat(std::move(fPendingFormat));
    stream->setLength(fStoredLength, false);
    fStream = std::move(stream);
  } else {
    const COrbContainerLocation* own = outputStream()->getLocation();
    if (own != nullptr && *location == *own) return 0;
    if (fAltStream) {
      repoint(fAltStream);
    } else if (fStream->isOpen()) {
      fAltStream = location->getStream(this);
      fAltStream->setDatabase(this);
      fAltStream->setLocation(location);
    } else {
      repoint(fStream);
    }
  }
  outputStream()->getLocation()->setTargetDatabase(this);
  return 0;
}

void COrbDatabaseBase::setStream(std::unique_ptr<COrbContainerStream> stream) {
  fStream.reset();
  fStoredLength = 0;
  fStream = std::move(stream);
  if (fStream) {
    fStream->setDatabase(this);
    setCreator(fStream->getCreator());
    setType(fStream->getType());
    fStream->setLength(fStoredLength, false);
  }
}

void COrbDatabaseBase::getName(COrbString& name) const {
  if (fStream) fStream->getName(name);
  else name = COrbString();
}
void COrbDatabaseBase::getName(COrbUnicode& name) const {
  if (fStream) fStream->getName(name);
  else name = COrbUnicode();
}
void COrbDatabaseBase::getPathName(COrbString& path) const {
  if (fStream) fStream->getPathName(path);
  else path = COrbString();
}
void COrbDatabaseBase::getPathName(COrbUnicode& path) const {
  if (fStream) fStream->getPathName(path);
  else path = COrbUnicode();
}

bool COrbDatabaseBase::existsOnDisk() const { return fStream && fStream->existsOnDisk(); }

void COrbDatabaseBase::remove() {
  if (!fStream) OrbFailure(EINVAL, "File delete failed!");
  fStream->remove();
}

void COrbDatabaseBase::flush(bool sync) {
  if (COrbContainerStream* stream = outputStream()) stream->flush(sync);
}

bool COrbDatabaseBase::isOpen() const { return fStream && fStream->isOpen(); }
bool COrbDatabaseBase::isOpenForOutput() const { return fStream && outputStream()->isOpen(); }
bool COrbDatabaseBase::isReadOnly() const { return !fStream || outputStream()->isReadOnly(); }
uint32_t COrbDatabaseBase::getLength() const { return fStream ? fStream->getLength() : fStoredLength; }
uint32_t COrbDatabaseBase::getCurrentLength() const {
  return fStream ? fStream->getCurrentLength() : 256;
}

void COrbDatabaseBase::setLength(uint32_t length) {
  if (fStream) fStream->setLength(length, fCommitting);
  else fStoredLength = length;
  fHeaderDirty = true;
}

// ---- small services

void COrbDatabaseBase::setDirty(uint8_t level, COrbDatabase*) { fHeaderDirty = level != 0; }

void COrbDatabaseBase::setClassCount(uint32_t count) {
  fClassCount = count;
  fHeaderDirty = true;
}

int32_t COrbDatabaseBase::getUniqueID(int32_t count) {
  const int32_t id = fNextID;
  fNextID += count;
  fHeaderDirty = true;
  return id;
}

bool COrbDatabaseBase::isDirty() const { return fHeaderDirty || fDirtyCount > 0 || fPendingFreeSpace > 0; }

void COrbDatabaseBase::setNotify(OrbDatabaseNotify callback, uint32_t cookie) {
  fNotify = callback;
  fNotifyCookie = cookie;
}

void COrbDatabaseBase::notify(uint32_t code, void* data) const {
  if (fNotify != nullptr) fNotify(code, this, data, fNotifyCookie);
  else if (COrbEnvironment::FEnvironment != nullptr) COrbEnvironment::FEnvironment->notify(code, this, data);
}

bool COrbDatabaseBase::lockClass(int32_t classID, int32_t kind, bool deep, COrbPersistBase* requester) {
  return kind == 0 || reallyLockClass(classID, kind, deep, requester, true);
}
bool COrbDatabaseBase::unlockClass(int32_t classID, int32_t kind, bool deep, COrbPersistBase* requester) {
  return kind == 0 || reallyLockClass(classID, kind, deep, requester, false);
}
bool COrbDatabaseBase::lockObject(COrbPersistBase* object, int32_t kind, COrbPersistBase* requester) {
  return kind == 0 || reallyLockObject(object, kind, requester, true);
}
bool COrbDatabaseBase::unlockObject(COrbPersistBase* object, int32_t kind, COrbPersistBase* requester) {
  return kind == 0 || reallyLockObject(object, kind, requester, false);
}
bool COrbDatabaseBase::reallyLockClass(int32_t, int32_t, bool, COrbPersistBase*, bool) { return true; }
bool COrbDatabaseBase::reallyLockObject(COrbPersistBase*, int32_t, COrbPersistBase*, bool) { return true; }

uint8_t COrbDatabaseBase::getCloseAction(COrbDatabase* other) const {
  if (other == nullptr) return fCloseAction;
  const COrbContainerLocation* own = fStream ? fStream->getLocation() : nullptr;
  TOrbSwizzler<COrbLocation> local;
  if (own == nullptr || !own->findLocalEquivalent(local, other)) return 0;
  const auto* container = dynamic_cast<const COrbContainerLocation*>(local.getObject());
  return container != nullptr ? uint8_t(container->getCloseAction()) : 0;
}

void COrbDatabaseBase::setCloseAction(uint8_t action, COrbDatabase* other) {
  if (other != nullptr) {
    const COrbContainerLocation* own = fStream ? fStream->getLocation() : nullptr;
    if (own == nullptr) OrbFailure(EINVAL, "The database has no location!");
    TOrbSwizzler<COrbLocation> local;
    own->getLocalEquivalent(local, other);
    if (auto* container = dynamic_cast<COrbContainerLocation*>(local.getObject()))
      container->setCloseAction(char(action));
    return;
  }
  const bool had = (fCloseAction & kOrbCloseNoSelfReference) != 0;
  const bool has = (action & kOrbCloseNoSelfReference) != 0;
  fCloseAction = action;
  if (had && !has) hold();
  else if (!had && has) release();
}

bool COrbDatabaseBase::recycle(int32_t& amount) const {
  auto* self = const_cast<COrbDatabaseBase*>(this);
  bool spilled = false;
  if (COrbRecyclable::GetDesperation() > kOrbDesperationEager && canSpill()) {
    const int32_t before = COrbRecyclable::GetCacheUsed();
    self->spill();
    spilled = true;
    amount -= before - COrbRecyclable::GetCacheUsed();
  } else if (COrbRecyclable::GetDesperation() > kOrbDesperationEager && spillPutOff()) {
    // Refused only for the moment: a step's growth before the next try let a
    // transaction run to several times the cache without a spill.
    COrbRecyclable::NoteSpillPutOff();
  }
  if (!fCommitting) {
    // Idle objects first, in clock order; then listed nodes, least recently used
    // first; the walk from the class directory then takes what lies above them,
    // leaving them to the list.
    COrbCacheList::LeaveListedScope leaveListed;
    COrbObjectTable::RecyclingPass keepTable(self->fObjectTable);
    // The hand's turns that met no idle object are not repeated at the next level
    // of the same pass while nothing was freed since (only a holder that goes can
    // leave an object idle) and no spill cleaned the objects: in a transaction
    // larger than the cache, all of them are listed and such turns were most of
    // the recycler's work.
    const uint32_t pass = COrbRecyclable::GetPassCount();
    if (spilled || fIdlelessPass != pass || fIdlelessUsed != COrbRecyclable::GetCacheUsed()) {
      const bool metIdle = OrbDropIdleObjects(self->fObjectTable, amount);
      self->fIdlelessPass = metIdle ? 0 : pass;
      self->fIdlelessUsed = COrbRecyclable::GetCacheUsed();
    }
    if (amount > 0) self->fCacheList.recycle(amount);
    if (amount > 0 && fClassHead.getLoadedRoot() != nullptr && !fClassHead.getLoadedRoot()->isBusy())
      self->fClassHead.purge(amount);
    // The directory last (its memory lies beside the cache): lookups fill it again,
    // but each that misses it descends.
    if (amount > 0 && COrbRecyclable::GetDesperation() == kOrbDesperationDesperate) self->fRecordDirectory.release();
  }
  return COrbRecyclable::GetRecycleGoal() >= COrbRecyclable::GetCacheUsed();
}

void COrbDatabaseBase::getRefCntObj(TOrbSwizzler<COrbRefCnt>& ref) const {
  ref.assign(const_cast<COrbDatabaseBase*>(this));
}

// ---- transactions

COrbTransaction* COrbDatabaseBase::getTransaction(const COrbPersistBase*) {
  if (!fCurrentTransaction) {
    auto* transaction = new COrbTransaction(this, nullptr, nullptr, 0);
    fRootTransaction.assign(transaction);
    fCurrentTransaction.assign(transaction);
  }
  return fCurrentTransaction;
}

COrbTransaction* COrbDatabaseBase::getRootTransaction() const { return fRootTransaction; }
COrbTransaction* COrbDatabaseBase::getCurrentTransaction() const { return fCurrentTransaction; }

void COrbDatabaseBase::objectChanged(COrbPersistBase* object, uint8_t level) {
  if (fCommitting) {
    object->setDirtyBits(level);
    return;
  }
  // Whatever path changes a clean stored record, its committed bytes are journalled
  // before the change can reach the file; a temporary one's too, since the flag
  // may itself be committed (a removal mark) and the record rewritten in place.
  // (A write gate has journalled it just before.)
  // Memory may not match the file since a failed commit: nothing is changed on it.
  if (fCommitsRefused) OrbFailure(kOrbErrJournal, "A commit failed after it wrote the file: reload or reopen the database");
  const bool journalled = object == fJournalledLast;
  fJournalledLast = nullptr;
  // An added object stays added (and listed) whatever else changes in it.
  if (level == 2 && object->getDirtyLevel() == 1) return;
  if (!journalled && level == 2 && object->getDirtyLevel() == 0 && object->getMark() != 0 &&
      object->isPermanent())
    journalObject(object);
  getTransaction(object)->objectChanged(object, level);
}
