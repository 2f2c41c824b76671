/*
 * Keeps attribute values in one memory block, beside a sorted column of IDs that is searched by
 * halving. Load fills a scratch list and swaps it in. It either decodes each value as it reads or,
 * with kOnUse, measures the values, keeps a copy of their bytes and leaves some to be decoded on
 * first access. The lookups reach a value through DecodeAt, and offsets_ tells which values are
 * still pending. Allocate followed by Append builds a list by hand under the same ID order.
 */
#include "source/Servers/Out/Client/configuration/cfxClientValues.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxLittleEndian.h"
#include "source/Common/cfxTestPoint.h"

namespace {

// The constant false lets Allocate report the failure and answer it in one expression.
bool Refused(const char* signature) noexcept {
  cfxOutOfMemory(signature);
  return false;
}

// Walks values in their stream form without decoding them, consuming exactly
// what cfxLoadValue would and failing where it would fail for want of bytes.
class ValueWalk {
 public:
  ValueWalk(const unsigned char* at, uint32_t left) noexcept : at_(at), left_(left) {}
  const unsigned char* At() const noexcept { return at_; }

  // Compares before subtracting, so left_ cannot wrap below zero; a refused take moves nothing.
  bool Take(uint32_t n) noexcept {
    if (left_ < n) return false;
    at_ += n;
    left_ -= n;
    return true;
  }
  bool U32(uint32_t* value) noexcept {
    if (left_ < 4) return false;
    *value = cfxGetU32(at_);
    return Take(4);
  }
  // One value: its type byte, then its payload by type (none for a type no
  // stream form knows).
  bool Value(cfxAttributeType* type) noexcept {
    if (left_ < 1) return false;
    *type = static_cast<cfxAttributeType>(*at_);
    Take(1);
    uint32_t n = 0;
    switch (*type) {
      case cfxI32Type:
      case cfxU32Type: return Take(4);
      case cfxF64Type: return Take(8);
      case cfxStringType: return String();
      case cfxReferenceType:
      case cfxGuidType: return Take(16);
      case cfxBlobType: return U32(&n) && Items(n, 1);
      // An array of three numbers takes 17 bytes: 1 for the type, 4 for the count and 12 for the
      // elements.
      case cfxI32ArrayType:
      case cfxU32ArrayType: return U32(&n) && Items(n, 4);
      case cfxF64ArrayType: return U32(&n) && Items(n, 8);
      case cfxStringArrayType:
        // Each string takes at least its 4-byte length, so a count of 1000 with 100 bytes left is
        // refused before any string is walked.
        if (!U32(&n) || uint64_t{n} * 4 > left_) return false;
        for (uint32_t i = 0; i < n; ++i)
          if (!String()) return false;
        return true;
      // A reference's id and the 20 bytes of the writer's own record.
      case cfxReferenceArrayType: return U32(&n) && (n == kCfxTemporaryCount || Items(n, 36));
      // kCfxTemporaryCount is a marker in the place of a count: no elements follow it, so it must
      // not be multiplied out.
      case cfxGuidArrayType: return U32(&n) && (n == kCfxTemporaryCount || Items(n, 16));
      default: return true;
    }
  }

 private:
  // The check uses a 64-bit product because n * size can wrap: 1073741824 items of 4 bytes give 0
  // in 32 bits and would pass. Once checked, the product fits in 32 bits.
  bool Items(uint32_t n, uint32_t size) noexcept { return uint64_t{n} * size <= left_ && Take(n * size); }
  bool String() noexcept {
    uint32_t units = 0;
    return U32(&units) && Items(units, 2);
  }

  const unsigned char* at_;
  uint32_t left_;
};

// Decoded at once on use as well: numbers need no memory, and a reference's
// first use is its resolution, which looks at what the proxy held before.
bool DecodedAtLoad(cfxAttributeType type) noexcept {
  // The range tests rely on the order of the enum: a type added below cfxF64Type or above
  // cfxGuidArrayType is decoded at load without being named here.
  return type <= cfxF64Type || type == cfxReferenceType || type == cfxReferenceArrayType || type > cfxGuidArrayType;
}

}  // namespace

HRESULT CcfxClientValues::Load(CcfxInputStream& stream, const char* signature, Decode decode) noexcept {
  uint32_t count = 0;
  HRESULT result = stream.ReadU32(&count);
  if (FAILED(result)) return result;
  if (count > stream.Remaining() / kMinEntryBytes) return CFX_E_INVALIDOBJECT;
  CcfxClientValues loaded;
  // The list's length is not known before the walk, so room is kept for all the bytes left in the
  // stream, even those that turn out to lie past the list.
  const uint32_t kept = decode == Decode::kOnUse ? stream.Remaining() : 0;
  if ((count != 0 || kept != 0) && !loaded.Reserve(count, kept)) return cfxOutOfMemory(signature);
  if (decode == Decode::kOnUse) {
    if (FAILED(result = loaded.LoadOnUse(stream, count))) return result;
    Swap(loaded);
    return S_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (FAILED(result = stream.ReadULong(&loaded.ids_[i]))) return result;
    // Refuses a repeat as well as a step back: 3, 7, 7 fails at the third ID. The binary search in
    // Lookup depends on this order.
    if (i > 0 && loaded.ids_[i] <= loaded.ids_[i - 1]) return CFX_E_INVALIDOBJECT;
    if (FAILED(result = loaded.values_[i].Load(&stream))) return result;
  }
  loaded.count_ = count;
  Swap(loaded);
  return S_OK;
}

// Works in two passes: the first checks lengths and order and notes where each value starts, the
// second decodes the types that cannot wait. The stream does not move until the walk has
// succeeded.
HRESULT CcfxClientValues::LoadOnUse(CcfxInputStream& stream, uint32_t count) noexcept {
  const unsigned char* start = stream.Ahead();
  ValueWalk walk(start, stream.Remaining());
  for (uint32_t i = 0; i < count; ++i) {
    if (!walk.U32(&ids_[i])) return E_FAIL;
    if (i > 0 && ids_[i] <= ids_[i - 1]) return CFX_E_INVALIDOBJECT;
    // Points at the type byte, after the ID, because value.Load reads the type again. If the first
    // entry is an i32, its offset is 4, the next ID starts at 9 and the next offset is 13.
    offsets_[i] = static_cast<uint32_t>(walk.At() - start);
    if (!walk.Value(&values_[i].type)) return E_FAIL;
  }
  count_ = count;
  // Must be set before the second pass, since DecodeAt sizes its stream from it.
  byteCount_ = static_cast<uint32_t>(walk.At() - start);
  if (byteCount_ != 0) std::memcpy(bytes_, start, byteCount_);
  stream.Skip(byteCount_);
  for (uint32_t i = 0; i < count; ++i) {
    if (!DecodedAtLoad(values_[i].type)) continue;
    const HRESULT result = DecodeAt(i);
    if (FAILED(result)) return result;
  }
  return S_OK;
}

// Although const, this writes to the value and its offset through the member pointers, so
// concurrent lookups need the same lock as changes do.
HRESULT CcfxClientValues::DecodeAt(uint32_t i) const noexcept {
  if (offsets_[i] == kDecoded) return S_OK;
  CcfxValue& value = values_[i];
  const cfxAttributeType type = value.type;
  CcfxInputStream bytes(byteCount_ - offsets_[i], bytes_ + offsets_[i]);
  const HRESULT result = value.Load(&bytes);
  if (FAILED(result)) {
    // The type is put back after the Clear and the offset stays as it was, so the entry still
    // reports its type and the next access tries the decode again.
    value.Clear();
    value.type = type;
    return result;
  }
  offsets_[i] = kDecoded;
  return S_OK;
}

HRESULT CcfxClientValues::Lookup(cfxAttributeID id, CcfxValue** out) const noexcept {
  *out = nullptr;
  const cfxAttributeID* first = ids_;
  const cfxAttributeID* end = first + count_;
  // Gives the first ID not below the one asked for, hence the equality test after it. Among 2, 5,
  // 9, asking for 6 lands on 9 and answers S_FALSE.
  const cfxAttributeID* found = std::lower_bound(first, end, id);
  if (found == end || *found != id) return S_FALSE;
  const auto i = static_cast<uint32_t>(found - first);
  const HRESULT result = DecodeAt(i);
  if (SUCCEEDED(result)) *out = &values_[i];
  return result;
}

CcfxValue* CcfxClientValues::Find(cfxAttributeID id) const noexcept {
  CcfxValue* value = nullptr;
  Lookup(id, &value);
  return value;
}

// Resumes at `from` and only moves forward, so a run of ascending IDs costs one pass over the
// list. Among 2, 5, 9, finding 5 leaves `from` at 1, and asking for 2 after that gives null.
CcfxValue* CcfxClientValues::FindFrom(cfxAttributeID id, uint32_t& from) const noexcept {
  while (from < count_ && ids_[from] < id) ++from;
  if (from == count_ || ids_[from] != id) return nullptr;
  return SUCCEEDED(DecodeAt(from)) ? &values_[from] : nullptr;
}

HRESULT CcfxClientValues::DecodeAll() const noexcept {
  for (uint32_t i = 0; i < count_; ++i) {
    const HRESULT result = DecodeAt(i);
    if (FAILED(result)) return result;
  }
  return S_OK;
}

std::vector<cfxAttributeID> CcfxClientValues::IDs() const { return {ids_, ids_ + count_}; }

void CcfxClientValues::Clear() noexcept {
  CcfxClientValues empty;
  Swap(empty);
}

// Exchanges pointers and no values, so a CcfxValue pointer handed out earlier follows its block
// into the other list and dies with it.
void CcfxClientValues::Swap(CcfxClientValues& other) noexcept {
  std::swap(count_, other.count_);
  std::swap(room_, other.room_);
  std::swap(values_, other.values_);
  std::swap(ids_, other.ids_);
  std::swap(offsets_, other.offsets_);
  std::swap(bytes_, other.bytes_);
  std::swap(byteCount_, other.byteCount_);
}

// Drops the old contents first, even if the allocation then fails. One block holds four columns in
// turn: values, IDs, offsets and raw bytes.
bool CcfxClientValues::Reserve(uint32_t room, uint32_t bytes) noexcept {
  Release();
  const uint64_t size =
      uint64_t{room} * (sizeof(CcfxValue) + sizeof(cfxAttributeID) + sizeof(uint32_t)) + uint64_t{bytes};
  // A 32-bit target cannot hold every count's block.
  if (CFX_TEST_POINT_NT() || size != static_cast<size_t>(size)) return false;
  void* block = ::operator new(static_cast<size_t>(size), std::nothrow);
  if (block == nullptr) return false;
  values_ = static_cast<CcfxValue*>(block);
  for (uint32_t i = 0; i < room; ++i) new (&values_[i]) CcfxValue();
  ids_ = reinterpret_cast<cfxAttributeID*>(values_ + room);
  offsets_ = reinterpret_cast<uint32_t*>(ids_ + room);
  // Slots start as decoded because values built through Append have no bytes behind them;
  // LoadOnUse overwrites the mark with real offsets.
  std::fill(offsets_, offsets_ + room, kDecoded);
  bytes_ = reinterpret_cast<unsigned char*>(offsets_ + room);
  room_ = room;
  return true;
}

void CcfxClientValues::Release() noexcept {
  // Runs over room_ and not count_: Reserve constructs a value in each slot, and a load that stops
  // early may have filled some while count_ is still 0.
  for (uint32_t i = 0; i < room_; ++i) values_[i].~CcfxValue();
  ::operator delete(values_);
  values_ = nullptr;
  ids_ = nullptr;
  offsets_ = nullptr;
  bytes_ = nullptr;
  count_ = room_ = byteCount_ = 0;
}

bool CcfxClientValues::Allocate(uint32_t count, const char* signature) noexcept {
  return Reserve(count) || Refused(signature);
}

// After Allocate(2), appending 4 works, a second 4 gives null, 7 takes the last slot and 9 gives
// null because the list is full. The block does not grow here, so earlier pointers stay valid.
CcfxValue* CcfxClientValues::Append(cfxAttributeID id) noexcept {
  if (count_ >= room_) return nullptr;
  if (count_ > 0 && id <= ids_[count_ - 1]) return nullptr;
  ids_[count_] = id;
  return &values_[count_++];
}
