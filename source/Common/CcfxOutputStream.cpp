/*
 * Serializes values into one contiguous heap block that grows on demand, behind a
 * reference-counted stream interface. A write asks Room for space, stores at the address it
 * returns and then advances size_, so size_ counts finished bytes only. When growth fails,
 * everything written so far is freed and the stream is empty again; a caller must therefore stop
 * at the first failed write, as a later one could succeed and leave only a fragment. TakeBuffer
 * ends the sequence by handing the block to the caller.
 */
#include "source/Common/CcfxOutputStream.h"

#include <cstring>
#include <cwchar>

#include "source/Common/cfxLittleEndian.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"
#include "zk/qal/Memory.h"

namespace {

// Each element holds the id at offset 0, the reserved bytes from offset 16 and a zero u32 at
// offset 32, which makes 36.
constexpr uint32_t kReferenceElementSize = 36;

}  // namespace

CcfxOutputStream::~CcfxOutputStream() { zk::qal::FreeMemory(begin_); }

HRESULT CcfxOutputStream::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!zk::qal::GuidEquals(iid, IID_IUnknown) && !zk::qal::GuidEquals(iid, IID_IcfxOutputStream))
    return E_NOINTERFACE;
  *out = static_cast<IcfxOutputStream*>(this);
  return S_OK;
}

uint32_t CcfxOutputStream::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxOutputStream::Release() {
  // The count is copied to a local because no member may be read after delete this.
  const int32_t left = references_.decrement();
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

void CcfxOutputStream::Discard() noexcept {
  zk::qal::FreeMemory(begin_);
  begin_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Returns the address for the next write without advancing size_; it holds only until the next
// growth, which may move the block. Capacity goes from n to 2n + 1 until the need fits, so an
// empty stream asked for 4 bytes passes 1 and 3 and allocates 7. The + 1 is what gets the loop off
// zero.
unsigned char* CcfxOutputStream::Room(uint64_t more, const char* signature) noexcept {
  const uint64_t need = uint64_t{size_} + more;
  if (need <= capacity_) return begin_ + size_;
  uint64_t grown = capacity_;
  while (grown < need) grown = 2 * grown + 1;
  // Sizes are kept in 32 bits, so growth stops there. A need beyond that stays larger than grown,
  // fails the next test and ends as out of memory.
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  void* moved = nullptr;
  if (need <= grown && grown <= SIZE_MAX && !CFX_TEST_POINT_NT())
    moved = zk::qal::ReallocateMemoryNoThrow(begin_, static_cast<size_t>(grown));
  if (moved == nullptr) {
    Discard();
    cfxOutOfMemory(signature);
    return nullptr;
  }
  begin_ = static_cast<unsigned char*>(moved);
  capacity_ = static_cast<uint32_t>(grown);
  return begin_ + size_;
}

// n is the total capacity wanted, not room beyond size_. Unlike Room, a failure here keeps the
// block and what was written.
HRESULT CcfxOutputStream::Reserve(uint32_t n) {
  static constexpr char kSignature[] = "HRESULT CcfxOutputStream::Reserve(u32)";
  if (n <= capacity_) return S_OK;
  void* moved = nullptr;
  if (!CFX_TEST_POINT_NT()) moved = zk::qal::ReallocateMemoryNoThrow(begin_, n);
  if (moved == nullptr) return cfxOutOfMemory(kSignature);
  begin_ = static_cast<unsigned char*>(moved);
  capacity_ = n;
  return S_OK;
}

// Keeps the low eight bits only: 0x1FF and -1 are both stored as 0xFF.
HRESULT CcfxOutputStream::WriteByte(int32_t value) {
  unsigned char* at = Room(1, "virtual HRESULT CcfxOutputStream::WriteByte(i32)");
  if (at == nullptr) return E_OUTOFMEMORY;
  *at = static_cast<unsigned char>(value);
  size_ += 1;
  return S_OK;
}

HRESULT CcfxOutputStream::WriteULong(uint32_t value) { return WriteU32(value); }

HRESULT CcfxOutputStream::WriteI32(int32_t value) { return WriteU32(static_cast<uint32_t>(value)); }

HRESULT CcfxOutputStream::WriteU32(uint32_t value) {
  unsigned char* at = Room(4, "virtual HRESULT CcfxOutputStream::WriteU32(u32)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, value);
  size_ += 4;
  return S_OK;
}

// Overwrites four bytes already written, for instance a count known only later, and leaves size_
// alone. Nothing is checked: at + 4 must not exceed size_.
void CcfxOutputStream::PatchU32(uint32_t at, uint32_t value) noexcept { cfxPutU32(begin_ + at, value); }

// The caller becomes the owner of the block and has to free it with zk::qal::FreeMemory. With
// nothing written, reserved room is freed and the answer is null with size 0.
unsigned char* CcfxOutputStream::TakeBuffer(uint32_t* size) noexcept {
  *size = size_;
  if (size_ == 0) {
    Discard();
    return nullptr;
  }
  unsigned char* taken = begin_;
  // The room never written is given back; a block that cannot shrink stays as it is.
  if (capacity_ > size_)
    if (void* fitted = zk::qal::ReallocateMemoryNoThrow(begin_, size_)) taken = static_cast<unsigned char*>(fitted);
  // Forgetting the block keeps the destructor from freeing what the caller now owns, and lets the
  // stream start afresh.
  begin_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return taken;
}

HRESULT CcfxOutputStream::WriteF64(double value) {
  unsigned char* at = Room(8, "virtual HRESULT CcfxOutputStream::WriteF64(f64)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutF64(at, value);
  size_ += 8;
  return S_OK;
}

HRESULT CcfxOutputStream::WriteGuid(const GUID& value) {
  unsigned char* at = Room(16, "virtual HRESULT CcfxOutputStream::WriteGuid(GUID)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutGuid(at, value);
  size_ += 16;
  return S_OK;
}

// Writes the count of characters, then 16 bits for each, with no terminator: "ab" takes 4 + 2 * 2
// = 8 bytes. A null text is written like an empty one, as a zero count.
HRESULT CcfxOutputStream::WriteString(const wchar_t* text) {
  static constexpr char kSignature[] = "virtual HRESULT CcfxOutputStream::WriteString(const wchar_t*)";
  const size_t length = text == nullptr ? 0 : std::wcslen(text);
  // A length past 32 bits can never fit: the room asked for is then too large.
  const uint64_t units = length > UINT32_MAX ? uint64_t{UINT32_MAX} * 2 : length;
  unsigned char* at = Room(4 + 2 * units, kSignature);
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, static_cast<uint32_t>(length));
  at += 4;
  for (size_t i = 0; i < length; ++i, at += 2) cfxPutU16(at, static_cast<uint16_t>(text[i]));
  // The narrowing loses nothing, since Room succeeds only when the whole size fits in 32 bits.
  size_ += static_cast<uint32_t>(4 + 2 * length);
  return S_OK;
}

HRESULT CcfxOutputStream::WriteBlob(uint32_t size, const unsigned char* bytes) {
  if (size != 0 && bytes == nullptr) return E_POINTER;
  // The sum is made in 64 bits; in 32 bits a size of 0xFFFFFFFF plus 4 would wrap to 3 and the
  // copy would overrun the block.
  unsigned char* at = Room(4 + uint64_t{size}, "virtual HRESULT CcfxOutputStream::WriteBlob(u32, const unsigned char*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, size);
  if (size != 0) std::memcpy(at + 4, bytes, size);
  size_ += 4 + size;
  return S_OK;
}

// Adds no size prefix, so a reader must know the length by other means. The bytes must not lie in
// this stream's own block, which Room may move before the copy.
HRESULT CcfxOutputStream::WriteRaw(uint32_t size, const unsigned char* bytes) {
  if (size == 0) return S_OK;
  if (bytes == nullptr) return E_POINTER;
  unsigned char* at = Room(size, "HRESULT CcfxOutputStream::WriteRaw(u32, const unsigned char*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  std::memcpy(at, bytes, size);
  size_ += size;
  return S_OK;
}

// A single reference is its 16-byte id alone, unlike the 36-byte elements of WriteReferenceArray.
HRESULT CcfxOutputStream::WriteReference(const cfxReference& reference) { return WriteGuid(reference.id); }

// A count followed by the items: three take 4 + 3 * 4 = 16 bytes. A null pointer is accepted with
// count 0, which writes the count alone.
HRESULT CcfxOutputStream::WriteI32Array(uint32_t count, const int32_t* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  unsigned char* at = Room(4 + uint64_t{count} * 4, "virtual HRESULT CcfxOutputStream::WriteI32Array(u32, const i32*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, count);
  for (uint32_t i = 0; i < count; ++i) cfxPutU32(at + 4 + 4 * i, static_cast<uint32_t>(items[i]));
  size_ += 4 + count * 4;
  return S_OK;
}

HRESULT CcfxOutputStream::WriteU32Array(uint32_t count, const uint32_t* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  unsigned char* at = Room(4 + uint64_t{count} * 4, "virtual HRESULT CcfxOutputStream::WriteU32Array(u32, const u32*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, count);
  for (uint32_t i = 0; i < count; ++i) cfxPutU32(at + 4 + 4 * i, items[i]);
  size_ += 4 + count * 4;
  return S_OK;
}

HRESULT CcfxOutputStream::WriteF64Array(uint32_t count, const double* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  unsigned char* at = Room(4 + uint64_t{count} * 8, "virtual HRESULT CcfxOutputStream::WriteF64Array(u32, const f64*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, count);
  for (uint32_t i = 0; i < count; ++i) cfxPutF64(at + 4 + 8 * i, items[i]);
  size_ += 4 + count * 8;
  return S_OK;
}

HRESULT CcfxOutputStream::WriteGuidArray(uint32_t count, const GUID* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  // Widening count first matters: in 32 bits 0x10000000 * 16 is 0, and room for the count alone
  // would be requested.
  unsigned char* at = Room(4 + uint64_t{count} * 16, "virtual HRESULT CcfxOutputStream::WriteGuidArray(u32, const GUID*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, count);
  for (uint32_t i = 0; i < count; ++i) cfxPutGuid(at + 4 + 16 * i, items[i]);
  size_ += 4 + count * 16;
  return S_OK;
}

// Strings vary in length, so each one finds its own room. The first failure ends the loop, and by
// then Room has discarded the count and the earlier strings as well.
HRESULT CcfxOutputStream::WriteStringArray(uint32_t count, wchar_t* const* items) {
  if (count != 0 && items == nullptr) return E_POINTER;
  HRESULT result = WriteU32(count);
  for (uint32_t i = 0; i < count && SUCCEEDED(result); ++i) result = WriteString(items[i]);
  return result;
}

HRESULT CcfxOutputStream::WriteReferenceArray(uint32_t count, const cfxReference* items) {
  // This special count is written alone, without elements, and must be tested before the pointer
  // check and the size calculation, neither of which applies to it.
  if (count == kCfxTemporaryCount) return WriteU32(count);
  if (count != 0 && items == nullptr) return E_POINTER;
  unsigned char* at = Room(4 + uint64_t{count} * kReferenceElementSize,
                           "virtual HRESULT CcfxOutputStream::WriteReferenceArray(u32, const cfxReference*)");
  if (at == nullptr) return E_OUTOFMEMORY;
  cfxPutU32(at, count);
  at += 4;
  // The id and the reserved bytes; the object pointer of the writer's record
  // never reaches the wire.
  for (uint32_t i = 0; i < count; ++i, at += kReferenceElementSize) {
    cfxPutGuid(at, items[i].id);
    std::memcpy(at + 16, items[i].reserved, sizeof items[i].reserved);
    // Room does not clear the memory it returns, so the last four bytes of the element have to be
    // set here.
    cfxPutU32(at + 32, 0);
  }
  size_ += 4 + count * kReferenceElementSize;
  return S_OK;
}
