// The engine's passes over each format, outside a call: the bytes written (by
// hand), sizing equal to them, unmarshalling back to equal memory, where the
// result lands (in the body or in new memory), what the sender refuses, what a
// hostile body gets (1783), and what the free pass releases.
#include <gtest/gtest.h>

#include <string>

#include "tests/rpc/NdrPassHarness.h"
#include "tests/rpc/NdrTestTypes.h"

namespace {

using ndrtest::At;
using ndrtest::Bytes;
using ndrtest::Format;
using ndrtest::Pass;
using ndrtest::Raised;

// Negative, so it cannot equal a written byte, which lies between 0 and 255; expected lists hold
// ints for that reason.
constexpr int kAny = -1;  // a pointer's word: any value but all four bytes zero

Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<int> Cat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
Bytes Cat2(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<int> W(uint32_t v) { return {int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}; }
const std::vector<int> kWord = {kAny, kAny, kAny, kAny};

// Compares written bytes with a pattern. A length mismatch ends this helper at once, because the
// loop indexes both lists by the same i; the calling test still goes on to its next check.
void ExpectBytes(const Bytes& got, const std::vector<int>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kAny) {
      // A wildcard word is checked once, at its first byte. That is the start of the list, a byte
      // after a literal one, or, for words back to back, a multiple of 4 with a wildcard four
      // places earlier. In namedWire the literal 7 fills 0 to 3, so 4 starts a word by the second
      // test, and 8 and 12 by the third. Back-to-back words must therefore start at multiples of 4
      // to be told apart.
      const bool wordStart = (i == 0 || want[i - 1] != kAny || (i >= 4 && want[i - 4] == kAny && i % 4 == 0));
      if (wordStart && i + 3 < got.size()) {
        // The word's value is free, but zero would mean a null pointer, so at least one of the
        // four bytes must be nonzero.
        EXPECT_TRUE(got[i] | got[i + 1] | got[i + 2] | got[i + 3]) << name << ": a null word at " << i;
      }
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << name << " at " << i;
  }
}

// Memory the cases marshal.
char g_ab[] = "ab";
wchar_t g_wideAb[] = L"ab";
wchar_t g_wideC[] = L"c";
uint32_t g_five = 5;
uint32_t g_long = 0x11223344;
uint32_t g_enum = 7;
ndrtest::Pair g_pair = {-2, 0x0304, 5, 6};
uint8_t g_three[] = {1, 2, 3};
// 0xFFFF is the largest value one 16-bit unit can carry, so it must go out as FF FF and not be
// refused.
wchar_t g_wideChars[] = {0x41, 0xFFFF};
int16_t g_shorts[] = {10, 11, 12, 13};
int16_t g_fixed[] = {1, 2, 3};
ndrtest::Named g_named = {7, g_ab, g_wideC, &g_five};
ndrtest::Named g_nulls = {8, nullptr, nullptr, nullptr};
ndrtest::Blob g_blob = {3, g_three};
char g_x[] = "x";
char* g_strings[] = {g_x, nullptr};
uint32_t* g_longPointer = &g_long;

// Each runs the sizing routine while the stub message has no buffer yet, and
// the marshal routine once it has.
void Ptr(MIDL_STUB_MESSAGE* s, const void* m, const uint8_t* f) {
  // Pass::marshal nulls Buffer before the first run and points it at the body before the second,
  // so one callback serves both passes with the same arguments.
  s->Buffer == nullptr ? NdrPointerBufferSize(s, m, f) : NdrPointerMarshall(s, m, f);
}
void Struct(MIDL_STUB_MESSAGE* s, const void* m, const uint8_t* f) {
  s->Buffer == nullptr ? NdrSimpleStructBufferSize(s, m, f) : NdrSimpleStructMarshall(s, m, f);
}
void Array(MIDL_STUB_MESSAGE* s, const void* m, const uint8_t* f) {
  s->Buffer == nullptr ? NdrConformantArrayBufferSize(s, m, f) : NdrConformantArrayMarshall(s, m, f);
}
void Varying(MIDL_STUB_MESSAGE* s, const void* m, const uint8_t* f) {
  s->Buffer == nullptr ? NdrConformantVaryingArrayBufferSize(s, m, f) : NdrConformantVaryingArrayMarshall(s, m, f);
}
void String(MIDL_STUB_MESSAGE* s, const void* m, const uint8_t* f) {
  s->Buffer == nullptr ? NdrConformantStringBufferSize(s, m, f) : NdrConformantStringMarshall(s, m, f);
}
// Adds the 20 bytes of a context slot by hand: a 4-byte value and 16 more bytes, which are zero in
// the expected output. A null context takes the same room.
void Context(MIDL_STUB_MESSAGE* s, NDR_CCONTEXT c) {
  if (s->Buffer == nullptr)
    s->BufferLength += 20;
  else
    NdrClientContextMarshall(s, c, 0);
}

// emit runs twice per case, so it has to set the counts it needs itself and must leave the
// marshalled memory as it was.
struct MarshalCase {
  const char* name;
  std::function<void(MIDL_STUB_MESSAGE*)> emit;
  std::vector<int> bytes;
};

TEST(NdrMarshal, EachFormatWritesItsWireFormAndSizesExactlyThat) {
  const auto& at = At();
  // The union goes out as its tag and a 16-byte arm: for number that is 1, 9 and three zero words,
  // 20 bytes in all. Value initialisation makes the unused part of the arm zero in memory too.
  ndrtest::Choice number{};
  number.tag = 1;
  number.arm.number = 9;
  ndrtest::Choice pair{};
  pair.tag = 2;
  pair.arm.pair = g_pair;
  ndrtest::Choice named{};
  named.tag = 3;
  named.arm.named = g_named;
  NdrClientContext context{nullptr, 0x01020304};
  // The fixed part is 4 + 3 * 4 = 16 bytes; the pointees follow in member order with no padding.
  // "ab" takes 16 to 18 and L"c" 19 to 21, so the long 5 starts at the unaligned offset 22 and the
  // total is 26.
  const std::vector<int> namedWire =
      Cat({W(7), kWord, kWord, kWord, {2, 'a', 'b'}, {1, 0x63, 0}, W(5)});
  // A string reached through a pointer counts its terminator, as in 3 'a' 'b' 0, while a string on
  // its own or as a member does not, as in 2 'a' 'b'. A null pointer still sends its pointee's
  // space: 4 + 1 zero bytes for a string, 4 + 8 for a hyper. Null members of a structure send just
  // their zero word. Pointers to an enum, a structure, a union or an array have no word of their
  // own in these cases.
  const std::vector<MarshalCase> cases = {
      {"unique pointer to \"ab\"", [&](auto* s) { Ptr(s, g_ab, Format(at.narrowPointer)); },
       Cat({kWord, {3, 'a', 'b', 0}})},
      {"null unique pointer to a string", [&](auto* s) { Ptr(s, nullptr, Format(at.narrowPointer)); },
       {0, 0, 0, 0, 0}},
      {"unique pointer to L\"ab\"", [&](auto* s) { Ptr(s, g_wideAb, Format(at.widePointer)); },
       Cat({kWord, {3, 0x61, 0, 0x62, 0, 0, 0}})},
      {"reference pointer to a long", [&](auto* s) { Ptr(s, &g_long, Format(at.refLong)); },
       Cat({kWord, W(0x11223344)})},
      {"null pointer to a hyper: zeros", [&](auto* s) { Ptr(s, nullptr, Format(at.uniqueHyper)); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"pointer to an enum32: no word", [&](auto* s) { Ptr(s, &g_enum, Format(at.enumPointer)); },
       W(7)},
      {"wide string L\"ab\"", [&](auto* s) { String(s, g_wideAb, Format(at.wideString)); },
       {2, 0x61, 0, 0x62, 0}},
      {"narrow string", [&](auto* s) { String(s, g_ab, Format(at.narrowString)); },
       {2, 'a', 'b'}},
      {"null string", [&](auto* s) { String(s, nullptr, Format(at.narrowString)); }, {0}},
      {"plain structure", [&](auto* s) { Struct(s, &g_pair, Format(at.pair)); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 5, 6}},
      {"byte array", [&](auto* s) { s->MaxCount = 3; Array(s, g_three, Format(at.bytes)); },
       Cat({W(3), {1, 2, 3}})},
      {"empty array", [&](auto* s) { s->MaxCount = 0; Array(s, g_three, Format(at.bytes)); },
       W(0)},
      {"wide characters: 16-bit units",
       [&](auto* s) { s->MaxCount = 2; Array(s, g_wideChars, Format(at.wideChars)); },
       Cat({W(2), {0x41, 0, 0xFF, 0xFF}})},
      {"varying shorts 1..2 of 4",
       [&](auto* s) {
         // Wire order is maximum, offset, count, then just the elements sent: 3 * 4 + 2 * 2 = 16
         // bytes, holding g_shorts[1] and g_shorts[2].
         s->MaxCount = 4, s->Offset = 1, s->ActualCount = 2;
         Varying(s, g_shorts, Format(at.shortsVarying));
       },
       Cat({W(4), W(1), W(2), {11, 0, 12, 0}})},
      {"structure with pointers", [&](auto* s) { Struct(s, &g_named, Format(at.named)); }, namedWire},
      {"structure with null pointers: nothing follows",
       [&](auto* s) { Struct(s, &g_nulls, Format(at.named)); },
       Cat({W(8), W(0), W(0), W(0)})},
      {"array counted by its structure", [&](auto* s) { Ptr(s, &g_blob, Format(at.blobPointer)); },
       Cat({W(3), kWord, W(3), {1, 2, 3}})},
      {"union, base arm: the arm's memory size",
       [&](auto* s) { Ptr(s, &number, Format(at.choicePointer)); },
       Cat({W(1), W(9), W(0), W(0), W(0)})},
      {"union, plain structure arm", [&](auto* s) { Ptr(s, &pair, Format(at.choicePointer)); },
       Cat({W(2), {0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 5, 6}, W(0), W(0)})},
      {"union, structure with pointers arm",
       [&](auto* s) { Ptr(s, &named, Format(at.choicePointer)); }, Cat({W(3), namedWire})},
      {"array of string pointers",
       [&](auto* s) { s->MaxCount = 2; Ptr(s, g_strings, Format(at.stringsPointer)); },
       Cat({W(2), kWord, W(0), {1, 'x'}})},
      {"pointer to a pointer", [&](auto* s) { Ptr(s, &g_longPointer, Format(at.longPointerPointer)); },
       Cat({kWord, W(0x11223344)})},
      {"client context", [&](auto* s) { Context(s, &context); },
       Cat({W(0x01020304), std::vector<int>(16, 0)})},
      {"null client context", [&](auto* s) { Context(s, nullptr); }, std::vector<int>(20, 0)},
  };
  for (const MarshalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    uint32_t sized = 0;
    const Bytes got = pass.marshal(c.emit, &sized);
    ExpectBytes(got, c.bytes, c.name);
    // The returned bytes end where the write position stopped, so equality means that the sizing
    // run reserved neither too little nor too much.
    EXPECT_EQ(sized, got.size()) << c.name << ": sized as written";
  }
}

TEST(NdrMarshal, SmallArraysThroughStructuresAndPointers) {
  // Small arrays are reached through a pointer to them.
  const auto& at = At();
  // A pointer descriptor finds its pointee by an offset relative to itself, so the new descriptors
  // must sit in one buffer with the types they point to. That takes a copy of the table, with two
  // four-byte descriptors added at its end.
  std::vector<uint8_t> types = ndrtest::Types();
  types.insert(types.end(), {0x11, 0x00, 0, 0, 0x11, 0x00, 0, 0});
  const size_t first = types.size() - 8;
  auto patch = [&](size_t field, uint16_t target) {
    // The offset counts from the offset field itself and is negative here, as the targets lie
    // earlier. With the field at 102 and the target at 40 it is -62, or 0xFFC2, stored as C2 FF.
    // Subtracting as signed longs keeps the size_t from wrapping.
    const auto offset = static_cast<int16_t>(static_cast<long>(target) - static_cast<long>(field));
    types[field] = uint8_t(offset), types[field + 1] = uint8_t(uint16_t(offset) >> 8);
  };
  patch(first + 2, at.smallFixed);
  patch(first + 6, at.smallVarying);
  int16_t varying[] = {1, 2, 3, 4};
  {
    Pass pass;
    uint32_t sized = 0;
    ExpectBytes(pass.marshal([&](auto* s) { Ptr(s, g_fixed, types.data() + first); }, &sized),
                {1, 0, 2, 0, 3, 0}, "small fixed");
    EXPECT_EQ(sized, 6u);
  }
  {
    Pass pass;
    ExpectBytes(pass.marshal([&](auto* s) {
      // Unlike the conformant varying array, this one sends no maximum: offset 1, count 2 and the
      // shorts 2 and 3 make 12 bytes.
      s->Offset = 1, s->ActualCount = 2;
      Ptr(s, varying, types.data() + first + 4);
    }),
                Cat({W(1), W(2), {2, 0, 3, 0}}), "small varying");
  }
}

TEST(NdrMarshal, TheSenderRefusesStringsThatDoNotFitBeforeAnythingIsWritten) {
  const auto& at = At();
  // The count is a single byte, so 255 is the most it can say. The pointer routine counts the
  // terminator and the string routine does not, which is why over is refused by the first and
  // accepted by the second.
  const std::string fits(254, 'x');   // 255 with its terminator
  const std::string over(255, 'x');   // 256 with its terminator
  const std::wstring wideOver(256, L'x');
  // 0x10000 is the first value that does not fit a 16-bit unit. The string needs its terminator to
  // be measured; the array has none, since MaxCount gives its length.
  const wchar_t astral[] = {0x41, 0x10000, 0};
  wchar_t astralArray[] = {0x41, 0x10000};
  struct Case {
    const char* name;
    std::function<void(MIDL_STUB_MESSAGE*)> size;
    RPC_STATUS status;
  } cases[] = {
      {"255 with the terminator", [&](auto* s) { NdrPointerBufferSize(s, fits.c_str(), Format(at.narrowPointer)); }, 0},
      {"256 with the terminator", [&](auto* s) { NdrPointerBufferSize(s, over.c_str(), Format(at.narrowPointer)); },
       RPC_S_INVALID_ARG},
      {"255 without a terminator",
       [&](auto* s) { NdrConformantStringBufferSize(s, over.c_str(), Format(at.narrowString)); }, 0},
      {"256 wide", [&](auto* s) { NdrConformantStringBufferSize(s, wideOver.c_str(), Format(at.wideString)); },
       RPC_S_INVALID_ARG},
      {"a character above U+FFFF",
       [&](auto* s) { NdrConformantStringBufferSize(s, astral, Format(at.wideString)); }, RPC_S_INVALID_ARG},
      {"the same in a structure",
       [&](auto* s) {
         // The bad string hangs off a member, so sizing the structure has to look at its pointees
         // too. The cast is needed because the member is a pointer to non-const characters.
         ndrtest::Named named{1, nullptr, const_cast<wchar_t*>(astral), nullptr};
         NdrSimpleStructBufferSize(s, &named, Format(at.named));
       },
       RPC_S_INVALID_ARG},
      {"the same in a character array",
       [&](auto* s) { s->MaxCount = 2; NdrConformantArrayBufferSize(s, astralArray, Format(at.wideChars)); },
       RPC_S_INVALID_ARG},
  };
  for (const Case& c : cases) {
    Pass pass;
    EXPECT_EQ(Raised([&] { c.size(&pass.stub); }), c.status) << c.name;
  }
}

TEST(NdrMarshal, AnUnknownCodeOrANullComplexPointerIsRefused) {
  const uint8_t unknown[] = {0x17, 0x00, 0x04, 0x00, 0x5B};
  // The offset field at index 2 holds 2 and counts from itself, so the pointee's description
  // starts at index 4.
  const uint8_t pointerToUnknown[] = {0x11, 0x00, 0x02, 0x00, 0x2B, 0x00};
  const uint32_t value = 1;
  Pass pass;
  EXPECT_EQ(Raised([&] { NdrSimpleStructBufferSize(&pass.stub, &value, unknown); }), RPC_S_INTERNAL_ERROR);
  EXPECT_EQ(Raised([&] { NdrPointerBufferSize(&pass.stub, &value, pointerToUnknown); }), RPC_S_INTERNAL_ERROR);
  EXPECT_EQ(Raised([&] { NdrPointerBufferSize(&pass.stub, nullptr, Format(At().pairPointer)); }),
            RPC_X_NULL_REF_POINTER);
  // A marshal routine never writes past the body the sizing asked for.
  Pass small;
  const RPC_STATUS slot = Raised([&] {
    small.marshal([](MIDL_STUB_MESSAGE* s) {
      // One byte less than the 20 a context slot takes, so the marshal routine has to notice that
      // the body is too short.
      if (s->Buffer == nullptr)
        s->BufferLength += 19;
      else
        NdrClientContextMarshall(s, nullptr, 0);
    });
  });
  EXPECT_EQ(slot, RPC_S_INTERNAL_ERROR);
  Pass short_;
  const RPC_STATUS array = Raised([&] {
    short_.marshal([](MIDL_STUB_MESSAGE* s) {
      s->MaxCount = 3;
      // Three bytes with their count need 4 + 3 = 7, so 6 is again one too few.
      if (s->Buffer == nullptr)
        s->BufferLength += 6;
      else
        NdrConformantArrayMarshall(s, g_three, Format(At().bytes));
    });
  });
  EXPECT_EQ(array, RPC_S_INTERNAL_ERROR);
}

TEST(NdrMarshal, ArraysAbove4000BytesOnTheClientGoOutFromTheirOwnMemory) {
  const auto& at = At();
  // 4000 is the last length copied into the body and 4001 the first sent from its own memory. 5000
  // is a multiple of 8, so no padding follows it, where 4001 needs one byte.
  for (const uint32_t length : {4000u, 4001u, 5000u}) {
    std::vector<uint8_t> array(length, 0xAB);
    Pass pass;
    const uint32_t before = 0x11111111;
    const uint32_t after = 0x22222222;
    uint32_t sized = 0;
    const Bytes inline_ = pass.marshal(
        [&](MIDL_STUB_MESSAGE* s) {
          if (s->Buffer == nullptr) {
            s->BufferLength += 4;
          } else {
            std::memcpy(s->Buffer, &before, 4);
            s->Buffer += 4;
          }
          s->MaxCount = length;
          if (s->Buffer == nullptr)
            NdrConformantArrayBufferSize(s, array.data(), Format(at.bytes));
          else
            NdrConformantArrayMarshall(s, array.data(), Format(at.bytes));
          if (s->Buffer == nullptr) {
            s->BufferLength += 4;
          } else {
            std::memcpy(s->Buffer, &after, 4);
            s->Buffer += 4;
          }
        },
        &sized);
    const auto& segments = pass.buffer.segments();
    if (length <= 4000) {
      EXPECT_EQ(sized, 12 + length);
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(pass.buffer.gatherBytes(), 0u);
      continue;
    }
    // The 7 is room for the largest possible length mod 8, reserved whatever the length is.
    EXPECT_EQ(sized, 4 + 4 + length + 7 + 4) << "count, elements and slack";
    EXPECT_EQ(pass.buffer.gatherBytes(), length);
    ASSERT_EQ(segments.size(), 3u) << length;
    EXPECT_EQ(segments[0].length, 8u);
    // The segment refers to the array without a copy, so the array has to stay alive and unchanged
    // until the body has been sent.
    EXPECT_EQ(segments[1].data, array.data()) << "sent from the caller's memory";
    EXPECT_EQ(segments[1].length, length);
    // The body goes on (length mod 8) bytes further, zeros in between.
    const uint8_t* third = segments[2].data;
    // For 4001 the third segment starts 8 + 1 = 9 bytes into the body, for 5000 at 8, right after
    // the first.
    EXPECT_EQ(third, segments[0].data + 8 + (length & 7));
    for (const uint8_t* p = segments[0].data + 8; p < third; ++p) EXPECT_EQ(*p, 0);
    uint32_t got;
    std::memcpy(&got, third, 4);
    EXPECT_EQ(got, after);
    // The unused slack is counted as sent: the last segment is 4 + 7 = 11 bytes for both lengths.
    EXPECT_EQ(segments[0].length + segments[1].length + segments[2].length, sized);
  }
}

// Unmarshalling.

template <class T>
T Load(const void* p) {
  // Copying makes the read valid at unaligned addresses as well, which pointers into a body may
  // have.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TEST(NdrUnmarshal, WireFormsComeBackAsEqualMemory) {
  const auto& at = At();
  // check does the unmarshalling itself and looks at the result while the Pass, which owns the
  // body and the kept blocks, is still alive.
  struct Case {
    const char* name;
    Bytes body;
    bool server;
    std::function<void(MIDL_STUB_MESSAGE*, Pass&)> check;
  };
  // The word before a pointee stands for a pointer; 1 is simply a nonzero value. On the server v
  // may come back pointing into the body, provided the data there is aligned, complete and in its
  // memory form; otherwise the engine makes a copy, which is kept for release with the message. On
  // a client the long has to land outside the body.
  const std::vector<Case> cases = {
      {"unique pointer to \"ab\": in place on the server", Cat2({U32(1), {3, 'a', 'b', 0}}), true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.narrowPointer), 0);
         EXPECT_STREQ(static_cast<char*>(v), "ab");
         EXPECT_TRUE(p.inBody(v));
       }},
      {"null unique pointer", Bytes{0, 0, 0, 0, 0}, true,
       [&](auto* s, Pass&) {
         // Starting from a non-null value proves that the routine stores null itself. The address
         // 1 is not usable memory, so it must not be written to as if it were the caller's own.
         void* v = reinterpret_cast<void*>(1);
         NdrPointerUnmarshall(s, &v, Format(at.narrowPointer), 0);
         EXPECT_EQ(v, nullptr);
       }},
      {"wide \"ab\": terminated, widened, kept for release", Bytes{2, 0x61, 0, 0x62, 0}, true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrConformantStringUnmarshall(s, &v, Format(at.wideString), 0);
         EXPECT_STREQ(static_cast<wchar_t*>(v), L"ab");
         EXPECT_TRUE(p.kept(v));
       }},
      {"narrow string without terminator: copied and terminated", Bytes{2, 'h', 'i'}, true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrConformantStringUnmarshall(s, &v, Format(at.narrowString), 0);
         EXPECT_STREQ(static_cast<char*>(v), "hi");
         EXPECT_TRUE(p.kept(v));
       }},
      {"aligned long in place, on the server", Cat2({U32(1), U32(0x55667788)}), true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.refLong), 0);
         EXPECT_EQ(Load<uint32_t>(v), 0x55667788u);
         EXPECT_TRUE(p.inBody(v));
       }},
      {"unaligned hyper copied and kept", Cat2({U32(1), U32(0x55667788), U32(0x01020304)}), true,
       [&](auto* s, Pass& p) {
         // The value starts at offset 4, which is not a multiple of 8, so it is not used in place.
         // The low word comes first on the wire.
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.uniqueHyper), 0);
         EXPECT_EQ(Load<uint64_t>(v), 0x0102030455667788u);
         EXPECT_FALSE(p.inBody(v));
         EXPECT_TRUE(p.kept(v));
       }},
      {"a client without memory gets a block of its own", Cat2({U32(1), U32(42)}), false,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.refLong), 0);
         EXPECT_EQ(Load<uint32_t>(v), 42u);
         EXPECT_FALSE(p.inBody(v));
         NdrPointerFree(s, v, Format(at.refLong));
       }},
      {"caller memory is filled", Cat2({U32(1), U32(43)}), false,
       [&](auto* s, Pass&) {
         // A non-null v is taken as the destination, so the pointer must come back unchanged and
         // just its target be written.
         uint32_t mine = 0;
         void* v = &mine;
         NdrPointerUnmarshall(s, &v, Format(at.refLong), 0);
         EXPECT_EQ(v, &mine);
         EXPECT_EQ(mine, 43u);
       }},
      {"plain structure in place", Bytes{0xFE, 0xFF, 0xFF, 0xFF, 4, 3, 5, 6}, true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrSimpleStructUnmarshall(s, &v, Format(at.pair), 0);
         const auto got = Load<ndrtest::Pair>(v);
         EXPECT_EQ(got.a, -2);
         EXPECT_EQ(got.b, 0x0304);
         EXPECT_TRUE(p.inBody(v));
       }},
      {"zero-length array: a non-null pointer", U32(0), true,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrConformantArrayUnmarshall(s, &v, Format(at.bytes), 0);
         EXPECT_NE(v, nullptr);
         EXPECT_EQ(s->MaxCount, 0u);
       }},
      {"zero-length array on the client too", U32(0), false,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrConformantArrayUnmarshall(s, &v, Format(at.bytes), 0);
         EXPECT_NE(v, nullptr);
       }},
      {"long array in place", Cat2({U32(2), U32(7), U32(8)}), true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrConformantArrayUnmarshall(s, &v, Format(at.longs), 0);
         EXPECT_EQ(Load<uint32_t>(static_cast<uint8_t*>(v) + 4), 8u);
         EXPECT_TRUE(p.inBody(v));
       }},
      {"wide characters widened and kept", Cat2({U32(2), {0x41, 0, 0xFF, 0xFF}}), true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrConformantArrayUnmarshall(s, &v, Format(at.wideChars), 0);
         // The widening must not extend a sign: FF FF has to become 65535, not -1.
         EXPECT_EQ(static_cast<wchar_t*>(v)[1], 0xFFFF);
         EXPECT_TRUE(p.kept(v));
       }},
      {"varying shorts land at their offset", Cat2({U32(4), U32(1), U32(2), {11, 0, 12, 0}}), true,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrConformantVaryingArrayUnmarshall(s, &v, Format(at.shortsVarying), 0);
         const auto* shorts = static_cast<int16_t*>(v);
         // Memory is laid out for the maximum of 4, so the two elements land at index 1 and 2, and
         // the skipped element before them reads as zero.
         EXPECT_EQ(shorts[0], 0);
         EXPECT_EQ(shorts[1], 11);
         EXPECT_EQ(shorts[2], 12);
         EXPECT_EQ(s->ActualCount, 2u);
       }},
      {"structure with pointers, pointees of its own",
       Cat2({U32(7), U32(1), U32(1), U32(1), {2, 'a', 'b'}, {1, 0x63, 0}, U32(5)}), true,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrSimpleStructUnmarshall(s, &v, Format(at.named), 0);
         const auto named = Load<ndrtest::Named>(v);
         EXPECT_EQ(named.id, 7u);
         EXPECT_STREQ(named.name, "ab");
         EXPECT_STREQ(named.wide, L"c");
         EXPECT_EQ(*named.value, 5u);
       }},
      {"structure with null pointers", Cat2({U32(8), U32(0), U32(0), U32(0)}), true,
       [&](auto* s, Pass& p) {
         void* v = nullptr;
         NdrSimpleStructUnmarshall(s, &v, Format(at.named), 0);
         const auto named = Load<ndrtest::Named>(v);
         EXPECT_EQ(named.name, nullptr);
         EXPECT_EQ(named.value, nullptr);
         EXPECT_EQ(p.consumed(), 16u);
       }},
      {"union arms", Cat2({U32(3), U32(9), U32(0), U32(0), U32(0)}), true,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.choicePointer), 0);
         const auto choice = Load<ndrtest::Choice>(v);
         EXPECT_EQ(choice.tag, 3);
         EXPECT_EQ(choice.arm.named.id, 9u);
         EXPECT_EQ(choice.arm.named.name, nullptr);
       }},
      {"array of string pointers", Cat2({U32(2), U32(1), U32(0), {1, 'x'}}), true,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.stringsPointer), 0);
         auto** strings = static_cast<char**>(v);
         EXPECT_STREQ(strings[0], "x");
         EXPECT_EQ(strings[1], nullptr);
       }},
      {"pointer to a pointer", Cat2({U32(1), U32(77)}), false,
       [&](auto* s, Pass&) {
         void* v = nullptr;
         NdrPointerUnmarshall(s, &v, Format(at.longPointerPointer), 0);
         EXPECT_EQ(**static_cast<uint32_t**>(v), 77u);
         NdrPointerFree(s, v, Format(at.longPointerPointer));
       }},
      {"server context slot of 0", std::vector<uint8_t>(20, 0), true,
       [&](auto* s, Pass& p) {
         NDR_SCONTEXT record = NdrServerContextUnmarshall(s);
         EXPECT_EQ(NdrServerContextValue(record), 0u);
         EXPECT_TRUE(p.inBody(record));
         EXPECT_EQ(s->SavedContextSlot, record);
       }},
      {"server context slot", Cat2({U32(0x0A0B0C0D), std::vector<uint8_t>(16, 0xEE)}), true,
       [&](auto* s, Pass&) { EXPECT_EQ(NdrServerContextValue(NdrServerContextUnmarshall(s)), 0x0A0B0C0Du); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass(c.server);
    MIDL_STUB_MESSAGE* stub = pass.read(c.body);
    c.check(stub, pass);
    // A routine that left bytes unread would make the next parameter start at the wrong place.
    EXPECT_EQ(pass.consumed(), c.body.size()) << "read to the end";
  }
}

TEST(NdrUnmarshal, ClientContextRecordsFollowTheValue) {
  Pass pass;
  // A null context makes the routine create a record, which the next call updates. A slot of 20
  // zero bytes then frees it and nulls the pointer, so the test has nothing to release.
  NDR_CCONTEXT context = nullptr;
  RPC_BINDING_HANDLE binding = reinterpret_cast<RPC_BINDING_HANDLE>(0x10);
  NdrClientContextUnmarshall(pass.read(Cat2({U32(5), Bytes(16, 0)})), &context, binding);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->value, 5u);
  EXPECT_EQ(context->binding, binding);
  NdrClientContextUnmarshall(pass.read(Cat2({U32(6), Bytes(16, 0)})), &context, binding);
  EXPECT_EQ(context->value, 6u);
  NdrClientContextUnmarshall(pass.read(Bytes(20, 0)), &context, binding);
  EXPECT_EQ(context, nullptr) << "freed";
}

// Bodies a hostile peer may send: 1783, nothing read past the end, nothing
// leaked (the leak check runs at exit).
TEST(NdrUnmarshal, HostileBodiesAreRefused) {
  const auto& at = At();
  struct Case {
    const char* name;
    Bytes body;
    uint16_t format;
    bool pointer;
  };
  // The overflow case is built to defeat a 32-bit product: 0x40000001 * 4 wraps to 4, which is
  // just the number of bytes that follow. The varying case claims offset 2 plus 1 element, 3,
  // against a maximum of 2. In the last case the structure says 5 and the array 3.
  const std::vector<Case> cases = {
      {"empty body", {}, at.narrowPointer, true},
      {"string count past the end", Cat2({U32(1), {5, 'a'}}), at.narrowPointer, true},
      {"null string with a count", Cat2({U32(0), {1}}), at.narrowPointer, true},
      {"array count past the end", Cat2({U32(3), {1, 2}}), at.bytes, false},
      {"array count whose bytes overflow", Cat2({U32(0x40000001), U32(1)}), at.longs, false},
      {"varying array offset past its maximum", Cat2({U32(2), U32(2), U32(1), {1, 0}}), at.shortsVarying, false},
      {"varying array maximum beyond any message", Cat2({U32(0xFFFFFFFF), U32(0), U32(0)}), at.shortsVarying,
       false},
      {"unknown union case", Cat2({U32(4), Bytes(16, 0)}), at.choicePointer, true},
      {"structure's pointee cut short", Cat2({U32(7), U32(1), U32(1), U32(1), {2, 'a', 'b'}, {1}}), at.named, false},
      {"pointer array counts past the end", Cat2({U32(0x10000000), U32(1)}), at.stringsPointer, true},
      {"array count unlike its structure's", Cat2({U32(5), U32(1), U32(3), {1, 2, 3}}), at.blobPointer, true},
  };
  for (const Case& c : cases) {
    for (const bool server : {true, false}) {
      Pass pass(server);
      void* v = nullptr;
      MIDL_STUB_MESSAGE* stub = pass.read(c.body);
      const RPC_STATUS status = Raised([&] {
        if (c.pointer)
          NdrPointerUnmarshall(stub, &v, Format(c.format), 0);
        else if (c.format == at.named)
          NdrSimpleStructUnmarshall(stub, &v, Format(c.format), 0);
        else if (c.format == at.shortsVarying)
          NdrConformantVaryingArrayUnmarshall(stub, &v, Format(c.format), 0);
        else
          NdrConformantArrayUnmarshall(stub, &v, Format(c.format), 0);
      });
      EXPECT_EQ(status, RPC_X_BAD_STUB_DATA) << c.name << (server ? " (server)" : " (client)");
    }
  }
}

TEST(NdrUnmarshal, ChainsDeeperThanTheLimitAreRefused) {
  // Holder chains: each level a raw structure then its pointee.
  for (const int levels : {4, 40}) {
    Bytes body;
    for (int i = 0; i < levels; ++i) {
      // Every level but the last has a nonzero word, so the next 8 bytes are its pointee. The
      // closing zero makes even the 40-level body complete, so its refusal is due to depth alone.
      const Bytes level = Cat2({U32(i), U32(i + 1 < levels ? 1 : 0)});
      body.insert(body.end(), level.begin(), level.end());
    }
    Pass pass(true);
    void* v = nullptr;
    const RPC_STATUS status =
        Raised([&] { NdrPointerUnmarshall(pass.read(body), &v, Format(At().holderPointer), 0); });
    // 10 merely separates the two lengths tried; the engine's limit is somewhere from 4 up to, but
    // not including, 40.
    EXPECT_EQ(status, levels < 10 ? 0u : RPC_X_BAD_STUB_DATA) << levels;
  }
}

TEST(NdrUnmarshal, TheServerRegistersLargeInPlaceArraysForTheReply) {
  for (const uint32_t length : {4000u, 4001u}) {
    Bytes body = U32(length);
    body.resize(4 + length, 0x5A);
    Pass pass(true);
    void* v = nullptr;
    NdrConformantArrayUnmarshall(pass.read(body), &v, Format(At().bytes), 0);
    EXPECT_TRUE(pass.inBody(v));
    // A server Pass names its own buffer as the reply, so that is where the registration shows.
    // Both arrays are used in place; just the one above 4000 bytes is registered.
    EXPECT_EQ(pass.buffer.isRegistered(v), length > 4000) << length;
  }
}

// The free pass: blocks outside the body are released, in-place data and
// blocks the server keeps are not (a double free or a leak shows under the
// address sanitizer).
TEST(NdrFree, ReleasesOnlyWhatUnmarshallingAllocatedOutsideTheBody) {
  const auto& at = At();
  {  // Server: a structure with an in-place string, a kept wide string and a kept unaligned long.
    Pass pass(true);
    // The string carries its terminator and can stay in the body; the wide string needs widening,
    // and the long starts at 16 + 4 + 3 = 23, unaligned.
    const Bytes body = Cat2({U32(7), U32(1), U32(1), U32(1), {3, 'a', 'b', 0}, {1, 0x63, 0}, U32(5)});
    void* v = nullptr;
    NdrSimpleStructUnmarshall(pass.read(body), &v, Format(at.named), 0);
    // The kept blocks are deleted with ServerAllocatedData in Pass's destructor, so releasing one
    // here would free it twice.
    NdrPointerFree(&pass.stub, v, Format(at.namedPointer));
  }
  {  // Client: everything its own; the structure's memory stays the caller's.
    Pass pass(false);
    const Bytes body = Cat2({U32(7), U32(1), U32(1), U32(1), {2, 'a', 'b'}, {1, 0x63, 0}, U32(5)});
    void* v = nullptr;
    NdrPointerUnmarshall(pass.read(body), &v, Format(at.namedPointer), 0);
    // The pointees are found through the structure, so this has to come before v is freed.
    // std::free fits because the stub allocates with std::malloc.
    NdrPointerFree(&pass.stub, v, Format(at.namedPointer));
    std::free(v);
  }
  {  // Flag 0x04: the pointee is not released.
    Pass pass(false);
    uint32_t local = 0;
    // 0x0C includes the 0x04 bit. Releasing local, a stack variable, would be undefined behaviour.
    const uint8_t onStack[] = {0x11, 0x0C, 0x08, 0x5C};
    NdrPointerFree(&pass.stub, &local, onStack);
  }
}

}  // namespace

namespace {

void* NoMemory(size_t) { return nullptr; }
void* RaisesItsOwn(size_t) { RpcRaiseException(1234); }
void* ThrowsSomethingElse(size_t) { throw 5; }

// Whatever leaves an engine routine is one status: 14 for a failed allocation,
// the allocate routine's own status unchanged, 1766 for anything else.
TEST(NdrFailures, EveryFailureLeavesAsOneStatus) {
  const struct {
    RpcAllocateRoutine allocate;
    RPC_STATUS status;
  } cases[] = {{NoMemory, RPC_S_OUT_OF_MEMORY}, {RaisesItsOwn, 1234}, {ThrowsSomethingElse, RPC_S_INTERNAL_ERROR}};
  for (const auto& c : cases) {
    Pass pass(true);
    pass.stub.pfnAllocate = c.allocate;
    void* v = nullptr;
    // A wide string always needs memory of its own.
    EXPECT_EQ(Raised([&] { NdrConformantStringUnmarshall(pass.read({2, 0x61, 0, 0x62, 0}), &v,
                                                         Format(At().wideString), 0); }),
              c.status);
    EXPECT_EQ(v, nullptr);
  }
}

}  // namespace

namespace {

// Conversion of a body in the other byte order, one [in, out] parameter of
// each format, as the client converts a reply: every 2-, 4- and 8-byte value
// reversed; referent words, count bytes and context slots as they were.
TEST(NdrConvert, ReversesEveryMultiByteValueAndNothingElse) {
  const auto& at = At();
  // Conversion looks the parameter's type up by its offset, so this descriptor carries the type
  // table, which g_desc leaves null.
  const MIDL_STUB_DESC desc = {nullptr, std::malloc, std::free, nullptr, ndrtest::Types().data(), 1, 0x10001, 0, 1};
  struct Case {
    const char* name;
    uint16_t type;
    Bytes in;
    Bytes out;  // empty: refused with 1783
  };
  const Bytes twelve(12, 0xAA);
  // In the hyper case the word 0, 0, 0, 1 stays as it is, because it says just null or not null,
  // and the eight bytes after it are reversed as one value. In a wide string the count byte stays
  // and each 16-bit unit is swapped, so 0x12 0x34 becomes 0x34 0x12. Counts also steer the
  // conversion: the 2 of the varying shorts gives the 4 bytes of elements to swap.
  const std::vector<Case> cases = {
      {"unique pointer to a hyper", at.uniqueHyper, {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8},
       {0, 0, 0, 1, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"reference pointer to a long", at.refLong, {0, 0, 0, 1, 1, 2, 3, 4}, {0, 0, 0, 1, 4, 3, 2, 1}},
      {"narrow string", at.narrowPointer, {0, 0, 0, 1, 3, 'a', 'b', 0}, {0, 0, 0, 1, 3, 'a', 'b', 0}},
      {"wide string", at.widePointer, {0, 0, 0, 1, 2, 0, 0x61, 0x12, 0x34}, {0, 0, 0, 1, 2, 0x61, 0, 0x34, 0x12}},
      {"conformant varying shorts", at.shortsVarying, {0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 11, 0, 12},
       {4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 11, 0, 12, 0}},
      {"wide characters", at.wideChars, {0, 0, 0, 2, 0, 0x41, 0xFF, 0xFE}, {2, 0, 0, 0, 0x41, 0, 0xFE, 0xFF}},
      {"structure with pointers and its pointees", at.named,
       Cat2({{0, 0, 0, 7}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {2, 'a', 'b'}, {0, 0, 0, 5}}),
       Cat2({{7, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 1}, {2, 'a', 'b'}, {5, 0, 0, 0}})},
      {"array counted by its structure", at.blobPointer, Cat2({{0, 0, 0, 3}, {0, 0, 0, 1}, {0, 0, 0, 3}, {1, 2, 3}}),
       Cat2({{3, 0, 0, 0}, {0, 0, 0, 1}, {3, 0, 0, 0}, {1, 2, 3}})},
      {"union, base arm", at.choicePointer, Cat2({{0, 0, 0, 1}, {0, 0, 0, 9}, twelve}),
       Cat2({{1, 0, 0, 0}, {9, 0, 0, 0}, twelve})},
      {"array of string pointers", at.stringsPointer, Cat2({{0, 0, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 'x'}}),
       Cat2({{2, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 0}, {1, 'x'}})},
      {"nested structure with padding", at.wrappedPointer, {0, 0, 0, 1, 0, 2, 0xAA, 0xAA, 0, 0, 0, 9},
       {1, 0, 0, 0, 2, 0, 0xAA, 0xAA, 9, 0, 0, 0}},
      {"context slot", at.context, Cat2({{0, 0, 0, 5}, Bytes(16, 1)}), Cat2({{0, 0, 0, 5}, Bytes(16, 1)})},
      {"counts past the end", at.shortsVarying, {0, 0, 0, 4, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 1}, {}},
      {"unknown union case", at.choicePointer, Cat2({{0, 0, 0, 4}, twelve, {0, 0, 0, 0}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass pass;
    pass.stub.StubDesc = &desc;
    const uint8_t procedure[] = {'P', 4, static_cast<uint8_t>(c.type), static_cast<uint8_t>(c.type >> 8), '['};
    MIDL_STUB_MESSAGE* stub = pass.read(c.in);
    const RPC_STATUS status = Raised([&] { NdrConvert(stub, procedure); });
    // Conversion works within the body and leaves the position at its start, so that unmarshalling
    // can read the same bytes afterwards; this is checked for refused bodies as well.
    EXPECT_EQ(stub->Buffer, stub->BufferStart) << "the position stays";
    if (c.out.empty()) {
      EXPECT_EQ(status, RPC_X_BAD_STUB_DATA);
      continue;
    }
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(Bytes(stub->BufferStart, stub->BufferEnd), c.out);
  }
  // The server converts what comes in, not what goes out.
  Pass server(true);
  server.stub.StubDesc = &desc;
  // The same reference pointer, but for a parameter going out: a server has no incoming bytes for
  // it, so the body must stay as it was.
  const uint8_t outOnly[] = {'Q', 4, static_cast<uint8_t>(at.refLong), static_cast<uint8_t>(at.refLong >> 8), '['};
  MIDL_STUB_MESSAGE* stub = server.read({0, 0, 0, 1, 1, 2, 3, 4});
  NdrConvert(stub, outOnly);
  EXPECT_EQ(Bytes(stub->BufferStart, stub->BufferEnd), (Bytes{0, 0, 0, 1, 1, 2, 3, 4}));
}

}  // namespace
