#pragma once
// CcfxInputStream reads the items of IcfxStream.h from the caller's bytes,
// which it never frees and which must outlive the reads.
//
// Invariant: nothing is read from beyond the buffer, and nothing is allocated
// for a count the remaining bytes cannot hold. Every fixed-size read first tests
// that the item fits between the position and the end (computed without
// overflow); when it does not, the read answers E_FAIL and the position stays.
// The position only moves forward; SetBuffer leaves it where it is, and a
// position beyond the end of a new buffer makes every read fail.
//
// Counted reads (strings, blobs, arrays) read the count first; a failure there
// is the result and nothing moves further. A count whose elements the remaining
// bytes cannot hold fails with E_FAIL without allocating:
// - a string leaves the position just after its count;
// - a blob or a numeric, GUID or reference array consumes the complete
//   elements that remain, as reading them one by one would;
// - a string array consumes the complete strings that remain and then the
//   count of the first string that does not fit, if any.
// A failed read hands out a null block and a count of 0, so that a caller
// clearing its value frees nothing that was not read; a failed string-array
// read frees the strings it read.
//
// Counts with a meaning of their own: a string of 0 units reads as "" (not
// null); blobs and arrays of 0 give no block; a reference array of 0xFFFFFFFF
// (temporary) hands back that count and no block; a GUID array of 0xFFFFFFFF
// hands back 0 and no block, since only reference arrays have a temporary form.
// Read references carry the id, zero reserved bytes and a null object.
//
// Allocation failures answer E_OUTOFMEMORY after the report of the allocation
// failure path. Query-interface, the reference count and threads: as
// CcfxOutputStream.
#include <cstdint>

#include "source/Common/IcfxStream.h"
#include "zk/qal/AtomicInteger.h"

class CcfxInputStream : public IcfxInputStream {
 public:
  CcfxInputStream() noexcept = default;
  CcfxInputStream(uint32_t size, const unsigned char* bytes) noexcept : size_(size), bytes_(bytes) {}
  CcfxInputStream(const CcfxInputStream&) = delete;
  CcfxInputStream& operator=(const CcfxInputStream&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT ReadByte(int32_t* value) override;
  HRESULT ReadULong(uint32_t* value) override;
  HRESULT ReadI32(int32_t* value) override;
  HRESULT ReadU32(uint32_t* value) override;
  HRESULT ReadF64(double* value) override;
  HRESULT ReadGuid(GUID* value) override;
  HRESULT ReadString(wchar_t** text) override;
  HRESULT ReadBlob(uint32_t* size, unsigned char** bytes) override;
  HRESULT ReadReference(cfxReference* reference) override;
  HRESULT ReadI32Array(uint32_t* count, int32_t** items) override;
  HRESULT ReadU32Array(uint32_t* count, uint32_t** items) override;
  HRESULT ReadF64Array(uint32_t* count, double** items) override;
  HRESULT ReadGuidArray(uint32_t* count, GUID** items) override;
  HRESULT ReadStringArray(uint32_t* count, wchar_t*** items) override;
  HRESULT ReadReferenceArray(uint32_t* count, cfxReference** items) override;

  virtual ~CcfxInputStream() = default;

  // Attaches the caller's bytes; the position stays where it is.
  void SetBuffer(uint32_t size, const unsigned char* bytes) noexcept;

  uint32_t Position() const noexcept { return position_; }
  // The bytes between the position and the end; 0 past the end.
  uint32_t Remaining() const noexcept { return position_ < size_ ? size_ - position_ : 0; }
  // The Remaining() bytes from the position on (null when none remain), for a
  // reader that checks a stretch itself and then moves past it with Skip.
  const unsigned char* Ahead() const noexcept { return Remaining() != 0 ? bytes_ + position_ : nullptr; }
  // Moves past n bytes; false, the position kept, when fewer remain.
  bool Skip(uint32_t n) noexcept { return Take(n) != nullptr; }

 private:
  // The next n bytes, the position moved past them; null (position kept) when
  // fewer remain.
  const unsigned char* Take(uint32_t n) noexcept;
  // True when count elements of elementSize bytes remain; otherwise the
  // complete elements that do remain are consumed.
  bool Holds(uint32_t count, uint32_t elementSize) noexcept;
  // A count, then that many elements of elementSize bytes, each decoded from
  // its bytes; `pointFires` is the allocation's test point.
  template <class T, class Decode, class Point>
  HRESULT ReadFixedArray(uint32_t* count, T** items, uint32_t elementSize, Decode decode, Point pointFires,
                         const char* signature);
  // Skips what a string read would take: its count, and its units when they fit.
  bool SkipString() noexcept;

  zk::qal::AtomicInteger references_{0};
  uint32_t size_ = 0;
  const unsigned char* bytes_ = nullptr;
  uint32_t position_ = 0;
};
