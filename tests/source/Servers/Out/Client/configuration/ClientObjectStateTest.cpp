// A client object's state as the service's object buffer makes it: a golden
// buffer of every value type, the buffers that must be refused with nothing
// kept, reloads (same set, another set, resolved references kept), the
// allocation points, the reads with their i32/u32 exchange, and the proxy in
// the configuration's object cache.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxValueBlocks.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectReads.h"
#include "source/Servers/Out/Client/configuration/cfxClientObjectState.h"

// The allocation points of the named source act while set.
const char* g_failingPointsOf = nullptr;
// Number of matching allocation points still let through before failures start. At 0 the first
// match fails; at 1 the first passes and the second fails. A test must set it again before each
// use, since the hook counts it down.
int g_failAfter = 0;

// Answers 1 to make the named allocation point fail and 0 to let it go on. The name is matched as
// a substring, so one setting covers every point whose name contains it, and points that don't
// match leave the count alone.
extern "C" int32_t cfxTestHook(const char* name) {
  if (g_failingPointsOf == nullptr || name == nullptr || std::strstr(name, g_failingPointsOf) == nullptr) return 0;
  // The count is compared before it is lowered: from 1, the first match sees 1 and passes, the
  // second sees 0 and fails. It then goes on below zero, so all later matches fail too until the
  // test sets g_failingPointsOf back to null.
  return g_failAfter-- <= 0 ? 1 : 0;
}

namespace {

using Bytes = std::vector<unsigned char>;

// Little-endian pieces of a buffer, for the cases built around the golden one.
struct Buffer {
  Bytes bytes;
  // Shifts the low byte out first, so the bytes are the same on any host: 0x01020304 becomes 04 03
  // 02 01.
  Buffer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return *this;
  }
  // Used for the type byte in front of a value, and for a lone byte where a case needs a value cut
  // short.
  Buffer& Byte(unsigned char b) {
    bytes.push_back(b);
    return *this;
  }
  // All sixteen bytes are equal, so the ID reads the same whatever byte order its fields are taken
  // in; Filled() with the same byte gives the ID to compare with.
  Buffer& Id(unsigned char fill) {
    bytes.insert(bytes.end(), 16, fill);
    return *this;
  }
  // Writes 44 bytes: version, object ID, class ID, object number 7 and the attribute count. The
  // count is not tied to what is appended afterwards, which lets a case announce more attributes
  // than it carries.
  Buffer& Header(uint32_t count, unsigned char id = 0x11, uint32_t version = 1) {
    return U32(version).Id(id).Id(0x22).U32(7).U32(count);
  }
  // Nine bytes: attribute ID, type byte 1, value. The value is passed unsigned, so a negative one
  // has to be given as its bit pattern.
  Buffer& I32(uint32_t attribute, uint32_t v) { return U32(attribute).Byte(1).U32(v); }
  Buffer& U32Value(uint32_t attribute, uint32_t v) { return U32(attribute).Byte(2).U32(v); }
  // A fill of 0xFF writes the mark of a reference not resolved yet; a fill of 0 writes a resolved
  // reference to the nil ID. The two must not be confused.
  Buffer& Reference(uint32_t attribute, unsigned char fill) { return U32(attribute).Byte(5).Id(fill); }
  // Each element takes 36 bytes: the sixteen of its ID, then five zero words.
  Buffer& ReferenceArray(uint32_t attribute, uint32_t count, unsigned char fill) {
    U32(attribute).Byte(12).U32(count);
    // kCfxTemporaryCount is a mark for an unresolved array, not a length, and no elements follow
    // it. Without the test in the condition the loop would take the mark for a real count.
    for (uint32_t i = 0; count != kCfxTemporaryCount && i < count; ++i) Id(fill).U32(0).U32(0).U32(0).U32(0).U32(0);
    return *this;
  }
};

// The counterpart of Buffer::Id for expectations: every byte of the ID is the same.
cfxID Filled(unsigned char fill) {
  cfxID id;
  std::memset(&id, fill, sizeof id);
  return id;
}

bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Takes anything with a Load from a stream, so the bare state and the proxy object share it. The
// stream lives for this call only, and callers often pass the bytes of a temporary Buffer that is
// gone by the next statement, so what the tests read later has to be the holder's own.
template <class Holder>
HRESULT LoadInto(Holder& state, const Bytes& bytes) {
  CcfxInputStream stream(static_cast<uint32_t>(bytes.size()), bytes.data());
  return state.Load(&stream);
}

// Every value type once, ascending IDs, written out byte by byte.
const Bytes kGolden = {
    0x01, 0x00, 0x00, 0x00,                                                                          // version 1
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10,  // object ID
    0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0,  // class ID
    0x2a, 0x00, 0x00, 0x00,                                                                          // object number 42
    0x0d, 0x00, 0x00, 0x00,                                                                          // 13 attributes
    0x01, 0x00, 0x00, 0x00, 0x01, 0xfe, 0xff, 0xff, 0xff,                                            // 1: i32 -2
    0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x80,                                            // 2: u32 0x80000000
    0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f,                    // 3: f64 1.5
    0x04, 0x00, 0x00, 0x00, 0x04, 0x02, 0x00, 0x00, 0x00, 'h', 0x00, 'i', 0x00,                      // 4: "hi"
    0x05, 0x00, 0x00, 0x00, 0x05,                                                                    // 5: reference, unresolved
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  //
    0x06, 0x00, 0x00, 0x00, 0x06,                                                                    // 6: GUID
    0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  //
    0x07, 0x00, 0x00, 0x00, 0x07, 0x03, 0x00, 0x00, 0x00, 0xde, 0xad, 0x01,                          // 7: blob
    0x08, 0x00, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
    0xff,                                                                                            // 8: i32 [1, -1]
    0x09, 0x00, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,                    // 9: u32 [5]
    0x0a, 0x00, 0x00, 0x00, 0x0a, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xc0,                                                                                            // 10: f64 [-2]
    0x0b, 0x00, 0x00, 0x00, 0x0b, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'a', 0x00,  // 11: ["a",
    0x00, 0x00, 0x00, 0x00,                                                                    //      ""]
    0x0c, 0x00, 0x00, 0x00, 0x0c, 0xff, 0xff, 0xff, 0xff,                                      // 12: unresolved array
    0x0d, 0x00, 0x00, 0x00, 0x0d, 0x01, 0x00, 0x00, 0x00,                                      // 13: GUID array [nil]
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// In the golden buffer each attribute's ID equals its type number, so a single counter checks the
// ascending order and the types at once.
TEST(ClientObjectState, GoldenBufferHoldsEveryValueType) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, kGolden), S_OK);
  // The first four bytes, 01 02 03 04, are one little-endian field, hence 0x04030201.
  EXPECT_EQ(state.ObjectID().Data1, 0x04030201u);
  // The last byte of the class ID; it is right only if both IDs were read at their full sixteen
  // bytes.
  EXPECT_EQ(state.ClassID().Data4[7], 0xb0);
  EXPECT_EQ(state.ObjectNumber(), 42);
  ASSERT_EQ(state.Count(), 13u);
  uint32_t expected = 1;
  for (const auto& entry : state) {
    EXPECT_EQ(entry.id, expected);
    EXPECT_EQ(static_cast<uint32_t>(entry.value->type), expected) << "attribute " << expected;
    ++expected;
  }

  int32_t i = 0;
  uint32_t u = 0;
  double f = 0;
  EXPECT_EQ(cfxReadValue(state.Find(1), &i), S_OK);
  // The bytes fe ff ff ff are 0xFFFFFFFE, which is -2 as a signed value.
  EXPECT_EQ(i, -2);
  EXPECT_EQ(cfxReadValue(state.Find(2), &u), S_OK);
  EXPECT_EQ(u, 0x80000000u);
  EXPECT_EQ(cfxReadValue(state.Find(3), &f), S_OK);
  EXPECT_EQ(f, 1.5);
  wchar_t* text = nullptr;
  ASSERT_EQ(cfxReadValue(state.Find(4), &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"hi");
  // A string read hands out memory the caller owns and must give back with cfxFree.
  cfxFree(text);
  // Sixteen 0xff bytes in place of an ID mean the target has not been fetched.
  EXPECT_TRUE(state.Find(5)->IsTemporaryReference());
  GUID guid;
  ASSERT_EQ(cfxReadValue(state.Find(6), &guid), S_OK);
  // The GUID's fields are little-endian one by one: 78 56 34 12 gives Data1, the next two bytes
  // Data2, and 78 56 gives Data3 as 0x5678.
  EXPECT_EQ(guid.Data1, 0x12345678u);
  EXPECT_EQ(guid.Data3, 0x5678);
  EXPECT_EQ(state.Find(7)->payload.blob.count, 3u);
  EXPECT_EQ(state.Find(7)->payload.blob.items[2], 0x01);
  // An array is marked unresolved by its count of ff ff ff ff. Attribute 13 starts right after it,
  // so a reader that expected elements here would lose its place.
  EXPECT_TRUE(state.Find(12)->IsTemporaryReference());
  // The IDs just below and just above the carried ones. Find answers null for them, which the
  // reads below turn into CFX_E_NOATTRIBUTE.
  EXPECT_EQ(state.Find(0), nullptr);
  EXPECT_EQ(state.Find(14), nullptr);
}

// A buffer refused leaves a loaded state exactly as it was.
TEST(ClientObjectState, RefusedBuffersKeepNothing) {
  // Contents that break the format give CFX_E_INVALIDOBJECT; bytes that run out give E_FAIL. The
  // two short counts fall on different sides: 18 bytes follow the header, too few for 4
  // attributes, whose IDs and type bytes alone take 20, while 3 need only 15, so that buffer fails
  // when its third attribute is read.
  const struct {
    const char* what;
    Bytes bytes;
    HRESULT result;
  } cases[] = {
      {"version 2", Buffer().Header(1, 0x11, 2).I32(1, 5).bytes, CFX_E_INVALIDOBJECT},
      {"version 0", Buffer().Header(0, 0x11, 0).bytes, CFX_E_INVALIDOBJECT},
      {"descending IDs", Buffer().Header(2).I32(5, 1).I32(4, 2).bytes, CFX_E_INVALIDOBJECT},
      {"repeated ID", Buffer().Header(2).I32(4, 1).I32(4, 2).bytes, CFX_E_INVALIDOBJECT},
      {"count past the end", Buffer().Header(4).I32(1, 1).I32(2, 2).bytes, CFX_E_INVALIDOBJECT},
      {"one attribute short", Buffer().Header(3).I32(1, 1).I32(2, 2).bytes, E_FAIL},
      {"count all ones", Buffer().Header(0xFFFFFFFF).I32(1, 1).bytes, CFX_E_INVALIDOBJECT},
      {"unknown type", Buffer().Header(1).U32(1).Byte(14).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"type 0", Buffer().Header(1).U32(1).Byte(0).U32(0).bytes, CFX_E_INVALIDOBJECT},
      {"cut value", Buffer().Header(2).I32(1, 1).U32(2).Byte(1).Byte(0).bytes, E_FAIL},
      {"cut attribute ID", Buffer().Header(1).U32(1).Byte(1).bytes, E_FAIL},
      {"string past the end", Buffer().Header(1).U32(1).Byte(4).U32(100).U32(0).bytes, E_FAIL},
      {"array past the end", Buffer().Header(1).U32(1).Byte(8).U32(0x40000000).U32(0).bytes, E_FAIL},
      {"cut header", Buffer().U32(1).Id(0x11).bytes, E_FAIL},
      {"empty", Bytes{}, E_FAIL},
  };
  // Each buffer is tried twice, on a state that already holds values and on an empty one, because
  // a partial load would show differently in each.
  for (const auto& c : cases) {
    CcfxClientObjectState state;
    ASSERT_EQ(LoadInto(state, Buffer().Header(2).I32(1, 10).I32(3, 30).bytes), S_OK);
    EXPECT_EQ(LoadInto(state, c.bytes), c.result) << c.what;
    EXPECT_EQ(state.Count(), 2u) << c.what;
    EXPECT_EQ(state.ObjectNumber(), 7) << c.what;
    int32_t value = 0;
    EXPECT_EQ(cfxReadValue(state.Find(3), &value), S_OK) << c.what;
    // No refused buffer carries an attribute 3, so finding it with 30 shows that the earlier set
    // is still in place.
    EXPECT_EQ(value, 30) << c.what;

    CcfxClientObjectState fresh;
    EXPECT_EQ(LoadInto(fresh, c.bytes), c.result) << c.what;
    EXPECT_EQ(fresh.Count(), 0u) << c.what;
    // The header of most cases is readable and names an object, so the ID must not be stored
    // before the whole buffer has been accepted.
    EXPECT_TRUE(Same(fresh.ObjectID(), kCfxNilID)) << c.what;
  }
}

// The first successful load fixes which object a state stands for; later loads may change its
// values but not its ID.
TEST(ClientObjectState, ReloadOfAnotherObjectIsRefused) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, Buffer().Header(1, 0x11).I32(1, 10).bytes), S_OK);
  // This buffer is well formed and would load into an empty state. Only its object ID, filled with
  // 0x99 instead of 0x11, makes it refused.
  EXPECT_EQ(LoadInto(state, Buffer().Header(1, 0x99).I32(1, 5).bytes), CFX_E_INVALIDOBJECT);
  EXPECT_TRUE(Same(state.ObjectID(), Filled(0x11)));
  int32_t value = 0;
  EXPECT_EQ(cfxReadValue(state.Find(1), &value), S_OK);
  EXPECT_EQ(value, 10);
}

TEST(ClientObjectState, ReloadTakesTheNewSetWhateverItIs) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, Buffer().Header(2).I32(1, 10).I32(3, 30).bytes), S_OK);
  const struct {
    const char* what;
    Bytes bytes;
    // Expected attribute IDs and values, in the ascending order in which the state is walked.
    std::vector<std::pair<uint32_t, int32_t>> held;
  } reloads[] = {
      {"same set, new values", Buffer().Header(2).I32(1, 11).I32(3, 31).bytes, {{1, 11}, {3, 31}}},
      {"more attributes", Buffer().Header(3).I32(1, 12).I32(2, 22).I32(3, 32).bytes, {{1, 12}, {2, 22}, {3, 32}}},
      {"fewer attributes", Buffer().Header(1).I32(2, 23).bytes, {{2, 23}}},
      {"other attributes, same count", Buffer().Header(1).I32(9, 90).bytes, {{9, 90}}},
      {"none", Buffer().Header(0).bytes, {}},
  };
  // One state goes through all rows, so each reload starts from the row before and their order
  // matters. The fourth row has one attribute, like the third, but with ID 9 instead of 2:
  // comparing counts alone would wrongly take it for the same set.
  for (const auto& r : reloads) {
    ASSERT_EQ(LoadInto(state, r.bytes), S_OK) << r.what;
    // Has to stop the test on a mismatch, as the loop below indexes r.held by position.
    ASSERT_EQ(state.Count(), r.held.size()) << r.what;
    size_t at = 0;
    for (const auto& entry : state) {
      EXPECT_EQ(entry.id, r.held[at].first) << r.what;
      int32_t value = 0;
      EXPECT_EQ(cfxReadValue(entry.value, &value), S_OK) << r.what;
      EXPECT_EQ(value, r.held[at].second) << r.what;
      // Compares pointers: the walk and the lookup must lead to the same stored value, not to
      // equal copies.
      EXPECT_EQ(state.Find(entry.id), entry.value) << r.what;
      ++at;
    }
  }
}

TEST(ClientObjectState, ReloadKeepsReferencesAlreadyResolved) {
  CcfxClientObjectState state;
  const Bytes unresolved =
      Buffer().Header(3).Reference(1, 0xFF).ReferenceArray(2, kCfxTemporaryCount, 0).Reference(3, 0xFF).bytes;
  ASSERT_EQ(LoadInto(state, unresolved), S_OK);
  // What fetching them would store.
  cfxReference target{};
  // Only the ID is set; the rest of the reference stays zero.
  target.id = Filled(0x44);
  ASSERT_EQ(state.Find(1)->InternalSet(target), S_OK);
  // Written straight into the payload. The elements are a copy made by cfxCopyElements, so the
  // state doesn't end up pointing at the local target.
  state.Find(2)->payload.referenceArray = {1, cfxCopyElements(&target, 1)};

  // The same unresolved buffer again: its marks must not wipe out what has been fetched since, or
  // each reload would cost the fetches again.
  ASSERT_EQ(LoadInto(state, unresolved), S_OK);
  EXPECT_TRUE(Same(state.Find(1)->payload.reference->id, Filled(0x44)));
  ASSERT_EQ(state.Find(2)->payload.referenceArray.count, 1u);
  EXPECT_TRUE(Same(state.Find(2)->payload.referenceArray.items[0].id, Filled(0x44)));
  // Attribute 3 was never resolved, so there is nothing to keep and it stays marked.
  EXPECT_TRUE(state.Find(3)->IsTemporaryReference());

  // A resolved value from the service replaces the held one.
  ASSERT_EQ(LoadInto(state, Buffer().Header(3).Reference(1, 0x55).ReferenceArray(2, 2, 0x66).Reference(3, 0).bytes),
            S_OK);
  EXPECT_TRUE(Same(state.Find(1)->payload.reference->id, Filled(0x55)));
  EXPECT_EQ(state.Find(2)->payload.referenceArray.count, 2u);
  // A nil reference is a resolved value, so it replaces the mark instead of being treated as one.
  EXPECT_TRUE(Same(state.Find(3)->payload.reference->id, kCfxNilID));
}

// The values and their IDs are one allocation.
TEST(ClientObjectState, AllocationFailureKeepsTheStateAsItWas) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, Buffer().Header(1).I32(1, 10).bytes), S_OK);
  g_failingPointsOf = "cfxClientValues";
  // Fails the very first matching allocation of the reload.
  g_failAfter = 0;
  EXPECT_EQ(LoadInto(state, Buffer().Header(2).I32(1, 11).I32(2, 21).bytes), E_OUTOFMEMORY);
  // Switched off before anything else runs, since the hook would go on failing every match.
  g_failingPointsOf = nullptr;
  ASSERT_EQ(state.Count(), 1u);
  int32_t value = 0;
  EXPECT_EQ(cfxReadValue(state.Find(1), &value), S_OK);
  EXPECT_EQ(value, 10);
}

TEST(ClientObjectReads, ScalarsAnswerTheirTypeAndTheIntegerTwin) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, kGolden), S_OK);
  int32_t i = 0;
  uint32_t u = 0;
  double f = 0;
  GUID g;
  wchar_t* s = nullptr;
  EXPECT_EQ(cfxReadValue(state.Find(2), &i), S_OK);
  // The exchange keeps the bits and checks no range: 0x80000000 read as signed is INT32_MIN, and
  // below -2 read as unsigned is 0xFFFFFFFE.
  EXPECT_EQ(i, INT32_MIN);
  EXPECT_EQ(cfxReadValue(state.Find(1), &u), S_OK);
  EXPECT_EQ(u, 0xFFFFFFFEu);
  // The reads run while the table is being built; the loop afterwards only compares their results.
  const struct {
    const char* what;
    HRESULT result;
  } mismatches[] = {
      {"i32 of f64", cfxReadValue(state.Find(3), &i)},   {"u32 of string", cfxReadValue(state.Find(4), &u)},
      {"f64 of i32", cfxReadValue(state.Find(1), &f)},   {"GUID of reference", cfxReadValue(state.Find(5), &g)},
      {"string of GUID", cfxReadValue(state.Find(6), &s)}, {"i32 of i32 array", cfxReadValue(state.Find(8), &i)},
  };
  for (const auto& m : mismatches) EXPECT_EQ(m.result, CFX_E_TYPEMISMATCH) << m.what;
  // The refused string reads must not leave a pointer behind that a caller might free.
  EXPECT_EQ(s, nullptr);
  // A null value is what Find gives for an attribute the object doesn't carry.
  EXPECT_EQ(cfxReadValue(nullptr, &i), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(cfxReadValue(nullptr, &s), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(cfxReadValue(state.Find(1), static_cast<int32_t*>(nullptr)), E_POINTER);
  // With both pointers null the missing output is reported first, so E_POINTER wins over
  // CFX_E_NOATTRIBUTE.
  EXPECT_EQ(cfxReadValue(nullptr, static_cast<wchar_t**>(nullptr)), E_POINTER);

  CcfxValue bare(cfxGuidType);
  // The value comes with a GUID allocated for it; it is freed before the pointer is cleared, or it
  // would leak.
  cfxFree(bare.payload.guid);
  bare.payload.guid = nullptr;
  // Makes sure g is not nil beforehand, so that a nil result can only have been written by the
  // read.
  g.Data1 = 1;
  EXPECT_EQ(cfxReadValue(&bare, &g), S_OK);
  EXPECT_TRUE(Same(g, kCfxNilID));
}

TEST(ClientObjectReads, ArraysCopyWhatFitsAndAnswerSizeQueries) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, kGolden), S_OK);
  int32_t ints[4] = {};
  uint32_t uints[4] = {};
  double doubles[4] = {};
  GUID guids[4];
  // The second argument of cfxReadArray is the room in the caller's buffer. 0 asks for the size
  // and gives the full count, here 2; a room of 1 copies one element and still answers S_OK.
  const struct {
    const char* what;
    std::function<HRESULT(uint32_t*)> read;
    HRESULT result;
    uint32_t fetched;
  } cases[] = {
      {"size of i32 array", [&](uint32_t* n) { return cfxReadArray(state.Find(8), 0, ints, n); }, S_OK, 2},
      {"size query without a buffer",
       [&](uint32_t* n) { return cfxReadArray(state.Find(8), 0, static_cast<int32_t*>(nullptr), n); }, S_OK, 2},
      {"i32 into a smaller buffer", [&](uint32_t* n) { return cfxReadArray(state.Find(8), 1, ints, n); }, S_OK, 1},
      {"i32 into a larger buffer", [&](uint32_t* n) { return cfxReadArray(state.Find(8), 4, ints, n); }, S_OK, 2},
      {"u32 array as i32", [&](uint32_t* n) { return cfxReadArray(state.Find(9), 4, ints, n); }, S_OK, 1},
      {"i32 array as u32", [&](uint32_t* n) { return cfxReadArray(state.Find(8), 4, uints, n); }, S_OK, 2},
      {"f64 array", [&](uint32_t* n) { return cfxReadArray(state.Find(10), 4, doubles, n); }, S_OK, 1},
      {"GUID array", [&](uint32_t* n) { return cfxReadArray(state.Find(13), 4, guids, n); }, S_OK, 1},
      {"f64 of i32 array", [&](uint32_t* n) { return cfxReadArray(state.Find(8), 4, doubles, n); },
       CFX_E_TYPEMISMATCH, 0},
      {"GUID of reference array", [&](uint32_t* n) { return cfxReadArray(state.Find(12), 4, guids, n); },
       CFX_E_TYPEMISMATCH, 0},
      {"i32 array of an i32", [&](uint32_t* n) { return cfxReadArray(state.Find(1), 4, ints, n); },
       CFX_E_TYPEMISMATCH, 0},
      {"not carried", [&](uint32_t* n) { return cfxReadArray(nullptr, 4, guids, n); }, CFX_E_NOATTRIBUTE, 0},
      {"no buffer", [&](uint32_t* n) { return cfxReadArray(state.Find(10), 1, static_cast<double*>(nullptr), n); },
       E_POINTER, 0},
  };
  for (const auto& c : cases) {
    // 99 is no expected count, so a refused read must actively set the count to 0 to pass.
    uint32_t fetched = 99;
    EXPECT_EQ(c.read(&fetched), c.result) << c.what;
    EXPECT_EQ(fetched, c.fetched) << c.what;
  }
  // The last slot of the buffer doubles as the count. The array has only two elements, so the
  // values end in slots 0 and 1 and don't meet it.
  ASSERT_EQ(cfxReadArray(state.Find(8), 4, uints, uints + 3), S_OK);
  EXPECT_EQ(uints[0], 1u);
  EXPECT_EQ(uints[1], 0xFFFFFFFFu);
  ASSERT_EQ(cfxReadArray(state.Find(9), 1, ints, uints + 3), S_OK);
  EXPECT_EQ(ints[0], 5);
  ASSERT_EQ(cfxReadArray(state.Find(10), 1, doubles, uints + 3), S_OK);
  EXPECT_EQ(doubles[0], -2.0);
  EXPECT_EQ(cfxReadArray(state.Find(8), 4, ints, nullptr), E_POINTER);
}

TEST(ClientObjectReads, StringArraysHandOutCopies) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, kGolden), S_OK);
  const struct {
    const char* what;
    uint32_t wanted;
    // Unlike the number arrays, which answer S_OK when the buffer is larger than needed, a string
    // array answers S_FALSE for it.
    HRESULT result;
    uint32_t fetched;
  } cases[] = {
      {"size query", 0, S_OK, 2},
      {"smaller buffer", 1, S_OK, 1},
      {"exact buffer", 2, S_OK, 2},
      {"larger buffer", 4, S_FALSE, 2},
  };
  for (const auto& c : cases) {
    wchar_t* strings[4] = {};
    uint32_t fetched = 99;
    EXPECT_EQ(cfxReadArray(state.Find(11), c.wanted, strings, &fetched), c.result) << c.what;
    // Stops the test on a wrong count, because the count decides below how many strings are read
    // and freed.
    ASSERT_EQ(fetched, c.fetched) << c.what;
    // A size query hands out no strings, so there is nothing to compare or free.
    if (c.wanted == 0) continue;
    EXPECT_EQ(std::wstring(strings[0]), L"a") << c.what;
    if (fetched > 1) {
      // The empty string is handed out as a real, empty copy and not as null, from which a wstring
      // could not be built.
      EXPECT_EQ(std::wstring(strings[1]), L"") << c.what;
    }
    // The caller gets its own memory; with the state's pointer, the cfxFree below would free a
    // string the state still holds.
    EXPECT_NE(strings[0], state.Find(11)->payload.stringArray.items[0]) << c.what;
    for (uint32_t i = 0; i < fetched; ++i) cfxFree(strings[i]);
  }
  uint32_t fetched = 99;
  wchar_t* strings[2] = {};
  EXPECT_EQ(cfxReadArray(state.Find(4), 2, strings, &fetched), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(cfxReadArray(state.Find(11), 2, static_cast<wchar_t**>(nullptr), &fetched), E_POINTER);
  EXPECT_EQ(cfxReadArray(state.Find(11), 2, strings, nullptr), E_POINTER);
}

// The second copy fails: the first is freed (the sanitizer sees a leak) and the
// caller is handed nothing.
TEST(ClientObjectReads, StringArrayCopyThatFailsHandsOutNothing) {
  CcfxClientObjectState state;
  ASSERT_EQ(LoadInto(state, kGolden), S_OK);
  wchar_t* strings[2] = {};
  uint32_t fetched = 99;
  g_failingPointsOf = "cfxMemory";
  // Lets the copy of "a" succeed and fails the copy of the second string.
  g_failAfter = 1;
  EXPECT_EQ(cfxReadArray(state.Find(11), 2, strings, &fetched), E_OUTOFMEMORY);
  g_failingPointsOf = nullptr;
  EXPECT_EQ(fetched, 0u);
  // The slot of the copy that succeeded must be cleared too, or a caller cleaning up would free it
  // a second time.
  EXPECT_EQ(strings[0], nullptr);
  EXPECT_EQ(strings[1], nullptr);
}

}  // namespace

namespace {

// The proxy as the configuration's cache keeps it: found under the ID its buffer
// gave, marked stale through the cache, trimmed once only the cache holds it.
TEST(ClientObjectProxy, LivesInTheCacheUnderItsBuffersID) {
  CZKComObject<CcfxClientObject>* proxy = nullptr;
  ASSERT_EQ(CZKComObject<CcfxClientObject>::CreateInstance(&proxy), S_OK);
  // A new object starts with a reference count of zero, so the test takes its own reference before
  // handing it to anyone.
  proxy->AddRef();
  ASSERT_EQ(LoadInto(*proxy, Buffer().Header(1, 0x11).I32(1, 10).bytes), S_OK);
  // The proxy refuses a bad buffer just as the bare state does, and keeps the value it had.
  EXPECT_EQ(LoadInto(*proxy, Buffer().Header(1, 0x11, 2).bytes), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(proxy->Values().Count(), 1u);

  CcfxClientCache cache(10, 20, 10, 10);
  ASSERT_EQ(cache.AddObject(proxy), S_OK);
  // One reference is the test's, the other the cache's.
  EXPECT_EQ(proxy->ReferenceCount(), 2u);
  IcfxCachedObject* found = nullptr;
  ASSERT_EQ(cache.GetObject(Filled(0x11), &found), S_OK);
  EXPECT_EQ(found, static_cast<IcfxCachedObject*>(proxy));
  // The lookup added a reference. Were it kept, the cache would not be the only holder at the last
  // Trim.
  found->Release();

  ASSERT_EQ(cache.MarkStale(true, false), S_OK);
  EXPECT_EQ(proxy->StateBits(), kcfxProxyStale);
  // One bit is set before the other is cleared, so the check shows that setting and clearing leave
  // the other bits as they are.
  proxy->SetStateBits(kcfxProxyGone);
  proxy->ClearStateBits(kcfxProxyStale);
  EXPECT_EQ(proxy->StateBits(), kcfxProxyGone);

  void* unknown = nullptr;
  ASSERT_EQ(proxy->QueryInterface(IID_IUnknown, &unknown), S_OK);
  // Gives back the reference QueryInterface added, again so that the counts for Trim come out
  // right.
  static_cast<IUnknown*>(unknown)->Release();

  // Trim answers true here and keeps the object, because the test's reference is still out.
  EXPECT_TRUE(cache.Trim()) << "nothing to trim: the caller still holds it";
  EXPECT_EQ(cache.objectCount(), 1u);
  // From here on only the cache keeps the proxy alive, and the next Trim lets it go, so the
  // pointer must not be used again.
  proxy->Release();
  EXPECT_FALSE(cache.Trim());
  EXPECT_EQ(cache.objectCount(), 0u);
}

}  // namespace
