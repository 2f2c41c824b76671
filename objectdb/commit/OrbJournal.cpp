// The undo journal "<database path>.jnl".
//
// Layout (big-endian): word 0 the mark of the sealed block (0: none), word 4 the end
// of its sealed records. The block, at 8: the database length when it started, its
// salt (never 0), then records of (mark, length n, n bytes, zero padding to a
// multiple of 8), the first of them the 256-byte header at mark 0. A record of length
// below 1 is a terminator: each commit ends the records it made complete with one
// whose mark is their seal (OrbJournalSeal.h), taken over the stretch from the block
// head or from the terminator before, and continued from the seal before it or, for
// the first stretch, from the salt.
//
// Every record holds bytes of the file as they were when it was journalled, and no
// range is written to the file before its record is sealed and synced. The journal
// keeps its length and name from commit to commit: a commit ends by clearing word 0
// and writing the next block's salt in place, synced (COMMIT.md: the states and what
// each sync protects). Recovery trusts a block only while word 0 names it, and in it
// only the stretches up to the last seal that matches, below word 4: a stretch torn
// by a crash in its sync fails its seal, and records an earlier block left were
// sealed under another salt. It applies the trusted records last to first, so that
// a range journalled again after a recycling commit wrote it gets its oldest image,
// the one of the last full commit.
//
// A block whose salt is 0 was left by a version that kept a marker file beside the
// journal (OrbJournalMarker.cpp): it is trusted, up to word 4 when that is set,
// unless the marker names the database.
//
// Before a rollback writes a byte, the block is checked against what commits leave,
// so that a damaged journal neither cuts nor grows the file: it starts with its head
// and the 256-byte header record at mark 0; the saved length is 0 (the file was
// empty: the header image is all zero) or at least a header long with an image of a
// known version; and a saved length beyond the file on disk is reached only through
// records that join the file's present end, one after another (the tails shortening
// commits cut off). A journal that fails is refused with -84 and neither file is
// touched.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "objectdb/commit/OrbJournalSeal.h"
#include "objectdb/commit/OrbJournalState.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/file/OrbByteOrder.h"
#include "objectdb/file/OrbFileIO.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/file/OrbIOBlock.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/file/OrbPlatformFile.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr uint32_t kJournalType = OrbFourCC("OrbJ");
// Every block of this version starts here, over whatever the block before left.
constexpr uint32_t kBlockMark = 8;
constexpr uint32_t kBlockHeadLength = 8;
constexpr uint32_t kRecordHeadLength = 8;
constexpr uint32_t kHeaderLength = 256;
constexpr uint32_t kCopyPiece = 1024;
constexpr uint32_t kJournalPiece = 64 * 1024;

// The journal file grows in steps of this many bytes rather than once per record.
constexpr uint32_t kJournalStep = 64 * 1024;

uint32_t RoundUp8(uint32_t n) { return (n + 7u) & ~7u; }

// Lengthens the journal to end for the record about to be written there. Zeros past
// the last record read as terminators, so the file may run ahead of the records.
void GrowJournal(COrbContainerStream* journal, uint32_t end) {
  if (end > journal->getRealLength() && end <= UINT32_MAX - kJournalStep)
    journal->reserveLength((end + kJournalStep - 1) / kJournalStep * kJournalStep);
  journal->setLength(end, end > journal->getRealLength());
}

COrbString Bounded(const std::string& text) {
  if (text.size() > size_t(COrbString::kMaxLength)) OrbFailure(ENAMETOOLONG, "File open failed!");
  return COrbString(text.c_str());
}

// One write of both words: a lone word would leave its 8-byte unit half written, and
// the cache would read the other half from the file first.
void WriteWords(COrbContainerStream* stream, uint32_t mark, uint32_t first, uint32_t second) {
  unsigned char words[8];
  OrbPutBE32(words, first);
  OrbPutBE32(words + 4, second);
  COrbIOFocus focus(stream, mark, kOrbIOUpdate);
  focus.enter();
  stream->writeChunk(words, int32_t(sizeof words), kOrbSystemTag);
}

uint32_t ReadWord(COrbContainerStream* stream, uint32_t mark) {
  COrbIOFocus focus(stream, mark, kOrbIORead);
  focus.enter();
  return stream->readULong(kOrbSystemTag);
}

// The version word of a header image (offset 20) names a version this engine reads.
bool KnownHeaderVersion(const unsigned char* header) {
  const uint32_t version = uint32_t(header[20]) << 24 | uint32_t(header[21]) << 16 | uint32_t(header[22]) << 8 |
                           uint32_t(header[23]);
  switch (version) {
    case 0x200: case 0x300: case 0x301: case 0x400: case 0x500: case 0x501: case 0x600:
      return true;
    default:
      return (version >> 16) == 0x301;
  }
}

std::string PathOf(const COrbContainerStream* stream) {
  COrbString path;
  stream->getPathName(path);
  return path.c_str();
}

// The salt of a journal's first block: what earlier journals of this name left is
// truncated before it is used, so only the blocks of one journal must differ, and
// each next block takes the salt after (NextSalt). Never 0.
uint32_t FirstSalt() {
  uint64_t z = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(OrbProcessID()) << 32);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  const auto salt = uint32_t(z ^ (z >> 31));
  return salt != 0 ? salt : 1;
}

uint32_t NextSalt(uint32_t salt) { return salt + 1 != 0 ? salt + 1 : 1; }

// The seal of the journal's bytes [from, to), continued from seed.
uint32_t SealOf(COrbContainerStream* journal, uint32_t from, uint32_t to, uint32_t seed) {
  unsigned char piece[kCopyPiece];
  for (uint32_t at = from; at < to;) {
    const uint32_t size = std::min(to - at, kCopyPiece);
    COrbIOFocus in(journal, at, kOrbIORead);
    in.enter();
    journal->readChunk(piece, int32_t(size), kOrbSystemTag);
    seed = OrbSealBytes(seed, piece, size);
    at += size;
  }
  return seed;
}

// Walks the records from `from` (a record head) to end as recovery reads them:
// visit(at, mark, count) for each head, a count below 1 being a terminator, until
// visit answers false or a record does not fit below end. A record whose bytes fit
// but whose padding does not is the last one visited.
template <class Visit>
void WalkRecords(COrbContainerStream* journal, uint32_t from, uint32_t end, Visit visit) {
  for (uint32_t at = from; at <= end && end - at >= kRecordHeadLength;) {
    const uint32_t mark = ReadWord(journal, at);
    const int32_t count = int32_t(ReadWord(journal, at + 4));
    const uint32_t room = end - at - kRecordHeadLength;
    if (count >= 1 && uint32_t(count) > room) return;
    if (!visit(at, mark, count)) return;
    if (count < 1) {
      at += kRecordHeadLength;
    } else if (RoundUp8(uint32_t(count)) > room) {
      return;
    } else {
      at += kRecordHeadLength + RoundUp8(uint32_t(count));
    }
  }
}

// The end of the stretches of the block whose seals match, below end: 0 when no
// stretch is sealed.
uint32_t SealedEnd(COrbContainerStream* journal, uint32_t block, uint32_t end) {
  uint32_t seal = ReadWord(journal, block + 4);
  uint32_t from = block;
  uint32_t trusted = 0;
  WalkRecords(journal, block + kBlockHeadLength, end, [&](uint32_t at, uint32_t mark, int32_t count) {
    if (count >= 1) return true;
    const uint32_t expected = SealOf(journal, from, at, seal);
    if (mark != expected) return false;
    seal = expected;
    trusted = from = at + kRecordHeadLength;
    return true;
  });
  return trusted;
}

enum class JournalHead { kNone, kRead, kUnreadable };

// The first 16 bytes of the journal at path (its two words and the block head at 8):
// kNone when there is no journal or it is shorter; kUnreadable leaves the answer to
// the recovery that opens it.
JournalHead ReadJournalHead(const std::string& path, uint32_t (&words)[4]) {
  OrbFileHandle handle;
  if (const int32_t error = OrbFileOpen(path.c_str(), OrbFileAccess::kRead, kOrbOpenNoFollow, handle); error != 0)
    return OrbFileMissing(error) ? JournalHead::kNone : JournalHead::kUnreadable;
  unsigned char bytes[16];
  uint32_t got = 0;
  const int32_t error = OrbFileRead(handle, bytes, sizeof bytes, 0, got);
  OrbFileClose(handle);
  if (error != 0) return JournalHead::kUnreadable;
  if (got != sizeof bytes) return JournalHead::kNone;
  for (size_t i = 0; i < 4; ++i)
    words[i] = uint32_t(bytes[4 * i]) << 24 | uint32_t(bytes[4 * i + 1]) << 16 | uint32_t(bytes[4 * i + 2]) << 8 |
               uint32_t(bytes[4 * i + 3]);
  return JournalHead::kRead;
}

// Reads bytes of the database file for their record. A range inside one block that
// the block cache holds as the file does is copied from there: the same bytes,
// without a system call (the records of a commit are mostly of leaves just read).
void ReadFileBytes(COrbContainerStream& stream, unsigned char* out, uint32_t at, uint32_t length) {
  const uint32_t inBlock = at % kOrbIOBlockSize;
  if (length > 0 && inBlock + length <= kOrbIOBlockSize) {
    const COrbIOBlock* block = stream.getBlockList().findBlock(at - inBlock);
    if (block != nullptr && block->holdsFileBytes(inBlock, inBlock + length - 1)) {
      std::memcpy(out, block->bytes() + inBlock, length);
      return;
    }
  }
  stream.reallyReadChunk(out, at, int32_t(length));
}

}  // namespace

bool OrbJournalIsIdle(const std::string& journalPath) {
  uint32_t words[4];
  return ReadJournalHead(journalPath, words) == JournalHead::kRead && words[0] < kBlockMark;
}

uint32_t COrbDatabaseBase::committedLength() const {
  return fStream && fStream->isOpen() ? fStream->getRealLength() : 0;
}

COrbContainerStream* COrbDatabaseBase::getJournalStream(int32_t create) {
  if (fJournal) {
    if (create == 1 && fJournal->getLength() == 0) startJournalBlock();
    return fJournal.get();
  }
  if (!fStream) return nullptr;
  auto journal = std::make_unique<COrbFileStream>();
  journal->setJournal(true);
  const COrbString path = Bounded(PathOf(fStream.get()) + ".jnl");
  journal->setFileSpec(&path);
  journal->setType(kJournalType);
  COrbFormatMgr* manager = COrbFormatMgr::FFormatMgr;
  if (manager == nullptr) OrbFailOSErr(kOrbErrBadData);
  journal->setReadFormat(manager->getFormat(journal.get(), false, kOrbCurrentFormatVersion, 0));
  journal->setWriteFormat(manager->getFormat(journal.get(), true, kOrbCurrentFormatVersion, 0));
  bool exists = journal->existsOnDisk();
  if (exists && fCreated) {
    // A journal left by an earlier database of this name is not ours to recover.
    journal->remove();
    if (journal->existsOnDisk()) OrbFailOSErr(kOrbErrJournal);
    if (markerNamesThisDatabase()) deleteMarker();
    exists = false;
  }
  if (!exists) {
    if (create != 1) return nullptr;
    journal->create();
  }
  journal->open(kOrbPermReadWrite);
  fJournal = std::move(journal);
  // Whatever the file holds was not prepared by this open.
  fJournalState = {};
  if (create == 1 && fJournal->getLength() == 0) startJournalBlock();
  return fJournal.get();
}

void COrbDatabaseBase::prepareJournal() {
  COrbContainerStream* journal = fJournal.get();
  const uint32_t salt = FirstSalt();
  journal->setLength(0, true);
  GrowJournal(journal, kBlockMark + kBlockHeadLength);
  WriteWords(journal, 0, 0, 0);
  WriteWords(journal, kBlockMark, 0, salt);
  journal->flush(true);
  // The database's file may depend on this one from the next commit on.
  OrbSyncDirectoryOf(PathOf(journal).c_str(), "File fsync failed!");
  fJournalState = {};
  fJournalState.salt = salt;
}

void COrbDatabaseBase::startJournalBlock() {
  COrbContainerStream* journal = fJournal.get();
  try {
    if (fJournalState.salt == 0) prepareJournal();
    GrowJournal(journal, kBlockMark + kBlockHeadLength + kRecordHeadLength + kHeaderLength);
    const uint32_t length = committedLength();
    WriteWords(journal, kBlockMark, length, fJournalState.salt);
    WriteWords(journal, kBlockMark + kBlockHeadLength, 0, kHeaderLength);
    unsigned char header[kHeaderLength] = {};
    if (length > 0) fStream->reallyReadChunk(header, 0, int32_t(length < kHeaderLength ? length : kHeaderLength));
    COrbIOFocus focus(journal, kBlockMark + kBlockHeadLength + kRecordHeadLength, kOrbIOWrite);
    focus.enter();
    journal->writeChunk(header, int32_t(kHeaderLength), kOrbSystemTag);
    fJournalState.sealedEnd = kBlockMark;
    fJournalState.seal = fJournalState.salt;
    fJournalState.blockLength = length;
  } catch (int32_t) {
    cleanseJournal();
    throw;
  }
}

void COrbDatabaseBase::journalObject(const COrbPersistBase* object) {
  if (!fJournalling) return;
  // The first step of every change of a stored record: refused as the change is.
  if (fCommitsRefused) OrbFailure(kOrbErrJournal, "A commit failed after it wrote the file: reload or reopen the database");
  getTransaction(object)->journalObject(object);
  fJournalledLast = object;
}

bool COrbDatabaseBase::journalBlob(uint32_t mark, int32_t length) {
  if (!fJournalling || mark == 0 || length <= 0) return true;
  if (fCommitting) return false;
  uint32_t& kept = fBlobExtents[mark];
  if (uint32_t(length) > kept) kept = uint32_t(length);
  return true;
}

void COrbDatabaseBase::journalBlobExtents() {
  for (const auto& [mark, length] : fBlobExtents) journalFileBytes(mark, length);
}

void COrbDatabaseBase::journalFileBytes(uint32_t mark, uint32_t length) {
  if (mark >= committedLength() || length == 0) return;
  COrbContainerStream* journal = getJournalStream(1);
  if (journal == nullptr) return;
  // A rollback cuts the file back to the length its block recorded, so bytes past it
  // (what spills of this transaction wrote) need no image.
  const uint32_t committed = std::min(committedLength(), fJournalState.blockLength);
  if (mark >= committed) return;
  // Space is handed out in 8-byte granules and the cache writes whole units: the
  // slack after a record or blob may be written too, and may hold committed bytes.
  length = length > UINT32_MAX - 7 ? length : RoundUp8(length);
  if (length > committed - mark) length = committed - mark;
  const uint32_t at = journal->getLength();
  GrowJournal(journal, at + kRecordHeadLength + RoundUp8(length));
  WriteWords(journal, at, mark, length);
  // A blob extent may be megabytes long: it is copied a piece at a time.
  std::vector<unsigned char> piece(length < kJournalPiece ? length : kJournalPiece);
  for (uint32_t done = 0; done < length;) {
    const uint32_t size = length - done < kJournalPiece ? length - done : kJournalPiece;
    ReadFileBytes(*fStream, piece.data(), mark + done, size);
    COrbIOFocus focus(journal, at + kRecordHeadLength + done, kOrbIOWrite);
    focus.enter();
    journal->writeChunk(piece.data(), int32_t(size), kOrbSystemTag);
    done += size;
  }
}

void COrbDatabaseBase::beginCommit(int32_t) {
  COrbContainerStream* journal = fJournal.get();
  if (journal == nullptr || journal->getLength() == 0) return;
  // The records since the last seal get theirs, and word 0 names the block: one sync
  // puts both on disk, and a stretch it tore fails its seal.
  const uint32_t end = journal->getLength();
  const uint32_t seal = SealOf(journal, fJournalState.sealedEnd, end, fJournalState.seal);
  GrowJournal(journal, end + kRecordHeadLength);
  WriteWords(journal, end, seal, 0);
  WriteWords(journal, 0, kBlockMark, end + kRecordHeadLength);
  // From here the disk may hold the block.
  fJournalState.sealed = true;
  fJournalState.sealedEnd = end + kRecordHeadLength;
  fJournalState.seal = seal;
  cfxTestHook("IncompleteJournal");
  journal->flush(true);
}

void COrbDatabaseBase::cleanseJournal() {
  if (!fJournal) return;
  fRecycledWrites = false;
  fSpilledIDs.clear();
  // The journal is prepared again before its next block.
  fJournalState = {};
  fJournal->setLength(0, true);
  fJournal->flush(true);
}

void COrbDatabaseBase::releaseJournal() {
  fRecycledWrites = false;
  fSpilledIDs.clear();
  const uint32_t salt = NextSalt(fJournalState.salt);
  try {
    // The block stops counting and the next one gets its own salt, in place: the
    // journal keeps its length and its name.
    WriteWords(fJournal.get(), 0, 0, 0);
    WriteWords(fJournal.get(), kBlockMark, 0, salt);
    fJournal->flush(false);
    cfxTestHook("PreMarkerRestore");
    fJournal->flush(true);
    cfxTestHook("PostMarkerRestore");
    fJournalState = {};
    fJournalState.salt = salt;
  } catch (int32_t) {
    // An empty journal holds no block either; the next block prepares it again.
    cleanseJournal();
  }
  fJournal->setLength(0, false);
}

void COrbDatabaseBase::abandonJournalBlock() {
  // An unsealed block holds images of changes that no longer exist; word 0 is clear
  // on disk, so dropping it is enough. A sealed one stays for the next open.
  if (fJournal && !fJournalState.sealed && fJournal->getLength() != 0) fJournal->setLength(0, false);
}

void COrbDatabaseBase::recoverForReading(uint32_t access) {
  uint32_t words[4];
  const JournalHead head = ReadJournalHead(PathOf(fStream.get()) + ".jnl", words);
  if (head == JournalHead::kNone) return;
  if (head == JournalHead::kRead) {
    // No block, or one of an older version that the marker covers: nothing to roll
    // back.
    if (words[0] < kBlockMark) return;
    if ((words[0] != kBlockMark || words[3] == 0) && markerNamesThisDatabase()) return;
  }
  // A sealed block means the file may be torn: it is rolled back through a writable
  // descriptor, or not read at all.
  fStream->close();
  try {
    fStream->open(kOrbPermReadWrite);
    recover();
    fStream->close();
  } catch (int32_t code) {
    try {
      fStream->close();
    } catch (int32_t) {
    }
    fStream->open(access);
    // A journal no commit could have left is refused as it is for a writer.
    if (code == kOrbErrBadData) throw;
    OrbFailure(kOrbErrJournal, "The file needs the rollback its journal holds, but cannot be written");
  }
  fStream->open(access);
}

uint32_t COrbDatabaseBase::journalRollbackEnd(COrbContainerStream* journal) const {
  const uint32_t length = journal->getLength();
  if (length < kBlockMark + kBlockHeadLength) return 0;
  const uint32_t block = ReadWord(journal, 0);
  if (block < kBlockMark || block > length - kBlockHeadLength) return 0;
  const uint32_t sealed = ReadWord(journal, 4);
  const uint32_t end = sealed != 0 && sealed < length ? sealed : length;
  if (end < block + kBlockHeadLength) return 0;
  if (ReadWord(journal, block + 4) == 0) return markerNamesThisDatabase() ? 0 : end;
  return SealedEnd(journal, block, end);
}

void COrbDatabaseBase::recover() {
  COrbContainerStream* journal = getJournalStream(0);
  if (journal == nullptr) return;
  if (const uint32_t end = journalRollbackEnd(journal); end != 0) {
    const uint32_t block = ReadWord(journal, 0);
    checkJournal(journal, block, end);
    recoverBlock(block, end);
  }
  cleanseJournal();
  // A name an older version left in the marker goes with the journal it covered.
  if (markerNamesThisDatabase()) deleteMarker();
  if (!fJournalling) {
    fJournal->close();
    fJournal->remove();
    fJournal.reset();
  }
}

bool COrbDatabaseBase::journalHoldsRollback() {
  COrbContainerStream* journal = getJournalStream(0);
  return journal != nullptr && journalRollbackEnd(journal) != 0;
}

void COrbDatabaseBase::checkJournal(COrbContainerStream* journal, uint32_t block, uint32_t end) const {
  const uint64_t saved = ReadWord(journal, block);
  uint64_t at = uint64_t(block) + kBlockHeadLength;
  if (end < at + kRecordHeadLength + kHeaderLength || ReadWord(journal, uint32_t(at)) != 0 ||
      ReadWord(journal, uint32_t(at + 4)) != kHeaderLength)
    OrbFailure(kOrbErrBadData, "journal block without its header record");
  unsigned char header[kHeaderLength];
  {
    COrbIOFocus in(journal, uint32_t(at + kRecordHeadLength), kOrbIORead);
    in.enter();
    journal->readChunk(header, int32_t(kHeaderLength), kOrbSystemTag);
  }
  if (saved == 0) {
    for (unsigned char byte : header)
      if (byte != 0) OrbFailure(kOrbErrBadData, "journal of an empty file with a header");
  } else if (saved < kHeaderLength || !KnownHeaderVersion(header)) {
    OrbFailure(kOrbErrBadData, "journal restores no database header");
  }
  const uint64_t onDisk = committedLength();
  if (saved <= onDisk) return;
  // The extents of the records, walked as recovery walks them.
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  WalkRecords(journal, uint32_t(at + kRecordHeadLength + kHeaderLength), end,
              [&extents](uint32_t, uint32_t mark, int32_t count) {
                if (count >= 1) extents.emplace_back(mark, uint64_t(mark) + uint64_t(count));
                return true;
              });
  // How far the file reaches once the records that join its end are back.
  std::sort(extents.begin(), extents.end());
  uint64_t reach = onDisk;
  for (const auto& [from, to] : extents) {
    if (from > reach) break;
    reach = std::max(reach, to);
  }
  if (saved > reach) OrbFailure(kOrbErrBadData, "journal grows the file past what it holds");
}

void COrbDatabaseBase::recoverBlock(uint32_t block, uint32_t end) {
  if (block >= end || end - block < kBlockHeadLength) return;
  COrbContainerStream* journal = fJournal.get();
  // Nothing cached for the database may reach the file after this.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  const uint32_t saved = ReadWord(journal, block);
  struct Record {
    uint32_t at;
    uint32_t mark;
    uint32_t length;
  };
  std::vector<Record> records;
  // A record that does not fit is torn: it and what follows were never trusted.
  WalkRecords(journal, block + kBlockHeadLength, end, [&records](uint32_t at, uint32_t mark, int32_t count) {
    if (count >= 1) records.push_back({at + kRecordHeadLength, mark, uint32_t(count)});
    return true;
  });
  fStream->setLength(saved, true);
  std::vector<unsigned char> piece(kCopyPiece);
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    // Bytes beyond the saved length were not part of the file.
    const uint32_t mark = record->mark;
    const uint32_t usable = mark >= saved ? 0 : std::min(record->length, saved - mark);
    for (uint32_t done = 0; done < usable; done += kCopyPiece) {
      const uint32_t size = std::min(usable - done, kCopyPiece);
      {
        COrbIOFocus in(journal, record->at + done, kOrbIORead);
        in.enter();
        journal->readChunk(piece.data(), int32_t(size), kOrbSystemTag);
      }
      fStream->reallyWriteChunk(piece.data(), mark + done, int32_t(size));
    }
  }
  fStream->flush(true);
}

void COrbDatabaseBase::closeJournal() {
  if (!fJournal) return;
  // A sealed block (a commit whose rollback failed, or recycling commits of a
  // transaction that never ended) stays for the next open to roll back. Any other
  // journal goes: its word 0 is clear on disk, so what its blocks left never counts,
  // and its cached records are not written first.
  const bool keep = fJournalState.sealed;
  if (!keep) fJournal->setLength(0, true);
  fJournal->close();
  if (!keep) fJournal->remove();
  fJournal.reset();
}
