// The undo journal "<database path>.jnl" and its marker file.
//
// Journal (big-endian): word 0 the mark of the block, word 4 the end of the trusted
// records (0: all of them). The block: the database length when the block started,
// 4 unused bytes, then records of (mark, length n, n bytes, zero padding to a
// multiple of 8); a record of length below 1 is a terminator, the end of one
// recycling commit's records. The first record is the 256-byte header at mark 0.
//
// Every record holds bytes of the file as they were when it was journalled, and no
// range is written to the file before its record is on disk. The marker
// "<dir>/<stem>.jnl.init" names the database while its block is being filled and,
// once a commit's file is synced, until the next commit starts writing the file or
// the database closes (OrbJournalMarker.cpp); recovery discards a journal whose marker names its
// database and rolls the file back from one whose marker does not, applying the
// records last to first: a range journalled again after a recycling commit wrote it
// gets its oldest image, the one of the last full commit. After a recycling commit
// the marker does not name the database, so records appended later become trusted
// only when the next commit moves word 4 past them.
//
// Before a rollback writes a byte, the block is checked against what commits leave,
// so that a damaged journal neither cuts nor grows the file: it starts with its head
// and the 256-byte header record at mark 0; the saved length is 0 (the file was
// empty: the header image is all zero) or at least a header long with an image of a
// known version; and a saved length beyond the file on disk is reached only through
// records that join the file's present end, one after another (the tails shortening
// commits cut off). A journal that fails is refused with -84 and neither file is
// touched.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/file/OrbFileStream.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/commit/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr uint32_t kJournalType = OrbFourCC("OrbJ");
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

void WriteWords(COrbContainerStream* stream, uint32_t mark, uint32_t first, uint32_t second) {
  COrbIOFocus focus(stream, mark, kOrbIOUpdate);
  focus.enter();
  stream->writeULong(first, kOrbSystemTag);
  stream->writeULong(second, kOrbSystemTag);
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

}  // namespace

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
    deleteMarker();
    exists = false;
  }
  if (!exists) {
    if (create != 1) return nullptr;
    journal->create();
  }
  journal->open(kOrbPermReadWrite);
  fJournal = std::move(journal);
  if (create == 1 && fJournal->getLength() == 0) startJournalBlock();
  return fJournal.get();
}

void COrbDatabaseBase::startJournalBlock() {
  COrbContainerStream* journal = fJournal.get();
  const uint32_t b = journal->getCurrentLength();
  createMarker();
  try {
    const uint32_t carried = b > 0 ? ReadWord(journal, 4) : 0;
    GrowJournal(journal, b + kBlockHeadLength + kBlockHeadLength + kRecordHeadLength + kHeaderLength);
    WriteWords(journal, 0, b + 8, carried);
    const uint32_t length = committedLength();
    WriteWords(journal, b + 8, length, 0);
    WriteWords(journal, b + 16, 0, kHeaderLength);
    unsigned char header[kHeaderLength] = {};
    if (length > 0) fStream->reallyReadChunk(header, 0, int32_t(length < kHeaderLength ? length : kHeaderLength));
    COrbIOFocus focus(journal, b + 24, kOrbIOWrite);
    focus.enter();
    journal->writeChunk(header, int32_t(kHeaderLength), kOrbSystemTag);
  } catch (int32_t) {
    cleanseJournal();
    throw;
  }
}

void COrbDatabaseBase::journalObject(const COrbPersistBase* object) {
  if (!fJournalling) return;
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
  const uint32_t committed = committedLength();
  if (mark >= committed || length == 0) return;
  // Space is handed out in 8-byte granules and the cache writes whole units: the
  // slack after a record or blob may be written too, and may hold committed bytes.
  length = length > UINT32_MAX - 7 ? length : RoundUp8(length);
  if (length > committed - mark) length = committed - mark;
  COrbContainerStream* journal = getJournalStream(1);
  if (journal == nullptr) return;
  const uint32_t at = journal->getLength();
  GrowJournal(journal, at + kRecordHeadLength + RoundUp8(length));
  WriteWords(journal, at, mark, length);
  // A blob extent may be megabytes long: it is copied a piece at a time.
  std::vector<unsigned char> piece(length < kJournalPiece ? length : kJournalPiece);
  for (uint32_t done = 0; done < length;) {
    const uint32_t size = length - done < kJournalPiece ? length - done : kJournalPiece;
    fStream->reallyReadChunk(piece.data(), mark + done, int32_t(size));
    COrbIOFocus focus(journal, at + kRecordHeadLength + done, kOrbIOWrite);
    focus.enter();
    journal->writeChunk(piece.data(), int32_t(size), kOrbSystemTag);
    done += size;
  }
}

void COrbDatabaseBase::beginCommit(int32_t recycling) {
  COrbContainerStream* journal = fJournal.get();
  if (journal == nullptr) return;
  // Word 4 is set once a recycling commit wrote the file in this block.
  const bool bulk = recycling != 0 || ReadWord(journal, 4) != 0;
  if (recycling != 0) {
    const uint32_t end = journal->getLength();
    GrowJournal(journal, end + kRecordHeadLength);
    WriteWords(journal, end, 0, 0);
  }
  cfxTestHook("IncompleteJournal");
  journal->flush(true);
  if (bulk) {
    // The records are on disk; only now may recovery trust them.
    WriteWords(journal, 0, ReadWord(journal, 0), journal->getLength());
    journal->flush(true);
  }
  if (journalUnfinished()) {
    deleteMarker();
  } else if (!bulk && journal->getLength() != 0) {
    std::printf("Finished a journal of length %5ld, but there was no journal indicator file.\n",
                long(journal->getLength()));
  }
}

void COrbDatabaseBase::cleanseJournal() {
  if (!fJournal) return;
  fRecycledWrites = false;
  fJournal->setLength(0, true);
  fJournal->flush(true);
}

void COrbDatabaseBase::releaseJournal() {
  fRecycledWrites = false;
  fJournal->setLength(0, true);
  cfxTestHook("PreMarkerRestore");
  try {
    createMarker();
  } catch (int32_t) {
    // The marker may name the database or not: the empty journal must be durable.
    fJournal->flush(true);
    return;
  }
  cfxTestHook("PostMarkerRestore");
}

void COrbDatabaseBase::recoverForReading(uint32_t access) {
  struct stat info;
  const std::string journal = PathOf(fStream.get()) + ".jnl";
  if (::stat(journal.c_str(), &info) != 0 || info.st_size == 0 || journalUnfinished()) return;
  // A complete journal means the file may be torn: it is rolled back through a
  // writable descriptor, or not read at all.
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

void COrbDatabaseBase::recover() {
  COrbContainerStream* journal = getJournalStream(0);
  if (journal == nullptr) return;
  if (journalUnfinished()) {
    // The block was never completed, so the file was not touched.
    cleanseJournal();
    deleteMarker();
  } else {
    checkJournal(journal);
    if (journal->getLength() > 7) {
      const uint32_t block = ReadWord(journal, 0);
      if (block >= kBlockHeadLength) recoverBlock(block);
    }
    cleanseJournal();
  }
  if (!fJournalling) {
    fJournal->close();
    fJournal->remove();
    fJournal.reset();
  }
}

bool COrbDatabaseBase::journalHoldsRollback() {
  COrbContainerStream* journal = getJournalStream(0);
  if (journal == nullptr || journalUnfinished() || journal->getLength() <= 7) return false;
  return ReadWord(journal, 0) >= kBlockHeadLength;
}

void COrbDatabaseBase::checkJournal(COrbContainerStream* journal) const {
  // The block recovery reads: word 0, up to the trusted end of word 4.
  uint64_t end = journal->getLength();
  if (end <= 7) return;
  const uint64_t block = ReadWord(journal, 0);
  if (const uint32_t trusted = ReadWord(journal, 4); trusted != 0 && trusted < end) end = trusted;
  if (block < kBlockHeadLength || block >= end || end - block < kBlockHeadLength) return;
  const uint64_t saved = ReadWord(journal, uint32_t(block));
  uint64_t at = block + kBlockHeadLength;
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
  at += kRecordHeadLength + kHeaderLength;
  while (end - at >= kRecordHeadLength) {
    const uint64_t mark = ReadWord(journal, uint32_t(at));
    const int32_t count = int32_t(ReadWord(journal, uint32_t(at + 4)));
    if (count < 1) {
      at += kRecordHeadLength;
      continue;
    }
    if (uint64_t(count) > end - at - kRecordHeadLength) break;
    extents.emplace_back(mark, mark + uint64_t(count));
    if (RoundUp8(uint32_t(count)) > end - at - kRecordHeadLength) break;
    at += kRecordHeadLength + RoundUp8(uint32_t(count));
  }
  // How far the file reaches once the records that join its end are back.
  std::sort(extents.begin(), extents.end());
  uint64_t reach = onDisk;
  for (const auto& [from, to] : extents) {
    if (from > reach) break;
    reach = std::max(reach, to);
  }
  if (saved > reach) OrbFailure(kOrbErrBadData, "journal grows the file past what it holds");
}

void COrbDatabaseBase::recoverBlock(uint32_t block) {
  COrbContainerStream* journal = fJournal.get();
  uint32_t end = journal->getLength();
  if (const uint32_t trusted = ReadWord(journal, 4); trusted != 0 && trusted < end) end = trusted;
  if (block >= end || end - block < kBlockHeadLength) return;
  // Nothing cached for the database may reach the file after this.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  const uint32_t saved = ReadWord(journal, block);
  struct Record {
    uint32_t at;
    uint32_t mark;
    uint32_t length;
  };
  std::vector<Record> records;
  uint32_t at = block + kBlockHeadLength;
  while (end - at >= kRecordHeadLength) {
    const uint32_t mark = ReadWord(journal, at);
    const int32_t count = int32_t(ReadWord(journal, at + 4));
    if (count < 1) {
      at += kRecordHeadLength;
      continue;
    }
    const uint32_t n = uint32_t(count);
    // A record that does not fit is torn: it and what follows were never trusted.
    if (n > end - at - kRecordHeadLength) break;
    records.push_back({at + kRecordHeadLength, mark, n});
    if (RoundUp8(n) > end - at - kRecordHeadLength) break;
    at += kRecordHeadLength + RoundUp8(n);
  }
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
  const bool empty = fJournal->getLength() == 0;
  // While the marker names this database, what its journal holds on disk (an
  // unfinished block, or the last commit's block whose emptying was not synced)
  // would be trusted once the name is out: the journal is made durably empty
  // first. A complete journal stays for the next open.
  bool named = false;
  if (empty) {
    cleanseJournal();
    // An empty journal goes whatever the marker says; a marker that cannot be read
    // (a planted link) was never this database's to change.
    try {
      named = journalUnfinished();
    } catch (int32_t) {
    }
  } else {
    named = journalUnfinished();
    if (named) cleanseJournal();
  }
  fJournal->close();
  if (named || empty) {
    fJournal->remove();
    if (named) deleteMarker();
  }
  fJournal.reset();
}
