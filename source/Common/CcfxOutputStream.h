#pragma once
// CcfxOutputStream writes the items of IcfxStream.h into a buffer it owns.
// Whoever holds the stream takes the written bytes directly (Data, Size) once
// writing is done; the buffer is freed with the stream.
//
// Invariants: Size() <= Capacity() <= 0xFFFFFFFF, so the length of a buffer
// always fits the u32 that carries it. A full buffer grows to 2 x capacity + 1
// bytes (0, 1, 3, 7, 15, ...), as often as the item needs, computed without
// overflow; a growth that cannot be had empties the buffer (see IcfxStream.h).
//
// Query-interface for IUnknown or IcfxOutputStream hands out the stream without
// adding a reference: streams are local objects of the code that fills them.
// The reference count starts at 0; a Release that reaches 0 deletes the stream.
// One thread fills a stream.
#include <cstdint>

#include "source/Common/IcfxStream.h"
#include "zk/qal/AtomicInteger.h"

class CcfxOutputStream : public IcfxOutputStream {
 public:
  CcfxOutputStream() noexcept = default;
  CcfxOutputStream(const CcfxOutputStream&) = delete;
  CcfxOutputStream& operator=(const CcfxOutputStream&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT WriteByte(int32_t value) override;
  HRESULT WriteULong(uint32_t value) override;
  HRESULT WriteI32(int32_t value) override;
  HRESULT WriteU32(uint32_t value) override;
  HRESULT WriteF64(double value) override;
  HRESULT WriteGuid(const GUID& value) override;
  HRESULT WriteString(const wchar_t* text) override;
  HRESULT WriteBlob(uint32_t size, const unsigned char* bytes) override;
  HRESULT WriteReference(const cfxReference& reference) override;
  HRESULT WriteI32Array(uint32_t count, const int32_t* items) override;
  HRESULT WriteU32Array(uint32_t count, const uint32_t* items) override;
  HRESULT WriteF64Array(uint32_t count, const double* items) override;
  HRESULT WriteGuidArray(uint32_t count, const GUID* items) override;
  HRESULT WriteStringArray(uint32_t count, wchar_t* const* items) override;
  HRESULT WriteReferenceArray(uint32_t count, const cfxReference* items) override;

  virtual ~CcfxOutputStream();

  // When the capacity is below n bytes the buffer moves to a block of exactly
  // n bytes. E_OUTOFMEMORY (reported) keeps the buffer as it was.
  HRESULT Reserve(uint32_t n);

  // Takes back what was written after the first `size` bytes (nothing when no
  // more were written), for a writer that must leave no part of an item.
  void Truncate(uint32_t size) noexcept {
    if (size < size_) size_ = size;
  }
  // Appends bytes another stream wrote, as they are (no length before them).
  HRESULT WriteRaw(uint32_t size, const unsigned char* bytes);
  // Overwrites the u32 written at byte `at`; at + 4 <= Size().
  void PatchU32(uint32_t at, uint32_t value) noexcept;
  // Hands the written bytes over in a malloc block of their own (null and 0
  // when none were written), so that a reply is not copied once more; the
  // caller frees it with free(). The stream is left empty.
  unsigned char* TakeBuffer(uint32_t* size) noexcept;

  const unsigned char* Data() const noexcept { return begin_; }
  uint32_t Size() const noexcept { return size_; }
  uint32_t Capacity() const noexcept { return capacity_; }

 private:
  // Room for `more` bytes after the written ones, or the failure path (buffer
  // emptied, report naming `signature`): a pointer to the room, else null.
  unsigned char* Room(uint64_t more, const char* signature) noexcept;
  void Discard() noexcept;

  zk::qal::AtomicInteger references_{0};
  unsigned char* begin_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};
