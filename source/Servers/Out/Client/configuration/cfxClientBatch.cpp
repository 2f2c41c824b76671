/*
 * Splits a run of bytes into length-prefixed records by moving one position forward; the first
 * malformed length sets a flag that stops all later reads. CheckFraming steps a second reader over
 * the same bytes, so both apply the same checks.
 */
#include "source/Servers/Out/Client/configuration/cfxClientBatch.h"

#include "source/Common/cfxErrors.h"

HRESULT CcfxClientBatch::Next(cfxBatchRecord* record) noexcept {
  *record = cfxBatchRecord{};
  if (failed_) return CFX_E_INVALIDOBJECT;
  const uint32_t left = size_ - position_;
  if (left == 0) return S_FALSE;
  if (left < 4) {
    failed_ = true;
    return CFX_E_INVALIDOBJECT;
  }
  const unsigned char* at = data_ + position_;
  const uint32_t length = uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
  // Compared with what is left, never added to the position first: no overflow.
  if (length > left - 4) {
    failed_ = true;
    return CFX_E_INVALIDOBJECT;
  }
  record->data = at + 4;
  record->size = length;
  // A 10-byte record moves the position by 14, never past size_, so the unsigned subtraction above
  // cannot wrap.
  position_ += 4 + length;
  return S_OK;
}

HRESULT CcfxClientBatch::CheckFraming(uint32_t count) const noexcept {
  CcfxClientBatch walk(data_, size_);
  cfxBatchRecord record;
  for (uint32_t i = 0; i < count; ++i)
    if (walk.Next(&record) != S_OK) return CFX_E_INVALIDOBJECT;
  return walk.Left() == 0 ? S_OK : CFX_E_INVALIDOBJECT;
}
