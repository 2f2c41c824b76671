// The object-buffer streams: the byte form of every item, the output buffer's
// growth, reads that the remaining bytes cannot hold, and the meta-attribute
// read from and written to a stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxMetaAttributeImpl.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxMemory.h"
#include "support/GuidCompare.h"
#include "support/Lockdown.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/ValueSamples.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using cfxtest::Bytes;
using cfxtest::Hex;
using cfxtest::kSampleGuid;
using cfxtest::kSampleGuidHex;

// A reference whose every byte beyond the id is set, the object pointer too.
cfxReference FullReference() {
  cfxReference reference{};
  reference.id = kSampleGuid;
  // The bytes run from 0x10 to 0x1f, which is the run that the reference array case expects in its
  // hex.
  for (int i = 0; i < 16; ++i) reference.reserved[i] = static_cast<uint8_t>(0x10 + i);
  // A made-up address, not to be dereferenced; it shows that the array form writes zeros in place
  // of the pointer.
  reference.object = reinterpret_cast<IcfxObject*>(0x12345678);
  return reference;
}

// A reference read from an array keeps its id alone: the reserved bytes come back as zeros and the
// object as null, although the stream carried 10 to 1f.
bool IsFresh(const cfxReference& r) {
  static const uint8_t zeros[16] = {};
  return zk::qal::GuidEquals(r.id, kSampleGuid) && std::memcmp(r.reserved, zeros, 16) == 0 && r.object == nullptr;
}

// One row checks both directions: write must produce hex, and readsBack then gets those same
// bytes. The reader returns a bool, so the loop can report a mismatch under the case's name.
struct ItemCase {
  const char* name;
  std::function<HRESULT(IcfxOutputStream&)> write;
  std::string hex;
  // Reads the item back; true when it is what was written.
  std::function<bool(IcfxInputStream&)> readsBack;
};

// Count and pointer start with junk values, so an empty array passes just when the reader sets
// them to 0 and null itself. Elements are compared as raw bytes, doubles by bit pattern; string
// arrays hold pointers and references lose bytes on reading, so those two have readers of their
// own.
template <class T>
bool ReadsArray(HRESULT (IcfxInputStream::*read)(uint32_t*, T**), IcfxInputStream& in,
                const std::vector<T>& expected) {
  uint32_t count = 77;
  T* items = reinterpret_cast<T*>(0x10);
  if (FAILED((in.*read)(&count, &items)) || count != expected.size()) return false;
  const bool same = expected.empty() ? items == nullptr
                                     : std::memcmp(items, expected.data(), expected.size() * sizeof(T)) == 0;
  cfxFree(items);
  return same;
}

// Null and empty strings share the form 00000000, so both come back as an allocated empty string;
// a null result counts as a failure.
bool ReadsString(IcfxInputStream& in, const wchar_t* expected) {
  wchar_t* text = nullptr;
  const bool same = SUCCEEDED(in.ReadString(&text)) && text != nullptr && std::wcscmp(text, expected) == 0;
  cfxFree(text);
  return same;
}

TEST(Streams, EveryItemHasItsByteFormAndReadsBack) {
  // The reference and the strings below are captured by reference in the cases, so they have to
  // live as long as the table.
  const cfxReference reference = FullReference();
  wchar_t* strings[] = {const_cast<wchar_t*>(L"a"), nullptr, const_cast<wchar_t*>(L"")};
  // Numbers are little-endian: -2.5 is 0xC004000000000000 and is written as 00000000000004c0. A
  // string's count is in characters, each written as its low 16 bits, so U+1F600 becomes 00f6. In
  // L"\xF600z" the escape ends at z because z is no hex digit. An element of a reference array
  // takes 16 + 16 + 4 = 36 bytes, while a single reference takes 16.
  const ItemCase cases[] = {
      {"byte keeps the low 8 bits", [](IcfxOutputStream& s) { return s.WriteByte(0x1FE); }, "fe",
       [](IcfxInputStream& s) { int32_t v = 0; return s.ReadByte(&v) == S_OK && v == 0xFE; }},
      {"ULONG", [](IcfxOutputStream& s) { return s.WriteULong(0x01020304); }, "04030201",
       [](IcfxInputStream& s) { uint32_t v = 0; return s.ReadULong(&v) == S_OK && v == 0x01020304; }},
      {"i32", [](IcfxOutputStream& s) { return s.WriteI32(-2); }, "feffffff",
       [](IcfxInputStream& s) { int32_t v = 0; return s.ReadI32(&v) == S_OK && v == -2; }},
      {"u32", [](IcfxOutputStream& s) { return s.WriteU32(0xA1B2C3D4); }, "d4c3b2a1",
       [](IcfxInputStream& s) { uint32_t v = 0; return s.ReadU32(&v) == S_OK && v == 0xA1B2C3D4; }},
      {"f64", [](IcfxOutputStream& s) { return s.WriteF64(-2.5); }, "00000000000004c0",
       [](IcfxInputStream& s) { double v = 0; return s.ReadF64(&v) == S_OK && v == -2.5; }},
      {"GUID", [](IcfxOutputStream& s) { return s.WriteGuid(kSampleGuid); }, kSampleGuidHex,
       [](IcfxInputStream& s) { GUID v{}; return s.ReadGuid(&v) == S_OK && zk::qal::GuidEquals(v, kSampleGuid); }},
      {"null string", [](IcfxOutputStream& s) { return s.WriteString(nullptr); }, "00000000",
       [](IcfxInputStream& s) { return ReadsString(s, L""); }},
      {"empty string", [](IcfxOutputStream& s) { return s.WriteString(L""); }, "00000000",
       [](IcfxInputStream& s) { return ReadsString(s, L""); }},
      {"string", [](IcfxOutputStream& s) { return s.WriteString(L"A\u00e9\u20ac"); }, "03000000 4100 e900 ac20",
       [](IcfxInputStream& s) { return ReadsString(s, L"A\u00e9\u20ac"); }},
      {"character above U+FFFF keeps its low 16 bits",
       [](IcfxOutputStream& s) { return s.WriteString(L"\U0001F600z"); }, "02000000 00f6 7a00",
       [](IcfxInputStream& s) { return ReadsString(s, L"\xF600z"); }},
      {"blob",
       [](IcfxOutputStream& s) {
         const unsigned char bytes[] = {1, 2, 0xFF};
         return s.WriteBlob(3, bytes);
       },
       "03000000 0102ff",
       [](IcfxInputStream& s) {
         return ReadsArray<unsigned char>(&IcfxInputStream::ReadBlob, s, {1, 2, 0xFF});
       }},
      {"empty blob", [](IcfxOutputStream& s) { return s.WriteBlob(0, nullptr); }, "00000000",
       [](IcfxInputStream& s) { return ReadsArray<unsigned char>(&IcfxInputStream::ReadBlob, s, {}); }},
      {"reference is its id alone", [&](IcfxOutputStream& s) { return s.WriteReference(reference); }, kSampleGuidHex,
       [](IcfxInputStream& s) {
         cfxReference r{};
         return s.ReadReference(&r) == S_OK && zk::qal::GuidEquals(r.id, kSampleGuid);
       }},
      {"i32 array",
       [](IcfxOutputStream& s) {
         const int32_t items[] = {1, -1};
         return s.WriteI32Array(2, items);
       },
       "02000000 01000000 ffffffff",
       [](IcfxInputStream& s) { return ReadsArray<int32_t>(&IcfxInputStream::ReadI32Array, s, {1, -1}); }},
      {"u32 array",
       [](IcfxOutputStream& s) {
         // The top bit is set, so the value is also seen to survive as unsigned.
         const uint32_t items[] = {0x80000000};
         return s.WriteU32Array(1, items);
       },
       "01000000 00000080",
       [](IcfxInputStream& s) { return ReadsArray<uint32_t>(&IcfxInputStream::ReadU32Array, s, {0x80000000}); }},
      {"f64 array",
       [](IcfxOutputStream& s) {
         const double items[] = {1.0, -2.5};
         return s.WriteF64Array(2, items);
       },
       "02000000 000000000000f03f 00000000000004c0",
       [](IcfxInputStream& s) { return ReadsArray<double>(&IcfxInputStream::ReadF64Array, s, {1.0, -2.5}); }},
      {"empty f64 array", [](IcfxOutputStream& s) { return s.WriteF64Array(0, nullptr); }, "00000000",
       [](IcfxInputStream& s) { return ReadsArray<double>(&IcfxInputStream::ReadF64Array, s, {}); }},
      {"GUID array", [](IcfxOutputStream& s) { return s.WriteGuidArray(1, &kSampleGuid); },
       std::string("01000000") + kSampleGuidHex,
       [](IcfxInputStream& s) { return ReadsArray<GUID>(&IcfxInputStream::ReadGuidArray, s, {kSampleGuid}); }},
      {"string array, a null element as an empty string",
       [&](IcfxOutputStream& s) { return s.WriteStringArray(3, strings); },
       "03000000 01000000 6100 00000000 00000000",
       [](IcfxInputStream& s) {
         uint32_t count = 0;
         wchar_t** items = nullptr;
         // The order of the conditions matters: the elements are looked at after the result and
         // the count have been found right.
         bool same = s.ReadStringArray(&count, &items) == S_OK && count == 3 && std::wcscmp(items[0], L"a") == 0 &&
                     std::wcscmp(items[1], L"") == 0 && std::wcscmp(items[2], L"") == 0;
         // Each string is a block of its own, so the elements are freed before the array that
         // holds their pointers.
         for (uint32_t i = 0; i < count; ++i) cfxFree(items[i]);
         cfxFree(items);
         return same;
       }},
      {"reference array: id, reserved bytes and four zero bytes in place of the pointer",
       [&](IcfxOutputStream& s) { return s.WriteReferenceArray(1, &reference); },
       std::string("01000000") + kSampleGuidHex + "101112131415161718191a1b1c1d1e1f 00000000",
       [](IcfxInputStream& s) {
         uint32_t count = 0;
         cfxReference* items = nullptr;
         const bool same = s.ReadReferenceArray(&count, &items) == S_OK && count == 1 && IsFresh(items[0]);
         cfxFree(items);
         return same;
       }},
      {"temporary reference array is its count alone",
       [](IcfxOutputStream& s) { return s.WriteReferenceArray(0xFFFFFFFF, nullptr); }, "ffffffff",
       [](IcfxInputStream& s) {
         uint32_t count = 0;
         // The reader must replace this junk address with null. The count 0xFFFFFFFF is passed on
         // as it is, whereas a GUID array turns the same count into 0.
         cfxReference* items = reinterpret_cast<cfxReference*>(0x10);
         return s.ReadReferenceArray(&count, &items) == S_OK && count == 0xFFFFFFFF && items == nullptr;
       }},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.name);
    CcfxOutputStream out;
    ASSERT_EQ(c.write(out), S_OK);
    EXPECT_EQ(Hex(out), Hex(c.hex));
    // The input reads the bytes that the output stream holds, so out is declared first and is not
    // written to again.
    CcfxInputStream in(out.Size(), out.Data());
    EXPECT_TRUE(c.readsBack(in));
    // The reader must consume exactly what the writer produced, or the next item in a longer
    // stream would start at the wrong byte.
    EXPECT_EQ(in.Position(), out.Size());
  }
}

TEST(Streams, AGuidArrayCountOfAllOnesReadsAsNoArray) {
  const auto bytes = Bytes("ffffffff");
  CcfxInputStream in(bytes.size(), bytes.data());
  // Junk start values again, since the reader has to store 0 and null here. The count ffffffff is
  // a success and consumes its four bytes; one less, feffffff, is treated as a real count and
  // fails for lack of elements.
  uint32_t count = 77;
  GUID* items = reinterpret_cast<GUID*>(0x10);
  EXPECT_EQ(in.ReadGuidArray(&count, &items), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(in.Position(), 4u);
}

TEST(Streams, TheBufferGrowsToTwiceItsCapacityPlusOne) {
  CcfxOutputStream out;
  std::vector<uint32_t> capacities;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(out.WriteByte(i), S_OK);
    // From capacity 0 the first byte gives 2 * 0 + 1 = 1, the second 2 * 1 + 1 = 3, the third
    // still fits, and the fourth gives 2 * 3 + 1 = 7.
    capacities.push_back(out.Capacity());
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{1, 3, 3, 7}));
  EXPECT_EQ(Hex(out), "00010203");

  // An item larger than the doubled capacity doubles as often as it needs.
  const std::vector<unsigned char> blob(20, 0xAB);
  ASSERT_EQ(out.WriteBlob(20, blob.data()), S_OK);
  // The blob adds its 4-byte count and 20 bytes to the 4 already there, which makes 28. Capacity
  // goes from 7 to 15, which is too small, and on to 31.
  EXPECT_EQ(out.Size(), 28u);
  EXPECT_EQ(out.Capacity(), 31u);

  CcfxOutputStream reserved;
  // An explicit reservation sets the capacity asked for, not the next step of the doubling rule,
  // and leaves the size at 0.
  ASSERT_EQ(reserved.Reserve(1024), S_OK);
  EXPECT_EQ(reserved.Capacity(), 1024u);
  EXPECT_EQ(reserved.Size(), 0u);
  ASSERT_EQ(reserved.WriteU32(7), S_OK);
  ASSERT_EQ(reserved.Reserve(16), S_OK);  // never shrinks
  EXPECT_EQ(reserved.Capacity(), 1024u);
  EXPECT_EQ(Hex(reserved), "07000000");
}

// The written bytes leave in a block of their own that free() releases; the
// stream is empty and usable after, and an empty stream hands over nothing.
TEST(Streams, TakeBufferHandsOverTheWrittenBytesAndEmptiesTheStream) {
  CcfxOutputStream out;
  uint32_t size = 99;
  EXPECT_EQ(out.TakeBuffer(&size), nullptr);
  EXPECT_EQ(size, 0u);
  // The reservation is far larger than the five bytes written, so the size returned must be that
  // of the contents and not of the buffer.
  ASSERT_EQ(out.Reserve(64), S_OK);
  ASSERT_EQ(out.WriteU32(0x01020304), S_OK);
  ASSERT_EQ(out.WriteByte(5), S_OK);
  unsigned char* taken = out.TakeBuffer(&size);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(taken, taken + size), (std::vector<unsigned char>{4, 3, 2, 1, 5}));
  // The block is released with free(), not with cfxFree as the arrays and strings from the input
  // stream are.
  std::free(taken);
  EXPECT_EQ(out.Size(), 0u);
  // With the capacity back at 0 the stream no longer refers to the block it gave away, and the
  // next write allocates afresh.
  EXPECT_EQ(out.Capacity(), 0u);
  ASSERT_EQ(out.WriteByte(9), S_OK);
  EXPECT_EQ(Hex(out), "09");
}

// A read the remaining bytes cannot hold: its result, where it leaves the
// position (as reading element by element would), and that nothing was
// allocated and the lockdown event stayed clear.
TEST(Streams, ReadsBeyondTheBufferFailWithoutAllocating) {
  struct Case {
    const char* name;
    std::string hex;
    std::function<HRESULT(IcfxInputStream&)> read;
    // The stream position expected after the failure, counted in bytes from the start of the
    // buffer.
    uint32_t position;
  };
  // These helpers fold the check of the outputs into the result: unless the count is 0 and the
  // pointer null after the read, they return S_FALSE, which fails the comparison with E_FAIL in
  // the loop below.
  const auto blob = [](IcfxInputStream& s) {
    uint32_t n = 77;
    unsigned char* b = reinterpret_cast<unsigned char*>(0x10);
    const HRESULT r = s.ReadBlob(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  const auto i32s = [](IcfxInputStream& s) {
    uint32_t n = 77;
    int32_t* b = reinterpret_cast<int32_t*>(0x10);
    const HRESULT r = s.ReadI32Array(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  const auto f64s = [](IcfxInputStream& s) {
    uint32_t n = 77;
    double* b = reinterpret_cast<double*>(0x10);
    const HRESULT r = s.ReadF64Array(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  const auto guids = [](IcfxInputStream& s) {
    uint32_t n = 77;
    GUID* b = reinterpret_cast<GUID*>(0x10);
    const HRESULT r = s.ReadGuidArray(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  const auto references = [](IcfxInputStream& s) {
    uint32_t n = 77;
    cfxReference* b = reinterpret_cast<cfxReference*>(0x10);
    const HRESULT r = s.ReadReferenceArray(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  const auto strings = [](IcfxInputStream& s) {
    uint32_t n = 77;
    wchar_t** b = reinterpret_cast<wchar_t**>(0x10);
    const HRESULT r = s.ReadStringArray(&n, &b);
    return n == 0 && b == nullptr ? r : S_FALSE;
  };
  // A single string differs from the arrays: on failure the caller's pointer must keep its old
  // value rather than become null.
  const auto string = [](IcfxInputStream& s) {
    wchar_t* text = reinterpret_cast<wchar_t*>(0x10);
    const HRESULT r = s.ReadString(&text);
    return text == reinterpret_cast<wchar_t*>(0x10) ? r : S_FALSE;
  };
  // Arrays consume their whole elements: with 9 bytes left, three i32 claim 12, two fit, and the
  // position is 4 + 8 = 12. A string's characters are all or nothing, while a blob takes every
  // byte left. The string array reads its count, the 6 bytes of "A" and the next string's count,
  // so it stops at 4 + 6 + 4 = 14. The count 0x40000000 times 4 bytes is 2^32, which would wrap to
  // 0 in 32 bits.
  const Case cases[] = {
      {"u32 with three bytes left", "010203", [](IcfxInputStream& s) { uint32_t v = 9; return s.ReadU32(&v); }, 0},
      {"GUID with fifteen bytes left", "000102030405060708090a0b0c0d0e",
       [](IcfxInputStream& s) { GUID v{}; return s.ReadGuid(&v); }, 0},
      {"string count without its count", "0500", string, 0},
      {"string of more units than remain: not consumed", "05000000 41004200", string, 4},
      {"string of a huge count", "f0ffffff 4100", string, 4},
      {"blob consumes what remains", "0a000000 01020304", blob, 8},
      {"blob of a huge count", "ffffff7f 01", blob, 5},
      {"i32 array consumes its complete elements", "03000000 0100000002000000ff", i32s, 12},
      {"i32 array of a huge count", "00000040", i32s, 4},
      {"f64 array", "02000000 000000000000f03f 0000", f64s, 12},
      {"GUID array", "02000000 00112233445566778899aabbccddeeff 0011", guids, 20},
      {"GUID array of a huge count", "feffffff", guids, 4},
      {"reference array", std::string("02000000") + std::string(72, '0') + "00", references, 40},
      {"reference array of a huge count", "feffffff 00", references, 4},
      {"string array: complete strings, then the count that does not fit",
       "05000000 01000000 4100 09000000 4200", strings, 14},
      {"string array of a huge count", "ffffff3f 00000000 00000000", strings, 12},
  };
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.hex);
    CcfxInputStream in(bytes.size(), bytes.data());
    // Recording is on for the read alone, so whatever is recorded comes from the read and not from
    // the test's own setup.
    cfxtest::RecordHooks(true);
    EXPECT_EQ(c.read(in), E_FAIL);
    cfxtest::RecordHooks(false);
    EXPECT_EQ(in.Position(), c.position);
    EXPECT_TRUE(cfxtest::RecordedPoints("TestHookNT").empty()) << "an allocation was attempted";
    EXPECT_FALSE(lockdown.isSet());
  }
}

TEST(Streams, AFailedReadLeavesTheRestReadable) {
  const auto bytes = Bytes("0a0b0c");
  CcfxInputStream in(bytes.size(), bytes.data());
  uint32_t untouched = 9;
  // Four bytes are needed and three remain. Neither the output nor the position changes, so the
  // byte read below still finds 0a.
  EXPECT_EQ(in.ReadULong(&untouched), E_FAIL);
  EXPECT_EQ(untouched, 9u);
  int32_t byte = 0;
  EXPECT_EQ(in.ReadByte(&byte), S_OK);
  EXPECT_EQ(byte, 0x0a);

  // A new, shorter buffer keeps the position: past its end every read fails.
  const auto shorter = Bytes("01");
  // One byte has been read, so the kept position 1 is already the end of the one-byte buffer.
  in.SetBuffer(shorter.size(), shorter.data());
  EXPECT_EQ(in.Position(), 1u);
  EXPECT_EQ(in.ReadByte(&byte), E_FAIL);
  wchar_t* text = nullptr;
  EXPECT_EQ(in.ReadString(&text), E_FAIL);
}

TEST(Streams, QueryInterfaceHandsOutTheStreamWithoutAReference) {
  CcfxOutputStream out;
  CcfxInputStream in;
  // This brings the count to 1. The streams live on the stack and get no Release here, since
  // reaching 0 would delete them, as it does the heap object at the end.
  out.AddRef();
  in.AddRef();
  void* face = nullptr;
  EXPECT_EQ(out.QueryInterface(IID_IcfxOutputStream, &face), S_OK);
  EXPECT_EQ(face, static_cast<IcfxOutputStream*>(&out));
  EXPECT_EQ(out.QueryInterface(IID_IUnknown, &face), S_OK);
  EXPECT_EQ(in.QueryInterface(IID_IcfxInputStream, &face), S_OK);
  EXPECT_EQ(face, static_cast<IcfxInputStream*>(&in));
  // A failed request leaves the pointer as it was; the meta-attribute, by contrast, sets it to
  // null.
  face = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(in.QueryInterface(IID_IcfxOutputStream, &face), E_NOINTERFACE);
  EXPECT_EQ(face, reinterpret_cast<void*>(0x10));
  // The count goes from 1 to 2, so none of the successful QueryInterface calls above added a
  // reference.
  EXPECT_EQ(out.AddRef(), 2u);
  EXPECT_EQ(in.AddRef(), 2u);

  auto* owned = new CcfxOutputStream;
  EXPECT_EQ(owned->AddRef(), 1u);
  EXPECT_EQ(owned->Release(), 0u);  // destroyed; the sanitizers see a leak or a double free otherwise
}

TEST(MetaAttributes, LoadAndSaveTheStreamForm) {
  // The record is the ID, the name with its character count, the type and the flags. The name's
  // third character is U+0004, so the bytes 0400 belong to the name and 04000000 after them is the
  // type.
  const auto bytes = Bytes("05000400 03000000 4e006d00 0400 04000000 ffffffff");
  CcfxInputStream in(bytes.size(), bytes.data());
  auto* meta = new CcfxMetaAttributeImpl;
  IcfxMetaAttribute* face = nullptr;
  // Here QueryInterface does add a reference, the first one. The object is therefore made with
  // new, and the single Release at the end destroys it.
  ASSERT_EQ(meta->QueryInterface(IID_IcfxMetaAttribute, reinterpret_cast<void**>(&face)), S_OK);
  ASSERT_EQ(meta->Load(&in), S_OK);
  cfxAttributeID id = 0;
  uint32_t type = 0, flags = 0;
  wchar_t* name = nullptr;
  EXPECT_EQ(face->GetID(&id), S_OK);
  EXPECT_EQ(face->GetType(&type), S_OK);
  EXPECT_EQ(face->GetFlags(&flags), S_OK);
  ASSERT_EQ(face->GetName(&name), S_OK);
  EXPECT_EQ(id, 0x00040005u);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(flags, 0xFFFFFFFFu);
  EXPECT_STREQ(name, L"Nm\x04");
  // The name is the caller's own block: after it is freed, Save still writes the name in full.
  cfxFree(name);

  CcfxOutputStream out;
  ASSERT_EQ(meta->Save(&out), S_OK);
  EXPECT_EQ(Hex(out), Hex(bytes));

  EXPECT_EQ(face->GetID(nullptr), E_POINTER);
  EXPECT_EQ(face->GetName(nullptr), E_POINTER);
  void* other = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(face->QueryInterface(IID_IcfxObject, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(face->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  // A result of 0 also shows that the refused and null requests before it took no reference.
  // Neither meta nor face may be used after this.
  EXPECT_EQ(face->Release(), 0u);
}

// The name is kept as soon as it is read; ID, type and flags only when the
// whole record was read.
TEST(MetaAttributes, ACutRecordKeepsWhatItHad) {
  struct Case {
    const char* name;
    std::string hex;
    const wchar_t* nameAfter;
  };
  // In the last case ID 9, name A and type 7 are all there but the flags are missing, so the
  // record ends up as 1, "A", 2, 3. In the second the name claims two characters and has one, so
  // "old" stays.
  const Case cases[] = {
      {"cut in the ID", "0900", L"old"},
      {"cut in the name", "09000000 02000000 4100", L"old"},
      {"cut in the type", "09000000 01000000 4100 0700", L"A"},
      {"cut in the flags", "09000000 01000000 4100 07000000", L"A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CcfxMetaAttributeImpl meta;
    // A complete record of ID 1, name "old", type 2 and flags 3 is loaded first, so that kept
    // values can be told from newly read ones.
    const auto old = Bytes("01000000 03000000 6f006c006400 02000000 03000000");
    CcfxInputStream first(old.size(), old.data());
    ASSERT_EQ(meta.Load(&first), S_OK);
    const auto bytes = Bytes(c.hex);
    CcfxInputStream in(bytes.size(), bytes.data());
    EXPECT_EQ(meta.Load(&in), E_FAIL);
    CcfxOutputStream out;
    ASSERT_EQ(meta.Save(&out), S_OK);
    // The expected bytes are built field by field in the order Save uses; just the name varies
    // between the cases.
    CcfxOutputStream expected;
    expected.WriteU32(1);
    expected.WriteString(c.nameAfter);
    expected.WriteI32(2);
    expected.WriteI32(3);
    EXPECT_EQ(Hex(out), Hex(expected));
  }
}

}  // namespace
