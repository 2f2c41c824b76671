#include "objectdb/file/OrbFileStream.h"

#include <cerrno>
#include <cstring>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/file/OrbTextEnv.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"

namespace {

static_assert(kOrbErrInUse == EBUSY);

// Opens are tried again this often when the file is replaced under them.
constexpr int kOpenAttempts = 3;

// Takes the writer's lock of the file at path, open as handle, and answers the
// lock's own handle (kOrbNoFile where the open itself keeps writers out); or
// closes the file and fails.
OrbFileHandle LockForWriting(OrbFileHandle handle, const char* path) {
  bool busy = false;
  OrbFileHandle lock = kOrbNoFile;
  const int32_t error = OrbFileLockForWriting(handle, path, lock, busy);
  if (error == 0) return lock;
  OrbFileClose(handle);
  if (busy) OrbFailure(kOrbErrInUse, "File is open for writing elsewhere!");
  OrbFailure(error, "File lock failed!");
}

}  // namespace

void COrbFileStream::observe(OrbFileOp op, uint32_t offset, uint32_t length, const char* message) {
  if (!OrbFileIOObserved()) return;
  const COrbString* spec = getFileSpec();
  OrbFileIOCheck(op, spec != nullptr ? spec->c_str() : "", offset, length, message);
}

COrbFileStream::~COrbFileStream() {
  try {
    close();
  } catch (int32_t) {
  }
  if (fHandle != kOrbNoFile) OrbFileClose(fHandle);
  if (fLockHandle != kOrbNoFile) OrbFileClose(fLockHandle);
}

int32_t COrbFileStream::getClassID() const { return kOrbFileStreamClassID; }

const COrbFileLocation* COrbFileStream::fileLocation() const {
  return dynamic_cast<const COrbFileLocation*>(getLocation());
}

COrbFileLocation* COrbFileStream::fileLocation() {
  if (getLocation() == nullptr) {
    COrbFileLocation location(getType(), 0);
    setLocation(&location);
  }
  return dynamic_cast<COrbFileLocation*>(getLocation());
}

COrbDatabaseBase* COrbFileStream::targetDatabase() const {
  COrbContainerLocation* location = getLocation();
  return location != nullptr ? location->getTargetDatabase(false) : nullptr;
}

uint32_t COrbFileStream::getCreator() const {
  if (getLocation() == nullptr) return COrbContainerStream::getCreator();
  const COrbDatabaseBase* database = targetDatabase();
  return database != nullptr ? database->getCreator() : kOrbSystemTag;
}

uint32_t COrbFileStream::getType() const {
  if (getLocation() == nullptr) return COrbContainerStream::getType();
  const COrbDatabaseBase* database = targetDatabase();
  return database != nullptr ? database->getType() : 0;
}

void COrbFileStream::setCreator(uint32_t creator) {
  if (COrbDatabaseBase* database = targetDatabase()) database->setCreator(creator);
}

void COrbFileStream::setType(uint32_t type) {
  if (getLocation() == nullptr) {
    COrbFileLocation location(type, 0);
    setLocation(&location);
    return;
  }
  getLocation()->setType(type);
  if (COrbDatabaseBase* database = targetDatabase()) database->setType(type);
}

uint32_t COrbFileStream::measure() const {
  uint64_t end = 0;
  if (const int32_t error = OrbFileLength(fHandle, end); error != 0) OrbFailure(error, kOrbMsgGetLength);
  if (end > UINT32_MAX) OrbFailOSErr(kOrbErrLimit);
  return static_cast<uint32_t>(end);
}

void COrbFileStream::open(uint32_t permission) {
  OrbFileAccess access;
  switch (permission) {
    case kOrbPermRead:
    case kOrbPermReadAlt: access = OrbFileAccess::kRead; break;
    case kOrbPermReadWrite: access = OrbFileAccess::kReadWrite; break;
    case kOrbPermWrite: access = OrbFileAccess::kWrite; break;
    default: OrbFailure(EINVAL, "Error, could not understand file open permission string");
  }
  const bool writing = (permission & 0x40000000) != 0;
  setReadOnly(!writing);
  const COrbFileLocation* location = static_cast<const COrbFileStream*>(this)->fileLocation();
  if (location == nullptr) OrbFailure(EINVAL, "File open failed!");
  const char* path = location->getUsableFileSpec("File open failed!");
  OrbFileHandle handle = kOrbNoFile;  // set by each attempt; GCC cannot see the failures throw
  for (int attempt = 1;; ++attempt) {
    if (isJournal()) {
      // A journal reached through a planted link would have recovery write, and
      // truncate, whatever the link names.
      if (const int32_t error = OrbFileOpen(path, access, kOrbOpenNoFollow, handle); error != 0)
        OrbFailure(error, "File open failed!");
    } else {
      handle = COrbEnvironment::GetTextEnv()->openFile(OrbPathToWide(path).c_str(), permission);
    }
    // A journal is opened only by the database whose writer's lock covers it.
    if (!writing || isJournal()) break;
    const OrbFileHandle lock = LockForWriting(handle, path);
    if (OrbFileStillNamed(handle, path)) {
      fLockHandle = lock;
      break;
    }
    if (lock != kOrbNoFile) OrbFileClose(lock);
    OrbFileClose(handle);
    if (attempt == kOpenAttempts) OrbFailure(kOrbErrInUse, "File is open for writing elsewhere!");
  }
  fHandle = handle;
  // What an earlier writer left may not be on disk yet.
  fUnsynced = writing;
  uint32_t size = measure();
  fLength = size;
  setRealLength(size);
  fZerosFrom = size;
}

void COrbFileStream::close() {
  if (!isOpen()) return;
  COrbContainerStream::close();
  fView.drop();
  const OrbFileHandle handle = fHandle;
  fHandle = kOrbNoFile;
  fZerosFrom = UINT32_MAX;
  // The writer's lock goes after the file's last write.
  struct Unlock {
    OrbFileHandle& lock;
    ~Unlock() {
      if (lock != kOrbNoFile) OrbFileClose(lock);
      lock = kOrbNoFile;
    }
  } unlock{fLockHandle};
  if (const int32_t error = OrbFileClose(handle); error != 0) OrbFailure(error, "File close failed!");
}

void COrbFileStream::create() {
  const COrbFileLocation* location = fileLocation();
  if (!isJournal()) {
    location->create(getCreator());
    return;
  }
  // A journal is made only where none exists; whatever stands there, a link
  // included, is not written through.
  // Its bytes and name are made durable before a block of it can count.
  OrbFileHandle handle = kOrbNoFile;
  if (const int32_t error = OrbFileCreateNew(location->getUsableFileSpec("File create failed!"), handle); error != 0)
    OrbFailure(error, "File create failed!");
  if (const int32_t error = OrbFileClose(handle); error != 0) OrbFailure(error, "File close failed!");
}

void COrbFileStream::flush(bool sync) {
  COrbContainerStream::flush(sync);
  // A sync with nothing written since the last one protects nothing. Data and
  // length are what a commit needs durable; times are not (fdatasync).
  if (!sync || !isOpen() || !fUnsynced) return;
  observe(OrbFileOp::kSync, 0, 0, kOrbMsgFlush);
  if (const int32_t error = OrbFileSyncData(fHandle); error != 0) OrbFailure(error, kOrbMsgFlush);
  fUnsynced = false;
}

void COrbFileStream::setLength(uint32_t length, bool really) {
  float maximum = COrbEnvironment::FEnvironment != nullptr
                      ? COrbEnvironment::FEnvironment->getMaxFileLength()
                      : 4294967296.0f;
  if (static_cast<float>(length) > maximum) OrbFailOSErr(kOrbErrLimit);
  // Bytes that the truncation cuts off are not written first: that would only cost
  // space the file system may not have (a rollback on a full disk must not fail).
  if (really && length < getLength()) discardBlocks(length);
  COrbContainerStream::setLength(length, false);
  if (!really) return;
  // The file already has this length: cutting it to the same length changes nothing.
  if (length == getRealLength() && measure() == length) return;
  resize(length);
}

void COrbFileStream::reserveLength(uint32_t length) {
  if (length <= getRealLength()) return;
  resize(length);
}

void COrbFileStream::resize(uint32_t length) {
  observe(OrbFileOp::kSetLength, length, 0, kOrbMsgSetLength);
  if (length < fZerosFrom) fZerosFrom = length;
  if (length < getRealLength()) getBlockList().ownBytesFrom(length);
  const int32_t error = OrbFileResize(fHandle, measure(), length);
  fUnsynced = true;
  if (error != 0) OrbFailure(error, kOrbMsgSetLength);
  setRealLength(length);
}

uint32_t COrbFileStream::getCurrentLength() const {
  if (!isOpen()) return 256;
  return measure();
}

const COrbString* COrbFileStream::getFileSpec() {
  const COrbFileLocation* location = static_cast<const COrbFileStream*>(this)->fileLocation();
  return location != nullptr ? location->getFileSpec() : nullptr;
}

void COrbFileStream::getName(COrbString& name) const {
  if (const COrbFileLocation* location = fileLocation()) location->getName(name);
  else name = COrbString();
}

void COrbFileStream::getPathName(COrbString& path) const {
  if (const COrbFileLocation* location = fileLocation()) location->getPathName(path);
  else path = COrbString();
}

void COrbFileStream::getName(COrbUnicode& name) const {
  if (const COrbFileLocation* location = fileLocation()) location->getName(name);
  else name = COrbUnicode();
}

void COrbFileStream::getPathName(COrbUnicode& path) const {
  if (const COrbFileLocation* location = fileLocation()) location->getPathName(path);
  else path = COrbUnicode();
}

void COrbFileStream::setFileSpec(const COrbString* fileSpec) { fileLocation()->setFileSpec(fileSpec); }
void COrbFileStream::setPathName(const COrbString& path) { fileLocation()->setPathName(path); }
void COrbFileStream::setPathName(const COrbUnicode& path) { fileLocation()->setPathName(path); }

bool COrbFileStream::existsOnDisk() const {
  const COrbFileLocation* location = fileLocation();
  return location != nullptr && location->exists();
}

void COrbFileStream::remove() { fileLocation()->removeContainer(); }

const unsigned char* COrbFileStream::showBlock(uint32_t offset) {
  if (fLockHandle == kOrbNoFile) return nullptr;
  return fView.at(fHandle, offset, kOrbIOBlockSize, getRealLength());
}

void COrbFileStream::reallyReadChunk(void* buffer, uint32_t offset, int32_t length) {
  if (fLockHandle != kOrbNoFile) {
    if (const unsigned char* shown = fView.at(fHandle, offset, uint32_t(length), getRealLength())) {
      std::memcpy(buffer, shown, size_t(length));
      return;
    }
  }
  uint32_t got = 0;
  const int32_t error = OrbFileRead(fHandle, buffer, uint32_t(length), offset, got);
  if (error != 0) OrbFailure(error, "File read failed!");
  if (got != uint32_t(length)) OrbFailure(EIO, "File read failed!");
}

void COrbFileStream::reallyWriteChunk(const void* source, uint32_t offset, int32_t length) {
  observe(OrbFileOp::kWrite, offset, uint32_t(length), "File write failed!");
  fUnsynced = true;
  // Raised before the write: a write that fails part way may have left bytes.
  const uint64_t end = uint64_t(offset) + uint32_t(length);
  if (end > fZerosFrom) fZerosFrom = end > UINT32_MAX ? UINT32_MAX : uint32_t(end);
  if (const int32_t error = OrbFileWrite(fHandle, source, uint32_t(length), offset); error != 0)
    OrbFailure(error, "File write failed!");
}
