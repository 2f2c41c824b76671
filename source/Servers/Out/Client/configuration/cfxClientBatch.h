#pragma once
// CcfxClientBatch: the reader of an enumeration batch, the bytes the service
// sends for one fetch of a remote object enumeration:
//
//   per fetched object, in fetch order: u32 length L (big-endian), then L bytes:
//   the object's buffer, always whole (also for an object this client holds)
//
// with no header or filler; the number of records travels beside the batch.
//
// What stays true: a record is handed out only when its length and all its
// bytes lie inside the batch; a cut length or a length past the bytes left is
// CFX_E_INVALIDOBJECT, after which the reader stays failed (it never guesses
// where the next record starts). Nothing is read outside the batch, nothing is
// allocated, and no length is trusted before it is checked. The reader does
// not own the bytes; they must outlive it and the records it handed out.
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "support/ComBase.h"

// One record's bytes, inside the batch.
struct cfxBatchRecord {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
};

class CcfxClientBatch {
 public:
  CcfxClientBatch(const unsigned char* data, uint32_t size) noexcept : data_(data), size_(data ? size : 0) {}

  // S_OK with the next record; S_FALSE at the end of the batch (*record
  // empty); CFX_E_INVALIDOBJECT when fewer than four bytes are left for a
  // length or the length runs past the batch (*record empty, and so is every
  // later call's answer).
  HRESULT Next(cfxBatchRecord* record) noexcept;

  // S_OK when the batch holds exactly `count` records whole, nothing after
  // them; CFX_E_INVALIDOBJECT otherwise. Reads from the start whatever the
  // position; moves nothing. A caller checks this before it keeps anything of
  // a batch, so that a bad length late in the batch leaves nothing behind.
  HRESULT CheckFraming(uint32_t count) const noexcept;

  // The bytes not yet handed out (0 once failed).
  uint32_t Left() const noexcept { return failed_ ? 0 : size_ - position_; }

 private:
  const unsigned char* data_;
  uint32_t size_;
  uint32_t position_ = 0;
  bool failed_ = false;
};
