/*
 * Writes and checks the reply that packs many objects behind one offset table. A writer is started
 * once, then each record is bracketed by BeginRecord and EndRecord, and Take yields the finished
 * block. A reader's Open proves the whole table sound, and At relies on that proof and checks
 * nothing again. Offsets count from the first record byte, not from the table, so the same entries
 * serve both ways of writing.
 */
#include "source/Servers/Out/Interface/cfxMultiObjectReply.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxLittleEndian.h"
#include "source/Common/cfxTestPoint.h"

HRESULT CcfxMultiObjectReplyWriter::StartCounted(uint32_t n, uint32_t firstRoom) {
  // The first test keeps the subtraction from wrapping, and the second keeps 4 * n + firstRoom
  // within 0x80000000.
  if (firstRoom > kCfxReplyIdOnly || n > (kCfxReplyIdOnly - firstRoom) / 4) return E_OUTOFMEMORY;
  counted_ = true;
  tableSize_ = 4 * n;
  HRESULT result = stream_.Reserve(tableSize_ + firstRoom);
  // Zeros hold the table's place until EndRecord patches them, so exactly n records must be ended.
  for (uint32_t i = 0; i < n && SUCCEEDED(result); ++i) result = stream_.WriteU32(0);
  return result;
}

HRESULT CcfxMultiObjectReplyWriter::StartOpen(uint32_t firstRoom) {
  counted_ = false;
  tableSize_ = 0;
  return stream_.Reserve(firstRoom);
}

HRESULT CcfxMultiObjectReplyWriter::EndRecord(bool idOnly) {
  // With n = 3 the table takes 12 bytes. A second record begun at stream position 52 gets offset
  // 40, or 0x80000028 when it is an ID alone, and is patched in at byte 4.
  uint32_t entry = start_ - tableSize_;
  if (entry >= kCfxReplyIdOnly) return E_OUTOFMEMORY;  // offsets have 31 bits
  if (idOnly) entry |= kCfxReplyIdOnly;
  if (counted_) {
    if (tableSize_ / 4 <= count_) return E_UNEXPECTED;
    stream_.PatchU32(4 * count_, entry);
  } else {
    try {
      openTable_.push_back(entry);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  ++count_;
  return S_OK;
}

HRESULT CcfxMultiObjectReplyWriter::Take(const char* signature, unsigned char** buffer, uint32_t* size) {
  // The outputs are not touched here, so the caller must have set them to null and 0.
  if (!HasRecordBytes()) return S_OK;
  if (counted_) {
    *buffer = stream_.TakeBuffer(size);
    return S_OK;
  }
  // Summed in 64 bits so that the limit test sees the true size. Three entries and 56 record bytes
  // make 68, with the records starting at byte 12.
  const uint64_t total = uint64_t{4} * openTable_.size() + stream_.Size();
  if (total > 0xFFFFFFFFu) return E_OUTOFMEMORY;
  auto* block = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
  if (block == nullptr) return cfxOutOfMemory(signature);
  unsigned char* at = block;
  for (const uint32_t entry : openTable_) {
    cfxPutU32(at, entry);
    at += 4;
  }
  std::memcpy(at, stream_.Data(), stream_.Size());
  *buffer = block;
  *size = static_cast<uint32_t>(total);
  return S_OK;
}

uint32_t CcfxMultiObjectReplyReader::Entry(uint32_t i) const noexcept { return cfxGetU32(reply_ + 4 * size_t{i}); }

uint32_t CcfxMultiObjectReplyReader::End(uint32_t i) const noexcept {
  return i + 1 < count_ ? (Entry(i + 1) & ~kCfxReplyIdOnly) : recordsSize_;
}

HRESULT CcfxMultiObjectReplyReader::Open(uint32_t n, uint32_t size, const unsigned char* reply,
                                         bool emptyRecordsAllowed) {
  reply_ = nullptr;
  count_ = 0;
  recordsSize_ = 0;
  if (size == 0) return S_OK;
  if (reply == nullptr) return E_POINTER;
  // The 64-bit product cannot wrap, and once it fits in size the subtraction below cannot either.
  if (n == 0 || uint64_t{4} * n > size) return CFX_E_INVALIDOBJECT;
  reply_ = reply;
  count_ = n;
  recordsSize_ = size - 4 * n;
  // Every record starts where the one before it ends, so the first starts at
  // 0 and the last ends at the end of the reply.
  bool sound = (Entry(0) & ~kCfxReplyIdOnly) == 0;
  // This pass must come first: with offsets in bounds and never falling, the lengths taken in the
  // next pass cannot wrap. For n = 2 and size 44, entries 0 and 0x80000014 give a 20-byte body and
  // a 16-byte ID.
  for (uint32_t i = 0; i < n && sound; ++i) {
    const uint32_t offset = Entry(i) & ~kCfxReplyIdOnly;
    sound = offset <= recordsSize_ && (i + 1 == n || offset <= (Entry(i + 1) & ~kCfxReplyIdOnly));
  }
  for (uint32_t i = 0; i < n && sound; ++i) {
    const uint32_t length = End(i) - (Entry(i) & ~kCfxReplyIdOnly);
    sound = (Entry(i) & kCfxReplyIdOnly) != 0 ? length == kCfxReplyIdSize
                                              : length >= kCfxReplyMinBody || (length == 0 && emptyRecordsAllowed);
  }
  if (sound) return S_OK;
  reply_ = nullptr;
  count_ = 0;
  recordsSize_ = 0;
  return CFX_E_INVALIDOBJECT;
}

cfxReplyRecord CcfxMultiObjectReplyReader::At(uint32_t i) const noexcept {
  cfxReplyRecord record;
  const uint32_t entry = Entry(i);
  const uint32_t offset = entry & ~kCfxReplyIdOnly;
  const uint32_t length = End(i) - offset;
  // An object not found comes back with a zero id, so the caller can tell which one it was only by
  // i.
  if (length == 0) return record;
  record.bytes = reply_ + 4 * size_t{count_} + offset;
  record.size = length;
  if ((entry & kCfxReplyIdOnly) != 0) {
    record.kind = cfxReplyRecordKind::kIdOnly;
    record.id = cfxGetGuid(record.bytes);
  } else {
    record.kind = cfxReplyRecordKind::kBody;
    record.id = cfxGetGuid(record.bytes + 4);
  }
  return record;
}
