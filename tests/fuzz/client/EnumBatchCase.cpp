/*
 * Walks a batch while keeping its own position, and checks each record against the raw bytes. How
 * the walk ends decides what CheckFraming must answer; the gathered records then go through
 * RunObjectBufferCase.
 */
#include "tests/fuzz/client/EnumBatchCase.h"

#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/cfxClientBatch.h"
#include "tests/fuzz/client/ObjectBufferCase.h"

namespace cfxfuzz {

namespace {

// Big-endian: bytes 0, 0, 1, 2 give 258.
uint32_t LengthAt(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

}  // namespace

bool RunEnumBatchCase(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return true;
  const auto total = static_cast<uint32_t>(size);
  CcfxClientBatch batch(data, total);
  std::vector<cfxBatchRecord> records;
  size_t position = 0;
  HRESULT result = S_OK;
  cfxBatchRecord record;
  while ((result = batch.Next(&record)) == S_OK) {
    if (size - position < 4 || record.data != data + position + 4) return false;
    // The check above proved 4 bytes are left, so the subtraction cannot wrap.
    if (record.size != LengthAt(data + position) || record.size > size - position - 4) return false;
    position += 4 + size_t{record.size};
    if (batch.Left() != size - position) return false;
    records.push_back(record);
  }
  if (record.data != nullptr || record.size != 0) return false;
  if (result == S_FALSE) {
    if (position != size) return false;
  } else {
    if (result != CFX_E_INVALIDOBJECT || batch.Left() != 0) return false;
    const size_t left = size - position;
    // A failure is right only with 1 to 3 bytes left or a length that runs past the end: with 6
    // left, a length of 3 may fail but 2 may not.
    if (left == 0 || (left >= 4 && LengthAt(data + position) <= left - 4)) return false;
    if (batch.Next(&record) != CFX_E_INVALIDOBJECT || record.data != nullptr) return false;
  }

  const auto count = static_cast<uint32_t>(records.size());
  const HRESULT whole = result == S_FALSE ? S_OK : CFX_E_INVALIDOBJECT;
  if (batch.CheckFraming(count) != whole || batch.CheckFraming(count + 1) != CFX_E_INVALIDOBJECT) return false;
  // Skipped for 0, where count - 1 would wrap.
  if (count > 0 && batch.CheckFraming(count - 1) != CFX_E_INVALIDOBJECT) return false;

  for (const cfxBatchRecord& each : records) {
    const std::vector<uint8_t> own(each.data, each.data + each.size);
    if (!RunObjectBufferCase(own.data(), own.size())) return false;
  }
  return true;
}

}  // namespace cfxfuzz
