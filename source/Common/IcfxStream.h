#pragma once
// The object-buffer streams: every body that crosses between the out-of-process
// client and the service (values, change lists, queries, objects, classes) is a
// sequence of the items these write and read.
//
// Items, little-endian, with no alignment and no separators:
//   byte                    1 byte (the low 8 bits of the i32 given)
//   ULONG, i32, u32         4 bytes
//   f64                     8 bytes, IEEE-754 double
//   GUID, cfxID             16 bytes: Data1 (4), Data2 (2), Data3 (2), Data4 (8)
//   string                  u32 n, then n 16-bit units (the low 16 bits of each
//                           wide character); no terminator; null is n = 0
//   blob                    u32 n, then n bytes
//   reference               the 16-byte id of the cfxReference only
//   i32, u32 array          u32 n, then n x 4 bytes
//   f64 array               u32 n, then n x 8 bytes
//   GUID array              u32 n, then n x 16 bytes
//   string array            u32 n, then n strings
//   reference array         u32 n, then n elements of 36 bytes: the 16-byte id,
//                           16 reserved bytes and 4 zero bytes; a temporary
//                           array (n = 0xFFFFFFFF) is the count alone
#include <cstdint>

#include "source/Common/IcfxForward.h"
#include "source/Common/cfxTypes.h"
#include "source/Common/cfxValue.h"

// Appends items to a growing buffer. A write that cannot grow the buffer
// discards everything written so far, reports the allocation failure and
// answers E_OUTOFMEMORY; otherwise every write answers S_OK.
class IcfxOutputStream : public IUnknown {
 public:
  virtual HRESULT WriteByte(int32_t value) = 0;
  virtual HRESULT WriteULong(uint32_t value) = 0;
  virtual HRESULT WriteI32(int32_t value) = 0;
  virtual HRESULT WriteU32(uint32_t value) = 0;
  virtual HRESULT WriteF64(double value) = 0;
  virtual HRESULT WriteGuid(const GUID& value) = 0;
  virtual HRESULT WriteString(const wchar_t* text) = 0;
  virtual HRESULT WriteBlob(uint32_t size, const unsigned char* bytes) = 0;
  virtual HRESULT WriteReference(const cfxReference& reference) = 0;
  virtual HRESULT WriteI32Array(uint32_t count, const int32_t* items) = 0;
  virtual HRESULT WriteU32Array(uint32_t count, const uint32_t* items) = 0;
  virtual HRESULT WriteF64Array(uint32_t count, const double* items) = 0;
  virtual HRESULT WriteGuidArray(uint32_t count, const GUID* items) = 0;
  virtual HRESULT WriteStringArray(uint32_t count, wchar_t* const* items) = 0;
  virtual HRESULT WriteReferenceArray(uint32_t count, const cfxReference* items) = 0;
};

// Reads items from a buffer it does not own, from a position that only moves
// forward. A read the remaining bytes cannot hold fails with E_FAIL. Strings,
// blobs and arrays come in new cfxAlloc blocks that the caller owns; a count of
// 0 gives no block (a string gives ""), and a failed read hands out a null
// block and a count of 0.
class IcfxInputStream : public IUnknown {
 public:
  virtual HRESULT ReadByte(int32_t* value) = 0;
  virtual HRESULT ReadULong(uint32_t* value) = 0;
  virtual HRESULT ReadI32(int32_t* value) = 0;
  virtual HRESULT ReadU32(uint32_t* value) = 0;
  virtual HRESULT ReadF64(double* value) = 0;
  virtual HRESULT ReadGuid(GUID* value) = 0;
  virtual HRESULT ReadString(wchar_t** text) = 0;
  virtual HRESULT ReadBlob(uint32_t* size, unsigned char** bytes) = 0;
  virtual HRESULT ReadReference(cfxReference* reference) = 0;
  virtual HRESULT ReadI32Array(uint32_t* count, int32_t** items) = 0;
  virtual HRESULT ReadU32Array(uint32_t* count, uint32_t** items) = 0;
  virtual HRESULT ReadF64Array(uint32_t* count, double** items) = 0;
  virtual HRESULT ReadGuidArray(uint32_t* count, GUID** items) = 0;
  virtual HRESULT ReadStringArray(uint32_t* count, wchar_t*** items) = 0;
  virtual HRESULT ReadReferenceArray(uint32_t* count, cfxReference** items) = 0;
};
