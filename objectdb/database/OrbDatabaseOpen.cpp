// Creating, opening and closing a database file, and its 256-byte header.
//
// Header (big-endian): user format, free-list root mark, class-directory root mark,
// class count, next ID, version (4 bytes each); from version 0x500 on also the mark
// size (2 bytes), two zero words when the mark size is above 4, the database ID and
// the format record. A version whose upper half is 0x301 is the short header of
// version 0x301.
#include <cstdlib>
#include <ctime>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFocus.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbRecordDirectory.h"
#include "objectdb/schema/OrbChangeCount.h"
#include "objectdb/schema/OrbError.h"

namespace {

constexpr uint32_t kHeaderLength = 256;

bool WriteAccess(uint32_t access) { return (access & 0x40000000) != 0; }

bool KnownVersion(uint32_t version) {
  switch (version) {
    case 0x200: case 0x300: case 0x301: case 0x400: case 0x500: case 0x501: case 0x600:
      return true;
    default:
      return false;
  }
}

COrbFormatMgr* Manager() {
  if (COrbFormatMgr::FFormatMgr == nullptr) OrbFailOSErr(kOrbErrBadData);
  return COrbFormatMgr::FFormatMgr;
}

}  // namespace

int32_t COrbDatabaseBase::create() {
  COrbContainerStream* stream = outputStream();
  if (stream == nullptr) OrbFailure(EINVAL, "File create failed!");
  stream->create();
  fCreated = true;
  fFresh = true;
  COrbParent::setID(int32_t(uint32_t(std::time(nullptr)) ^ uint32_t(std::rand())));
  if (COrbContainerLocation* location = stream->getLocation()) location->setTargetDatabase(this);
  return 0;
}

int32_t COrbDatabaseBase::open(const COrbString& path, uint32_t access, bool allowNew) {
  if (isOpen()) {
    fStream->incrementOpenCount();
    return 0;
  }
  try {
    setFileSpec(path);
    if (!existsOnDisk()) create();
  } catch (int32_t code) {
    return code;
  }
  return open(access, allowNew);
}

int32_t COrbDatabaseBase::open(uint32_t access, bool allowNew) {
  if (!fStream) return EINVAL;
  OrbTreesChanged();
  OrbDropPositions(this);
  if (isOpen() && !fAltStream) {
    fStream->incrementOpenCount();
    return 0;
  }
  // Whether this open makes a new database in the file (empty, or just created).
  bool madeNew = false;
  const bool created = fFresh;
  try {
    const uint32_t user = Manager()->getUserFormat(this);
    const uint32_t logical = fStream->getLength() != 0 ? fStream->getLength() : kHeaderLength;
    fStream->open(access);
    if (fFresh && fStream->getLength() < kHeaderLength) {
      if (!allowNew) {
        fStream->close();
        return kOrbErrNotDatabase;
      }
      if (WriteAccess(access)) {
        fStream->setLength(0, true);
        fStream->setLength(logical, false);
      }
      if (!fStream->getWriteFormat()) fStream->setWriteFormat(Manager()->getFormat(fStream.get(), true, fVersion, user));
      if (!fStream->getReadFormat())
        fStream->setReadFormat(Manager()->getFormat(fStream.get(), false, fVersion, fFileUserFormat));
      if (WriteAccess(access)) {
        fHeaderDirty = true;
        convert();
        madeNew = true;
      }
    } else {
      // A journal with nothing to roll back is emptied only once the file has
      // proved to be a database: a refused file keeps the journal beside it.
      bool cleanJournal = false;
      const auto dropJournal = [this] {
        if (!fJournal) return;
        fJournal->close();
        fJournal.reset();
      };
      try {
        if (fStream->isReadOnly()) recoverForReading(access);
        else if (journalHoldsRollback()) recover();
        else cleanJournal = true;
        readHeader(allowNew);
      } catch (int32_t code) {
        try {
          fStream->close();
        } catch (int32_t) {
        }
        if (code != 0) {
          dropJournal();
          return code;
        }
      }
      // Below the current version a read-only open cannot upgrade, and a version no
      // program ever wrote is a damaged header rather than an older file.
      if (fVersion < kOrbCurrentFormatVersion && (fStream->isReadOnly() || !KnownVersion(fVersion))) {
        fStream->close();
        dropJournal();
        return kOrbErrBadData;
      }
      // A newer or foreign file is not ours to write; older ones need an upgrade.
      if (!KnownVersion(fVersion)) {
        fStream->close();
        dropJournal();
        return kOrbErrNotDatabase;
      }
      try {
        checkClassDirectory();
      } catch (int32_t code) {
        fStream->close();
        dropJournal();
        return code;
      }
      if (cleanJournal) recover();
      madeNew = !fStream->isReadOnly() && fStream->getRealLength() < kHeaderLength;
      if (fVersion < kOrbCurrentFormatVersion) return upgrade(access);
      if (!fStandardOutputFormat || fStream->isReadOnly()) {
        fStream->setWriteFormat(Manager()->getFormat(fStream.get(), true, fVersion, fUserFormat));
      } else {
        if (!fStream->getWriteFormat())
          fStream->setWriteFormat(Manager()->getFormat(fStream.get(), true, fVersion, user));
        convert();
      }
    }
    if (madeNew) writeFirstHeader();
  } catch (int32_t code) {
    // The file this database just made holds nothing of anyone's: it goes while the
    // writer's lock still keeps other opens away, rather than stay for them to refuse.
    if (created && fStream->isOpen() && !fStream->isReadOnly()) {
      try {
        fStream->remove();
      } catch (int32_t) {
      }
    }
    abandonOpen();
    return code;
  }
  fFresh = false;
  notify(kOrbNotifyOpened, nullptr);
  fStream->incrementOpenCount();
  return 0;
}

void COrbDatabaseBase::abandonOpen() {
  if (!fStream || !fStream->isOpen()) return;
  const OrbDatabaseNotify callback = fNotify;
  const uint32_t cookie = fNotifyCookie;
  const bool journalling = fJournalling;
  const uint8_t closeAction = fCloseAction;
  fCloseAction = uint8_t(closeAction & ~kOrbCloseCommits);
  try {
    close(false);
  } catch (int32_t) {
    // The open's own error is the one to report.
  }
  setNotify(callback, cookie);
  fJournalling = journalling;
  setCloseAction(closeAction);
}

void COrbDatabaseBase::writeFirstHeader() {
  TOrbFocus<bool> journalling(&fJournalling, fJournalling);
  fJournalling = true;
  fHeaderDirty = true;
  if (!commit(0, true, nullptr)) OrbFailure(kOrbErrJournal, "the new database's header could not be written");
}

int32_t COrbDatabaseBase::close(bool) {
  if (!isOpen()) return 0;
  const int32_t openers = fStream->incrementOpenCount();
  fStream->decrementOpenCount();
  if (openers > 0) {
    fStream->decrementOpenCount();
    if (openers > 1) return 0;
  }
  if ((fCloseAction & kOrbCloseCommits) != 0)
    commit((fCloseAction & kOrbCloseCompacts) != 0 ? 1 : 0, true, nullptr);
  fStream->close();
  closeJournal();
  fAltStream.reset();
  IOrbDatabaseBase();
  return 0;
}

void COrbDatabaseBase::readHeader(bool allowNew) {
  COrbContainerStream* stream = fStream.get();
  bool longHeader = false;
  if (isOpen() && stream->getLength() >= kHeaderLength) {
    COrbIOFocus focus(stream, 0, kOrbIORead);
    focus.enter();
    fFileUserFormat = stream->readULong(kOrbSystemTag);
    dropFreeTree();
    fFreeHead.setMark(stream->readULong(kOrbSystemTag));
    fClassHead.releaseRoot();
    fClassHead.setMark(stream->readULong(kOrbSystemTag));
    fClassCount = stream->readULong(kOrbSystemTag);
    fNextID = stream->readLong(kOrbSystemTag);
    fVersion = stream->readULong(kOrbSystemTag);
    if ((fVersion >> 16) == kOrbVersion301) fVersion = kOrbVersion301;
    else longHeader = fVersion >= kOrbLongHeaderVersion;
    fHeaderDirty = false;
    if (longHeader) {
      const uint16_t markSize = stream->readUShort(kOrbSystemTag);
      if (markSize > 4) {
        if (stream->getLength() == 0xFFFFFFFF) OrbFailOSErr(kOrbErrNotDatabase);
        stream->readULong(kOrbSystemTag);
        stream->readULong(kOrbSystemTag);
      }
      COrbParent::setID(stream->readLong(kOrbSystemTag));
      if (COrbContainerLocation* location = stream->getLocation()) location->setTargetDatabase(this);
    }
    if (!stream->getReadFormat())
      stream->setReadFormat(Manager()->getFormat(stream, false, fVersion, fFileUserFormat));
    if (longHeader) {
      COrbFormat* format = stream->getReadFormat().get();
      format->readObject(stream);
      if (KnownVersion(fVersion) && !format->hasWrittenSizes()) OrbFailOSErr(kOrbErrBadData);
      const uint32_t end = stream->getMark();
      if (end > kHeaderLength || end > format->getHeaderLength()) OrbFailOSErr(kOrbErrNotDatabase);
    }
    return;
  }
  if (!allowNew) OrbFailOSErr(kOrbErrNotDatabase);
  fFileUserFormat = fUserFormat = Manager()->getUserFormat(this);
  fClassCount = 0;
  fNextID = 1;
  dropFreeTree();
  fFreeHead.setMark(0);
  fClassHead.releaseRoot();
  fClassHead.setMark(0);
  if (stream != nullptr && !stream->getReadFormat())
    stream->setReadFormat(Manager()->getFormat(stream, false, fVersion, fFileUserFormat));
  if (stream == nullptr || !stream->getReadFormat()) OrbFailOSErr(kOrbErrBadData);
  stream->setLength(stream->getReadFormat()->getHeaderLength(), false);
  fHeaderDirty = false;
}

void COrbDatabaseBase::checkClassDirectory() {
  if (fClassCount == 0 || fClassHead.getMark() == 0) return;
  // A root that cannot be read at all is left to the lookups that need it: the
  // classes its damage does not reach stay usable.
  bool holds = true;
  try {
    TOrbSwizzler<COrbCollection> root;
    getClassRoot(root, false);
    holds = !root || root->getCount() > 0;
  } catch (int32_t) {
  }
  // Conversion reads the tree again by the same layout.
  fClassHead.releaseRoot();
  if (!holds) OrbFailure(kOrbErrBadData, "the class directory is empty while the header counts classes");
}

void COrbDatabaseBase::updateHeader(COrbContainerStream* stream, uint32_t mark) {
  const COrbFormat* format = stream->getWriteFormat().get();
  if (format == nullptr) format = getOutputFormat();
  COrbIOFocus focus(stream, mark, kOrbIOUpdate);
  focus.enter();
  stream->writeULong(format->getUserFormat(), kOrbSystemTag);
  stream->writeULong(fFreeHead.getMark(), kOrbSystemTag);
  stream->writeULong(fClassHead.getMark(), kOrbSystemTag);
  stream->writeULong(fClassCount, kOrbSystemTag);
  stream->writeLong(fNextID, kOrbSystemTag);
  stream->writeULong(format->getVersion(), kOrbSystemTag);
  if (format->getVersion() >= kOrbLongHeaderVersion) {
    const int32_t markSize = format->getMarkSize();
    stream->writeUShort(uint16_t(markSize), kOrbSystemTag);
    if (markSize > 4) {
      stream->writeULong(0, kOrbSystemTag);
      stream->writeULong(0, kOrbSystemTag);
    }
    stream->writeLong(getID(), kOrbSystemTag);
    const_cast<COrbFormat*>(format)->writeObject(stream);
  }
  if (stream == fStream.get()) fHeaderDirty = false;
}

void COrbDatabaseBase::getInputFormat() {
  if (fStream && fStream->getReadFormat()) return;
  if (!fPendingFormat) fPendingFormat = Manager()->getFormat(nullptr, false, fVersion, fFileUserFormat);
  if (fStream) fStream->setReadFormat(fPendingFormat);
}

COrbFormat* COrbDatabaseBase::getOutputFormat() const {
  if (fAltStream && fAltStream->getWriteFormat()) return fAltStream->getWriteFormat().get();
  if (fStream && fStream->getWriteFormat()) return fStream->getWriteFormat().get();
  auto* self = const_cast<COrbDatabaseBase*>(this);
  COrbContainerStream* stream = outputStream();
  if (stream != nullptr) {
    stream->setWriteFormat(Manager()->getFormat(stream, true, fVersion, Manager()->getUserFormat(this)));
    return stream->getWriteFormat().get();
  }
  if (!self->fPendingFormat)
    self->fPendingFormat = Manager()->getFormat(nullptr, false, fVersion, fFileUserFormat);
  return self->fPendingFormat.get();
}

void COrbDatabaseBase::setUserFormat(uint32_t userFormat) {
  fUserFormat = userFormat;
  fHeaderDirty = true;
}

bool COrbDatabaseBase::isOrbDB(uint32_t userFormat, uint32_t version) {
  if (!fStream) return false;
  if (isOpen()) {
    return (userFormat == 0 || userFormat == fFileUserFormat) &&
           (version != 0 ? fVersion == version : KnownVersion(fVersion));
  }
  // Only the header is looked at: the file is neither recovered nor upgraded.
  bool answer = false;
  try {
    fStream->open(kOrbPermRead);
    readHeader(false);
    answer = (userFormat == 0 || userFormat == fFileUserFormat) &&
             (version != 0 ? fVersion == version : KnownVersion(fVersion));
  } catch (int32_t) {
  }
  try {
    fStream->close();
  } catch (int32_t) {
  }
  fStream->setReadFormat(nullptr);
  IOrbDatabaseBase();
  return answer;
}
