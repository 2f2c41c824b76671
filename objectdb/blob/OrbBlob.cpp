/*
 * Manages a block of bytes that belongs to an owner object and can lie in memory, in a file extent
 * or in both. Reading a record brings in only mark and length; the bytes follow on first use and
 * can be dropped again while they are unchanged. New contents come in through setBlob, which
 * records the owner before it changes the blob, and the extent is reported to the journal before
 * its bytes are overwritten. Bytes read from the database file are charged to the shared cache,
 * and fCounted remembers that charge so that it is given back once.
 */
#include "objectdb/blob/OrbBlob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecyclable.h"

namespace {

COrbPersistBase* PersistOwner(COrbParent* owner) {
  return owner != nullptr && owner->isPersistObject() ? static_cast<COrbPersistBase*>(owner) : nullptr;
}

// Records a change of the owner. A clean stored owner is journalled first, as a
// write gate does, so that its record can be rolled back.
void MarkOwnerChanged(COrbParent* owner) {
  if (owner == nullptr) return;
  if (COrbPersistBase* object = PersistOwner(owner)) {
    COrbPersistGate gate(object, kOrbWriteGate);
    return;
  }
  owner->setDirty(2, nullptr);
}

void* AllocateBytes(int32_t length) { return OrbFailNil(std::malloc(size_t(length))); }

}  // namespace

// Marks the owner busy and, with blobToo, the blob in progress. The earlier states are saved and
// put back, so the end of an inner scope does not clear the mark of an outer one.
EOrbBlob::Busy::Busy(EOrbBlob& blob, bool blobToo)
    : fBlob(blob), fBlobToo(blobToo), fWasInProgress(blob.isInProgress()), fOwner(PersistOwner(blob.fOwner)) {
  if (fBlobToo) blob.setFlag(kInProgress, true);
  if (fOwner != nullptr) fOwnerWasBusy = fOwner->setBusy(true);
}

EOrbBlob::Busy::~Busy() {
  if (fBlobToo) fBlob.setFlag(kInProgress, fWasInProgress);
  if (fOwner != nullptr) fOwner->setBusy(fOwnerWasBusy);
}

EOrbBlob::EOrbBlob(COrbParent* owner, bool option)
    : fOwner(owner), fFlags(uint8_t(kOwnsBuffer | (option ? kOption : 0))) {}

// The copy has bytes of its own and never shares the source's extent. Reading the source may load
// it, hence the cast; the dirty and in-progress flags are not taken over.
EOrbBlob::EOrbBlob(const EOrbBlob& other)
    : fOwner(other.fOwner), fFlags(uint8_t(other.fFlags & (kOwnsBuffer | kLocked | kOption))) {
  const void* bytes = const_cast<EOrbBlob&>(other).getBlob();
  if (bytes != nullptr) createBlob(bytes, other.fLength);
}

EOrbBlob::~EOrbBlob() {
  // Only memory is released here; the extent stays in the file for the stored record.
  freeBlob();
  fOwner = nullptr;
}

int32_t EOrbBlob::getFileLength(const COrbFormat* format) {
  // Mark and length: 8 + 4 = 12 bytes for mark sizes of 5 and more, otherwise 4 + 4 = 8.
  return (format != nullptr && format->getMarkSize() >= 5 ? 8 : 4) + 4;
}

COrbDatabase* EOrbBlob::ownerDatabase(COrbDatabase* database) const {
  // A database passed in wins over the owner's, which matters while the owner does not know its
  // database yet.
  if (database != nullptr) return database;
  return fOwner != nullptr ? fOwner->getDatabase() : nullptr;
}

void EOrbBlob::journalExtent(COrbDatabase* database) const {
  if (fMark == 0 || fLength <= 0) return;
  if (COrbDatabase* target = ownerDatabase(database)) target->journalBlob(fMark, fLength);
}

void EOrbBlob::ChangeCacheUsed(int32_t size) {
  // Room is made before the bytes are charged, and a cache size of 0 turns the check off. With
  // size 100, reserve 5, 90 used and 20 wanted, 110 exceeds 95 and Recycle(20) runs. The 64-bit
  // sums cannot overflow.
  if (COrbRecyclable::GetCacheSize() > 0 &&
      int64_t(COrbRecyclable::GetCacheUsed()) + size >
          int64_t(COrbRecyclable::GetCacheSize()) - COrbRecyclable::GetReserveSize())
    COrbRecyclable::Recycle(size);
  COrbRecyclable::IncrementCacheUsed(size);
}

const void* EOrbBlob::getBlob(COrbDatabase* database) {
  if (fBytes != nullptr) return fBytes;
  if (fMark == 0 || fLength <= 0) return nullptr;
  COrbDatabase* db = ownerDatabase(database);
  COrbContainerStream* stream = db != nullptr ? db->getContainerStream() : nullptr;
  if (stream == nullptr) OrbFailure(kOrbErrBadData, "Blob without its database!");
  // Subtracting after the mark has been tested avoids a wrapped mark + length: in a file of 1000
  // bytes, mark 990 leaves room for 10.
  if (fMark > stream->getLength() || uint32_t(fLength) > stream->getLength() - fMark)
    OrbFailure(kOrbErrBadData, "Blob beyond the end of the file!");
  Busy busy(*this, false);
  int32_t length = fLength;
  fBytes = static_cast<unsigned char*>(stream->readBlob(fMark, length, getOption(), kOrbSystemTag));
  // readBlob has already charged the cache for these bytes; freeBlob gives the charge back.
  fCounted = fBytes != nullptr;
  return fBytes;
}

bool EOrbBlob::getBlobChunk(int32_t offset, int32_t count, void* destination) {
  if (fLength <= 0 || offset < 0 || offset >= fLength) return false;
  // The count is cut at the end of the blob: length 100, offset 90 and count 50 copy 10 bytes. The
  // caller is not told of the shorter count.
  const int32_t n = std::min(count, fLength - offset);
  if (n <= 0) return true;
  if (fBytes != nullptr) {
    std::memcpy(destination, fBytes + offset, size_t(n));
    return true;
  }
  COrbDatabase* db = ownerDatabase();
  COrbContainerStream* stream = db != nullptr ? db->getContainerStream() : nullptr;
  if (fMark == 0 || stream == nullptr) return false;
  if (fMark > stream->getLength() || uint32_t(fLength) > stream->getLength() - fMark)
    OrbFailure(kOrbErrBadData, "Blob beyond the end of the file!");
  Busy busy(*this, false);
  // Reads just the wanted part from the file; the blob itself stays unloaded and the cache is not
  // charged.
  COrbIOFocus focus(stream, fMark + uint32_t(offset), kOrbIORead);
  focus.enter();
  stream->readChunk(destination, n, kOrbSystemTag);
  return true;
}

// Takes over the malloc'd buffer; length 0 empties the blob. An extent of the same length is kept,
// otherwise it is freed and a new one is obtained if the owner has a place in the file.
void EOrbBlob::setBlob(void* buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length != 0)) OrbFailure(kOrbErrBadData, "Blob without its bytes!");
  Busy busy(*this);
  // Bytes read from the file go first: they can be read again, and they count
  // against the cache that recording the owner may need.
  if (fCounted && fBytes != buffer) freeBlob();
  // The owner is recorded (and journalled) before anything else changes, so that a
  // failure leaves the blob as it was.
  MarkOwnerChanged(fOwner);
  if (fBytes != nullptr && fBytes != buffer && (fFlags & kOwnsBuffer) != 0) std::free(fBytes);
  fBytes = nullptr;
  // Reached with a charge only when the same buffer is installed again. It must precede the change
  // of fLength, which is the amount charged.
  if (fCounted) COrbRecyclable::DecrementCacheUsed(fLength);
  fCounted = false;
  bool kept = false;
  if (fMark != 0 && fLength != 0) {
    if (length == fLength) {
      kept = true;
    } else {
      const uint32_t mark = fMark;
      const int32_t oldLength = fLength;
      // Cleared before the space is freed, so that a failure there leaves no mark pointing at the
      // extent.
      fMark = 0;
      fLength = 0;
      if (COrbDatabase* db = ownerDatabase()) db->freeSpace(mark, oldLength);
    }
  }
  setFlag(kDirty, true);
  setFlag(kOwnsBuffer, true);
  fBytes = static_cast<unsigned char*>(buffer);
  fLength = length;
  const COrbPersistBase* owner = PersistOwner(fOwner);
  // An owner without a mark is not stored yet; its blob gets space later, in add.
  if (!kept && length != 0 && owner != nullptr && owner->getMark() != 0) {
    if (COrbDatabase* db = ownerDatabase()) fMark = db->getSpace(length);
  }
  // Covers a kept extent and a new one alike, as either may hold committed bytes.
  journalExtent();
}

void EOrbBlob::adoptBlob(void* buffer, int32_t length) {
  // The buffer is given away in either case: on failure it is freed here unless the blob had
  // already taken it.
  try {
    setBlob(buffer, length);
  } catch (...) {
    // Bytes the blob took before the failure are its own now.
    if (fBytes != buffer) std::free(buffer);
    throw;
  }
}

void EOrbBlob::createBlob(const void* bytes, int32_t length, bool) {
  if (length < 0) OrbFailure(kOrbErrBadData, "Blob without its bytes!");
  // No allocation for length 0, as malloc(0) may return null. Null bytes with a positive length
  // leave the new buffer's contents unset.
  void* buffer = length > 0 ? AllocateBytes(length) : nullptr;
  if (bytes != nullptr && length > 0) std::memcpy(buffer, bytes, size_t(length));
  adoptBlob(buffer, length);
}

void* EOrbBlob::exchangeBlob(void* buffer, int32_t length, int32_t& oldLength) {
  if (length < 0 || (buffer == nullptr && length != 0)) OrbFailure(kOrbErrBadData, "Blob without its bytes!");
  // Loads the old bytes first, so that the caller receives them even if they were still only in
  // the file. The caller must free what is returned.
  getBlob();
  oldLength = fBytes != nullptr ? fLength : 0;
  unsigned char* old = fBytes;
  const bool owned = (fFlags & kOwnsBuffer) != 0;
  const bool counted = fCounted;
  if (old != nullptr && !owned) {
    // Borrowed bytes stay their lender's: the caller gets a copy.
    old = static_cast<unsigned char*>(AllocateBytes(fLength));
    std::memcpy(old, fBytes, size_t(fLength));
  } else if (old != nullptr) {
    // No longer the blob's to free: setBlob lets go of them as of borrowed bytes.
    setFlag(kOwnsBuffer, false);
    if (counted) COrbRecyclable::DecrementCacheUsed(fLength);
    // With fCounted off, setBlob also skips its early release, so after a failure fBytes still
    // tells whether the old bytes are installed.
    fCounted = false;
  }
  try {
    setBlob(buffer, length);
  } catch (...) {
    // The old bytes are still in place: ownership and cache charge are restored. Otherwise the
    // caller will not get them, and they are freed.
    if (old != nullptr && fBytes == old) {
      setFlag(kOwnsBuffer, owned);
      fCounted = counted;
      if (counted) COrbRecyclable::IncrementCacheUsed(fLength);
    } else {
      std::free(old);
    }
    throw;
  }
  return old;
}

void EOrbBlob::update(const EOrbBlob& source) {
  if (&source == this) return;
  // A new length is installed whole below, so a failure before then keeps this blob.
  if (source.fLength == 0) {
    if (fLength != 0) setBlob(nullptr, 0);
    return;
  }
  const void* from = const_cast<EOrbBlob&>(source).getBlob();
  if (from == nullptr) OrbFailure(kOrbErrNoMemory, nullptr);
  // Equal lengths are copied in place, which keeps both the buffer and the extent; another length
  // needs a new buffer.
  if (source.fLength == fLength) {
    auto* mine = static_cast<unsigned char*>(const_cast<void*>(getBlob()));
    if (mine == nullptr) OrbFailure(kOrbErrNoMemory, nullptr);
    // The owner is recorded (and journalled) before its bytes change.
    setDirty(true);
    std::memcpy(mine, from, size_t(fLength));
    return;
  }
  void* copy = AllocateBytes(source.fLength);
  std::memcpy(copy, from, size_t(source.fLength));
  adoptBlob(copy, source.fLength);
}

void EOrbBlob::steal(EOrbBlob& source) {
  if (&source == this) return;
  // Memory and extent go before the fields are replaced: the cache charge is computed from the old
  // length, and the extent is returned to the old owner's database.
  freeBlob();
  if (fMark != 0 && fLength > 0) {
    if (COrbDatabase* db = ownerDatabase()) db->freeSpace(fMark, fLength);
  }
  fOwner = source.fOwner;
  fMark = source.fMark;
  fLength = source.fLength;
  fBytes = source.fBytes;
  fCounted = source.fCounted;
  fFlags = uint8_t(source.fFlags & (kOwnsBuffer | kLocked | kOption));
  // The source is emptied so that its destructor does not free bytes that now belong here.
  source.fBytes = nullptr;
  source.fCounted = false;
  source.fMark = 0;
  source.fLength = 0;
  setDirty(true);
}

// Mark and length survive, so getBlob can read stored bytes again. Borrowed bytes are let go of
// without being freed.
void EOrbBlob::freeBlob() {
  if (fBytes == nullptr) return;
  if ((fFlags & kOwnsBuffer) != 0) std::free(fBytes);
  fBytes = nullptr;
  if (fCounted) COrbRecyclable::DecrementCacheUsed(fLength);
  fCounted = false;
}

bool EOrbBlob::purge(int32_t* out) {
  if (fBytes == nullptr) return true;
  // Dirty bytes may exist nowhere else, and bytes in use or locked must stay where they are.
  if ((fFlags & (kDirty | kInProgress | kLocked)) != 0) return false;
  freeBlob();
  // Sets the caller's value to 0 once the cache is down to the goal: with goal 80 and 75 in use it
  // is cleared, with 85 it is left alone.
  if (out != nullptr && COrbRecyclable::GetRecycleGoal() >= COrbRecyclable::GetCacheUsed()) *out = 0;
  return true;
}

bool EOrbBlob::revert() {
  setFlag(kDirty, false);
  // The bytes of a stored blob are dropped and its length is 0 until readObject supplies mark and
  // length again. Without an extent the bytes are the only copy and stay.
  if (fMark != 0) {
    freeBlob();
    fLength = 0;
  }
  return true;
}

void EOrbBlob::add(COrbDatabase* database) {
  if (isLocked() || fBytes == nullptr) return;
  Busy busy(*this, false);
  if (fMark == 0) fMark = database->getSpace(fLength);
  // The owner is entering the database and is written whole: only the bytes are
  // marked.
  setFlag(kDirty, true);
  // The owner may not know its database yet: the extent is reported to the one it
  // enters, since reused space may hold another object's committed bytes.
  journalExtent(database);
}

void EOrbBlob::remove(COrbDatabase* database) {
  if (fMark == 0 || isLocked()) return;
  // The bytes are fetched while the extent is still the blob's, so that a removed blob can be
  // added again.
  getBlob(database);
  const uint32_t mark = fMark;
  fMark = 0;
  if (fLength > 0) database->freeSpace(mark, fLength);
}

// Answers true only when the blob moved to another extent, since the owner's record then holds an
// outdated mark. The bytes themselves are written later by writeObject.
bool EOrbBlob::commit(COrbContainerStream* stream, bool force, bool compact) {
  if (isInProgress() || fMark == 0) return false;
  if (!isDirty()) {
    if (!force) return false;
    // A forced commit loads clean bytes and marks them dirty, so that writeObject writes them too.
    getBlob(stream->getDatabase());
    setFlag(kDirty, true);
  }
  if (!compact || fLength <= 0) return false;
  COrbDatabase* db = stream->getDatabase();
  if (db == nullptr) return false;
  Busy busy(*this);
  // The bytes move with the blob: they are read from the old extent first.
  getBlob(db);
  const uint32_t before = db->getSpaceBefore(fLength, fMark, false);
  if (before == 0) return false;
  // The target is journalled before it is used. If that is refused, the new space is returned and
  // the blob stays where it is.
  if (!db->journalBlob(before, fLength)) {
    db->freeSpace(before, fLength);
    return false;
  }
  db->freeSpace(fMark, fLength);
  fMark = before;
  setFlag(kDirty, true);
  return true;
}

void EOrbBlob::readObject(COrbStream* stream, uint32_t tag) {
  if (stream->isContainerStream()) {
    uint32_t mark = 0;
    static_cast<COrbContainerStream*>(stream)->readMark(mark, kOrbBlobMarkTag);
    const int32_t length = stream->readLong(kOrbBlobLengthTag);
    if (length < 0) OrbFailure(kOrbErrBadData, "Blob of a negative length!");
    // Old bytes are released before fLength changes, because their cache charge is taken from it.
    freeBlob();
    fMark = mark;
    fLength = length;
    setFlag(kDirty, false);
    return;
  }
  int32_t length = fLength;
  void* bytes = stream->readBlob(fMark, length, getOption(), tag);
  // Nothing was read, so the blob keeps what it had.
  if (bytes == nullptr) return;
  // Installed bytes are counted only once they come from the database file.
  COrbRecyclable::DecrementCacheUsed(length);
  adoptBlob(bytes, length);
}

void EOrbBlob::writeObject(COrbStream* stream, uint32_t tag) {
  const bool file = stream->isContainerStream();
  if (file) {
    static_cast<COrbContainerStream*>(stream)->writeMark(fMark, kOrbBlobMarkTag);
    stream->writeLong(fLength, kOrbBlobLengthTag);
    // Clean bytes are already in their extent, so mark and length are enough.
    if (!isDirty() || isInProgress()) return;
  }
  const void* bytes = getBlob();
  if (bytes != nullptr) {
    // Mark 0 is the file's header: bytes without an extent are an error, never
    // written there.
    if (file && fMark == 0) OrbFailure(kOrbErrBadData, "Blob without file space!");
    Busy busy(*this);
    stream->writeBlob(bytes, fMark, fLength, tag);
  } else if (!file) {
    // Another kind of stream gets an entry even for a blob without bytes, as readObject makes a
    // readBlob call there in any case.
    stream->writeBlob(nullptr, fMark, fLength, tag);
  }
  // Writing to another kind of stream does not store the bytes in the database, so they stay
  // dirty.
  if (file) setFlag(kDirty, false);
}

// Returns the earlier state so that the caller can put it back.
bool EOrbBlob::setLocked(bool locked) {
  const bool was = isLocked();
  setFlag(kLocked, locked);
  return was;
}

void EOrbBlob::setDirty(bool dirty) {
  // The owner comes first, so that a failure while recording it leaves the flag unchanged.
  if (dirty) MarkOwnerChanged(fOwner);
  setFlag(kDirty, dirty);
  if (dirty) journalExtent();
}

// ---- array variant

void EOrbBlobArrayBase::readObject(COrbStream* stream, uint32_t tag) {
  // The three numbers follow the blob in the same order in which writeObject puts them out.
  EOrbBlob::readObject(stream, tag);
  fDelta = stream->readLong(kOrbArrayDeltaTag);
  fCount = stream->readLong(kOrbArrayCountTag);
  fSlots = stream->readLong(kOrbArraySlotsTag);
}

void EOrbBlobArrayBase::writeObject(COrbStream* stream, uint32_t tag) {
  EOrbBlob::writeObject(stream, tag);
  stream->writeLong(fDelta, kOrbArrayDeltaTag);
  stream->writeLong(fCount, kOrbArrayCountTag);
  stream->writeLong(fSlots, kOrbArraySlotsTag);
}

// ---- gate

void COrbBlobGate::lockBlob(EOrbBlob* blob, uint32_t) { blobLoaded(blob); }

void COrbBlobGate::blobLoaded(EOrbBlob* blob) {
  if (fKind != kOrbBlobWriteGate || blob == nullptr || blob->getLength() <= 0) return;
  COrbPersistBase* owner = PersistOwner(blob->getOwner());
  if (owner == nullptr || !owner->isPermanent()) return;
  // Only a clean owner's extent is journalled here; one that already has a dirty level is passed
  // over.
  if (owner->getDirtyLevel() != 0) return;
  if (COrbDatabase* db = owner->getDatabase()) db->journalBlob(blob->getMark(), blob->getLength());
}
