// The undo journal "<database path>.jnl" and its marker file.
//
// Journal (big-endian): word 0 the mark of the current block, word 4 carried over.
// A block: the database length when the block started, 4 unused bytes, then records
// of (mark, length n, n bytes, zero padding to a multiple of 8); a length below 1 is
// a terminator. The first record of a block is the 256-byte header at mark 0.
//
// What a block holds is always the file as last committed: the committed length,
// the header bytes on disk, and the before-image of each record the next commit
// overwrites. The marker "<dir>/<stem>.jnl.init" names the database while its block
// is being filled (OrbJournalMarker.cpp); recovery discards a journal whose marker
// names its database and rolls the file back from one whose marker does not.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "objectdb/OrbDatabaseBase.h"
#include "objectdb/OrbFileStream.h"
#include "objectdb/OrbFormatMgr.h"
#include "objectdb/OrbIOState.h"
#include "objectdb/OrbTransaction.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbPersist.h"
#include "source/Utilities/cfxTestHook.h"

namespace {

constexpr uint32_t kJournalType = OrbFourCC("OrbJ");
constexpr uint32_t kBlockHeadLength = 8;
constexpr uint32_t kRecordHeadLength = 8;
constexpr uint32_t kHeaderLength = 256;
constexpr uint32_t kCopyPiece = 1024;

uint32_t RoundUp8(uint32_t n) { return (n + 7u) & ~7u; }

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
    journal->setLength(b + kBlockHeadLength + kBlockHeadLength + kRecordHeadLength + kHeaderLength, true);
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
  if (length > committed - mark) length = committed - mark;
  COrbContainerStream* journal = getJournalStream(1);
  if (journal == nullptr) return;
  const uint32_t at = journal->getLength();
  journal->setLength(at + kRecordHeadLength + RoundUp8(length), true);
  WriteWords(journal, at, mark, length);
  std::vector<unsigned char> bytes(length);
  fStream->reallyReadChunk(bytes.data(), mark, int32_t(length));
  COrbIOFocus focus(journal, at + kRecordHeadLength, kOrbIOWrite);
  focus.enter();
  journal->writeChunk(bytes.data(), int32_t(length), kOrbSystemTag);
}

void COrbDatabaseBase::beginCommit(int32_t recycling) {
  COrbContainerStream* journal = fJournal.get();
  if (journal == nullptr) return;
  if (recycling != 0) {
    const uint32_t end = journal->getLength();
    const uint32_t carried = ReadWord(journal, 4);
    journal->setLength(end + kRecordHeadLength, true);
    WriteWords(journal, end, carried, 0);
  }
  cfxTestHook("IncompleteJournal");
  journal->flush(true);
  if (journalUnfinished()) {
    deleteMarker();
  } else if (journal->getLength() != 0) {
    std::printf("Finished a journal of length %5ld, but there was no journal indicator file.\n",
                long(journal->getLength()));
  }
}

void COrbDatabaseBase::cleanseJournal() {
  if (!fJournal) return;
  fJournal->setLength(0, true);
  fJournal->flush(true);
}

void COrbDatabaseBase::recover() {
  COrbContainerStream* journal = getJournalStream(0);
  if (journal == nullptr) return;
  if (journalUnfinished()) {
    // The block was never completed, so the file was not touched.
    cleanseJournal();
    deleteMarker();
  } else {
    const uint32_t length = journal->getLength();
    if (length > 7) {
      uint32_t block = ReadWord(journal, 0);
      // Each step must move forward: a block never lies in the journal's own words
      // or behind the one before it.
      uint32_t previous = 0;
      while (block >= kBlockHeadLength && block > previous && block < length) {
        previous = block;
        block = recoverBlock(block);
      }
    }
    cleanseJournal();
  }
  if (!fJournalling) {
    fJournal->close();
    fJournal->remove();
    fJournal.reset();
  }
}

uint32_t COrbDatabaseBase::recoverBlock(uint32_t block) {
  COrbContainerStream* journal = fJournal.get();
  const uint32_t end = journal->getLength();
  if (end < block + kBlockHeadLength) return 0;
  // Nothing cached for the database may reach the file after this.
  while (COrbIOBlock* cached = fStream->getBlockList().getFirst()) fStream->forgetIOBlock(cached);
  const uint32_t saved = ReadWord(journal, block);
  fStream->setLength(saved, true);
  uint32_t result = end;
  uint32_t at = block + kBlockHeadLength;
  std::vector<unsigned char> piece(kCopyPiece);
  while (at < end) {
    if (end - at < kRecordHeadLength) break;
    const uint32_t mark = ReadWord(journal, at);
    const int32_t count = int32_t(ReadWord(journal, at + 4));
    if (count < 1) {
      result = mark;
      break;
    }
    const uint32_t n = uint32_t(count);
    // A record that does not fit in the journal is torn: it and what follows were
    // never part of a completed block.
    if (n > end - at - kRecordHeadLength) break;
    // Bytes beyond the saved length were not part of the file.
    const uint32_t usable = mark >= saved ? 0 : (n < saved - mark ? n : saved - mark);
    for (uint32_t done = 0; done < usable; done += kCopyPiece) {
      const uint32_t size = usable - done < kCopyPiece ? usable - done : kCopyPiece;
      {
        COrbIOFocus in(journal, at + kRecordHeadLength + done, kOrbIORead);
        in.enter();
        journal->readChunk(piece.data(), int32_t(size), kOrbSystemTag);
      }
      fStream->reallyWriteChunk(piece.data(), mark + done, int32_t(size));
    }
    if (n > UINT32_MAX - at - kRecordHeadLength - 7) break;
    at += kRecordHeadLength + RoundUp8(n);
  }
  fStream->flush(true);
  return result;
}

void COrbDatabaseBase::closeJournal() {
  if (!fJournal) return;
  const bool empty = fJournal->getLength() == 0;
  // An empty journal goes whatever the marker says; a name of this database left in
  // it is taken out before a block of this journal is completed.
  const bool unfinished = !empty && journalUnfinished();
  fJournal->close();
  if (unfinished || empty) {
    fJournal->remove();
    if (unfinished) deleteMarker();
  }
  fJournal.reset();
}

