// Values: the stream form of every type, copy, equality, clearing and the text
// form, and the owning wrapper's members.
#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxValueFunctions.h"
#include "support/GuidCompare.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/ValueSamples.h"

namespace {

using cfxtest::Bare;
using cfxtest::Block;
using cfxtest::Bytes;
using cfxtest::Hex;
using cfxtest::kSampleGuid;
using cfxtest::Reference;
using cfxtest::Saved;
using cfxtest::Strings;

// Differs from kSampleGuid and has a single nonzero field, so it is easy to spot in stream and
// text forms.
const GUID kOther = {0xB, 0, 0, {}};

// The blocks a payload points to, to see that a copy shares none.
std::vector<const void*> Blocks(const cfxValue& v) {
  // Lists the pointers in a fixed order, so the results for a value and its copy can be compared
  // place by place. Null pointers are listed too.
  const cfxValue::Payload& p = v.payload;
  switch (v.type) {
    case cfxStringType: return {p.string};
    case cfxReferenceType: return {p.reference};
    case cfxGuidType: return {p.guid};
    // The pointer block comes first and then each string. The null test guards values that have a
    // count but no block.
    case cfxStringArrayType: {
      std::vector<const void*> blocks{p.stringArray.items};
      for (uint32_t i = 0; p.stringArray.items != nullptr && i < p.stringArray.count; ++i)
        blocks.push_back(p.stringArray.items[i]);
      return blocks;
    }
    case cfxBlobType:
    case cfxI32ArrayType:
    case cfxU32ArrayType:
    case cfxF64ArrayType:
    case cfxReferenceArrayType:
    // These types are all read through the blob member, which relies on the array members of the
    // payload keeping their count and items in the same place.
    case cfxGuidArrayType: return {p.blob.items};
    // Numbers are held in the payload itself and unknown types own nothing, so there is no block
    // to compare.
    default: return {};
  }
}

// Saving is checked first and loading starts from the expected text rather than from the saved
// bytes, so a mistake made alike in both directions cannot cancel out.
TEST(Values, EveryTypeHasItsStreamFormAndLoadsBack) {
  for (const auto& sample : cfxtest::ValueSamples()) {
    SCOPED_TRACE(sample.name);
    EXPECT_EQ(Saved(sample.value), Hex(sample.hex));

    const auto bytes = Bytes(sample.hex);
    CcfxInputStream in(bytes.size(), bytes.data());
    // Starts with a string so that Load has something to free; a leak of the old contents would be
    // seen by the sanitizers.
    CcfxValue loaded(L"to be cleared first");
    ASSERT_EQ(loaded.Load(&in), S_OK);
    // Every byte must be used up, since in a longer stream the next value begins right here.
    EXPECT_EQ(in.Position(), bytes.size());
    EXPECT_EQ(loaded.type, sample.value.type);
    // An empty reloaded text means that the value saves to the same bytes after loading. Reference
    // arrays with reserved bytes are the exception.
    EXPECT_EQ(Saved(loaded), Hex(sample.reloaded.empty() ? sample.hex : sample.reloaded));
  }
}

TEST(Values, LoadingGivesStringsAndRecordsTheirReaderForm) {
  // These properties cannot be seen in the stream form: a null and an empty string save alike, and
  // so do a missing record and a nil one.
  struct Case {
    const char* hex;
    std::function<bool(const CcfxValue&)> check;
  };
  const Case cases[] = {
      // A length of 0 is an empty string, never null.
      {"04 00000000", [](const CcfxValue& v) { return v.payload.string != nullptr && v.payload.string[0] == 0; }},
      // A reference comes in a record of its own with a null object pointer.
      {"05 33221100 5544 7766 8899aabbccddeeff",
       [](const CcfxValue& v) {
         return v.payload.reference != nullptr && v.payload.reference->object == nullptr &&
                zk::qal::GuidEquals(v.payload.reference->id, kSampleGuid);
       }},
      {"05 00000000000000000000000000000000",
       [](const CcfxValue& v) { return v.payload.reference != nullptr && v.payload.reference->object == nullptr; }},
      // An unknown type is kept and nothing more is read.
      {"c8 01020304", [](const CcfxValue& v) { return v.type == 200; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto bytes = Bytes(c.hex);
    CcfxInputStream in(bytes.size(), bytes.data());
    CcfxValue loaded;
    ASSERT_EQ(loaded.Load(&in), S_OK);
    EXPECT_TRUE(c.check(loaded));
    // For the unknown type 200, which is 0xc8, the reader stops after the type byte and leaves the
    // other four unread. The remaining cases use their whole input.
    EXPECT_EQ(in.Position(), bytes[0] == 0xc8 ? 1u : bytes.size());
  }
}

TEST(Values, CopiesAreDeepAndKeepTheStreamForm) {
  for (const auto& sample : cfxtest::ValueSamples()) {
    SCOPED_TRACE(sample.name);
    // A plain cfxValue has no destructor, so it starts zeroed and is cleared by hand at the end of
    // the loop.
    cfxValue copy{};
    ASSERT_EQ(cfxCopyValue(&sample.value, &copy), S_OK);
    EXPECT_EQ(Saved(copy), Hex(sample.hex));
    const auto from = Blocks(sample.value);
    const auto to = Blocks(copy);
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(from.size(), to.size());
    for (size_t i = 0; i < from.size(); ++i) {
      // A missing block stays missing; the copy may not put an empty one in its place.
      if (from[i] == nullptr) {
        EXPECT_EQ(to[i], nullptr);
      } else {
        EXPECT_NE(to[i], from[i]);
      }
    }
    cfxClearValue(&copy);
  }

  // What a copy keeps beyond the stream form.
  IcfxObject* const object = reinterpret_cast<IcfxObject*>(0x1234);
  // The pointer 0x1234 refers to no real object, so copying and destroying these values has to
  // carry it without calling anything through it.
  const CcfxValue single(Reference(kSampleGuid, 0x77, object));
  const CcfxValue copied(single);
  EXPECT_EQ(copied.payload.reference->object, object);
  EXPECT_EQ(copied.payload.reference->reserved[0], 0);  // only id and object carry over
  const CcfxValue array(1u, Block<cfxReference>({Reference(kSampleGuid, 0x77, object)}));
  // An array copies its records whole, while a single reference copies only two fields, so the
  // reserved byte 0x77 survives here and not above.
  const CcfxValue arrayCopy(array);
  EXPECT_EQ(arrayCopy.payload.referenceArray.items[0].object, object);
  EXPECT_EQ(arrayCopy.payload.referenceArray.items[0].reserved[15], 0x77);  // records copy whole
  // The count is a marker with no block behind it. A copy that treated it as a length would try to
  // allocate and read over four thousand million records.
  const CcfxValue temporary(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr));
  const CcfxValue temporaryCopy(temporary);
  EXPECT_EQ(temporaryCopy.payload.referenceArray.count, 0xFFFFFFFFu);
  EXPECT_EQ(temporaryCopy.payload.referenceArray.items, nullptr);
  const CcfxValue nullString(static_cast<const wchar_t*>(nullptr));
  // A null string must not turn into an empty one, even though both save to the same bytes.
  EXPECT_EQ(CcfxValue(nullString).payload.string, nullptr);
  // A count of 0 with a block attached: the copy goes by the count and gets no block, while the
  // original still frees its own.
  CcfxValue zeroWithBlock = Bare(cfxI32ArrayType);
  zeroWithBlock.payload.i32Array.items = Block<int32_t>({5});
  const CcfxValue zeroCopy(zeroWithBlock);
  EXPECT_EQ(zeroCopy.payload.i32Array.items, nullptr);

  cfxValue scratch{};
  // A null source or a null destination is accepted and counts as success.
  EXPECT_EQ(cfxCopyValue(nullptr, &scratch), S_OK);
  CcfxValue self(L"self");
  EXPECT_EQ(cfxCopyValue(&self, nullptr), S_OK);
  // Copying onto itself must leave the string alone; clearing the destination first would destroy
  // the source.
  EXPECT_EQ(cfxCopyValue(&self, &self), S_OK);
  EXPECT_STREQ(self.payload.string, L"self");
}

// Each case is tried in both directions and through both the free function and the member.
TEST(Values, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CcfxValue a, b;
    bool equal;
  };
  // Types must match before contents count. Doubles follow the == operator, so 0.0 equals -0.0 and
  // NaN does not equal itself. A missing string or record equals nothing, not even another missing
  // one, and the same holds for a null element in a string array. Empty arrays are equal with or
  // without a block, and two temporary arrays match by their marker count. References go by ID,
  // ignoring reserved bytes and object. A type without a comparison, such as the fast reference,
  // is never equal.
  const Case cases[] = {
      {"empty", CcfxValue(), CcfxValue(), true},
      {"types differ", CcfxValue(int32_t{1}), CcfxValue(uint32_t{1}), false},
      {"i32", CcfxValue(int32_t{-3}), CcfxValue(int32_t{-3}), true},
      {"u32", CcfxValue(uint32_t{3}), CcfxValue(uint32_t{4}), false},
      {"f64 zeros", CcfxValue(0.0), CcfxValue(-0.0), true},
      {"f64 NaN", CcfxValue(nan), CcfxValue(nan), false},
      {"strings", CcfxValue(L"ab"), CcfxValue(L"ab"), true},
      {"strings differ", CcfxValue(L"ab"), CcfxValue(L"aB"), false},
      {"two null strings", CcfxValue(static_cast<const wchar_t*>(nullptr)),
       CcfxValue(static_cast<const wchar_t*>(nullptr)), false},
      {"null and empty string", CcfxValue(static_cast<const wchar_t*>(nullptr)), CcfxValue(L""), false},
      {"references by id alone", CcfxValue(Reference(kSampleGuid, 1, reinterpret_cast<IcfxObject*>(8))),
       CcfxValue(Reference(kSampleGuid, 2)), true},
      {"references without records", Bare(cfxReferenceType), Bare(cfxReferenceType), false},
      {"GUIDs", CcfxValue(kSampleGuid), CcfxValue(kSampleGuid), true},
      {"GUIDs differ", CcfxValue(kSampleGuid), CcfxValue(kOther), false},
      {"GUIDs without records", Bare(cfxGuidType), Bare(cfxGuidType), false},
      {"empty blobs", Bare(cfxBlobType), CcfxValue(0u, Block<unsigned char>({})), true},
      {"blobs", CcfxValue(2u, Block<unsigned char>({1, 2})), CcfxValue(2u, Block<unsigned char>({1, 2})), true},
      {"blobs differ", CcfxValue(2u, Block<unsigned char>({1, 2})), CcfxValue(2u, Block<unsigned char>({1, 3})), false},
      {"blob sizes differ", CcfxValue(1u, Block<unsigned char>({1})), CcfxValue(2u, Block<unsigned char>({1, 2})),
       false},
      {"a count without a block", CcfxValue(1u, static_cast<int32_t*>(nullptr)), CcfxValue(1u, Block<int32_t>({0})),
       false},
      {"i32 arrays", CcfxValue(2u, Block<int32_t>({1, 2})), CcfxValue(2u, Block<int32_t>({1, 2})), true},
      {"u32 arrays differ", CcfxValue(1u, Block<uint32_t>({1})), CcfxValue(1u, Block<uint32_t>({2})), false},
      {"f64 arrays", CcfxValue(1u, Block<double>({0.25})), CcfxValue(1u, Block<double>({0.25})), true},
      {"string arrays", CcfxValue(2u, Strings({L"a", L"b"})), CcfxValue(2u, Strings({L"a", L"b"})), true},
      {"string arrays with a null element", CcfxValue(1u, Strings({nullptr})), CcfxValue(1u, Strings({nullptr})),
       false},
      {"reference arrays by ids", CcfxValue(1u, Block<cfxReference>({Reference(kSampleGuid, 1)})),
       CcfxValue(1u, Block<cfxReference>({Reference(kSampleGuid, 9)})), true},
      {"reference arrays differ", CcfxValue(1u, Block<cfxReference>({Reference(kSampleGuid)})),
       CcfxValue(1u, Block<cfxReference>({Reference(kOther)})), false},
      {"temporary reference arrays", CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)),
       CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)), true},
      {"temporary and empty reference arrays", CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)),
       Bare(cfxReferenceArrayType), false},
      {"GUID arrays", CcfxValue(1u, Block<GUID>({kOther})), CcfxValue(1u, Block<GUID>({kOther})), true},
      {"unknown types", Bare(cfxFastReferenceType), Bare(cfxFastReferenceType), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cfxIsEqualValue(&c.a, &c.b), c.equal);
    EXPECT_EQ(cfxIsEqualValue(&c.b, &c.a), c.equal);
    // Starts with the wrong answer, so an IsEqual that succeeds without writing its result is
    // caught.
    bool equal = !c.equal;
    EXPECT_EQ(c.a.IsEqual(&c.b, &equal), S_OK);
    EXPECT_EQ(equal, c.equal);
  }
  // A null value is unequal rather than an error, while a null result pointer gives E_POINTER.
  EXPECT_FALSE(cfxIsEqualValue(&cases[0].a, nullptr));
  EXPECT_EQ(cases[0].a.IsEqual(&cases[0].b, nullptr), E_POINTER);
}

// Clearing frees what the payload owns (the sanitizers see anything left),
// empties it and keeps the type.
TEST(Values, ClearingEmptiesThePayloadAndKeepsTheType) {
  // Taken by non-const reference because the samples are cleared in place.
  for (auto& sample : cfxtest::ValueSamples()) {
    SCOPED_TRACE(sample.name);
    const cfxAttributeType type = sample.value.type;
    ASSERT_EQ(cfxClearValue(&sample.value), S_OK);
    EXPECT_EQ(sample.value.type, type);
    const cfxValue::Payload& p = sample.value.payload;
    // Relies on the order of the type codes: 4 to 6 are string, reference and GUID, each with one
    // owned pointer in the payload.
    if (type >= cfxStringType && type <= cfxGuidType) {
      EXPECT_EQ(p.string, nullptr);
    }
    // Codes 7 to 13 are the blob and the arrays, each with a count and a block. Both must be
    // reset, as a count left without a block would mislead later readers.
    if (type >= cfxBlobType && type <= cfxGuidArrayType) {
      EXPECT_EQ(p.blob.count, 0u);  // a temporary reference array too
      EXPECT_EQ(p.blob.items, nullptr);
    }
    EXPECT_EQ(cfxClearValue(&sample.value), S_OK);  // twice is harmless
  }
  // A value handed back to the owner of its block before it is destroyed.
  unsigned char owned[2] = {1, 2};
  {
    // The value takes the pointer as if it owned it, although the array is on the stack.
    CcfxValue borrowed(2u, owned);
    // Resets the type and payload without freeing anything. Without this step the destructor would
    // hand stack memory to the allocator.
    EXPECT_EQ(cfxInitValue(&borrowed), S_OK);
    EXPECT_EQ(borrowed.type, cfxUnspecifiedType);
  }
  EXPECT_EQ(owned[1], 2);
}

TEST(Values, TextForm) {
  // Serves as a marker that is recognised by its address, to tell an output that was never written
  // from one set to null.
  const wchar_t* const untouched = L"untouched";
  struct Case {
    const char* name;
    CcfxValue value;
    const wchar_t* text;  // null: the result is null
  };
  // The cases fall into three groups. Numbers, strings, IDs and filled arrays give text: doubles
  // with up to 15 significant digits, and array elements each followed by a comma and a space, the
  // last one included. A null string, a blob and an empty array give a null pointer. A temporary
  // reference array and an unknown type leave the output as it was. All three groups return S_OK,
  // so the result alone does not say whether there is text to use.
  const Case cases[] = {
      {"i32", CcfxValue(int32_t{INT32_MIN}), L"-2147483648"},
      {"u32", CcfxValue(uint32_t{UINT32_MAX}), L"4294967295"},
      {"f64", CcfxValue(1.0 / 3), L"0.333333333333333"},
      {"large f64", CcfxValue(1e20), L"1e+20"},
      {"string", CcfxValue(L"a b"), L"a b"},
      {"null string", CcfxValue(static_cast<const wchar_t*>(nullptr)), nullptr},
      {"reference", CcfxValue(Reference(kSampleGuid)), L"{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"reference without a record", Bare(cfxReferenceType), L"{00000000-0000-0000-0000-000000000000}"},
      {"GUID", CcfxValue(kOther), L"{0000000B-0000-0000-0000-000000000000}"},
      {"GUID without a record", Bare(cfxGuidType), L"{00000000-0000-0000-0000-000000000000}"},
      {"blob", CcfxValue(1u, Block<unsigned char>({1})), nullptr},
      {"i32 array", CcfxValue(2u, Block<int32_t>({1, -2})), L"1, -2, "},
      {"u32 array", CcfxValue(1u, Block<uint32_t>({4000000000u})), L"4000000000, "},
      {"f64 array", CcfxValue(2u, Block<double>({0.5, 2})), L"0.5, 2, "},
      {"string array", CcfxValue(2u, Strings({L"x", L"y z"})), L"x, y z, "},
      {"reference array", CcfxValue(2u, Block<cfxReference>({Reference(kOther), Reference(kCfxNilID)})),
       L"{0000000B-0000-0000-0000-000000000000}, {00000000-0000-0000-0000-000000000000}, "},
      {"GUID array", CcfxValue(1u, Block<GUID>({kOther})), L"{0000000B-0000-0000-0000-000000000000}, "},
      {"empty array", Bare(cfxI32ArrayType), nullptr},
      {"temporary reference array", CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)), untouched},
      {"unknown type", Bare(static_cast<cfxAttributeType>(99)), untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast only lets the marker fit the parameter's type; the literal is neither written to
    // nor freed.
    wchar_t* text = const_cast<wchar_t*>(untouched);
    ASSERT_EQ(cfxConvertValueToString(&c.value, &text), S_OK);
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
    } else if (c.text == untouched) {
      // Compares addresses, since equal text would not prove that the output was left alone.
      EXPECT_EQ(text, untouched);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, c.text);
      // The text is a new allocation that belongs to the caller and has to go back through
      // cfxFree.
      cfxFree(text);
    }
  }
  EXPECT_EQ(cfxConvertValueToString(&cases[0].value, nullptr), E_POINTER);
}

TEST(Values, TypedConstructionAndAccess) {
  // Construction from a type alone gives a usable empty value: a string is "" and a GUID has a nil
  // record, where Bare would leave both pointers null.
  const CcfxValue string(cfxStringType);
  EXPECT_STREQ(string.payload.string, L"");
  const CcfxValue guid(cfxGuidType);
  ASSERT_NE(guid.payload.guid, nullptr);
  EXPECT_TRUE(zk::qal::GuidEquals(*guid.payload.guid, kCfxNilID));

  CcfxValue value(cfxGuidType);
  EXPECT_EQ(value.InternalSet(kOther), S_OK);
  GUID out{};
  EXPECT_EQ(value.InternalGet(&out), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(out, kOther));
  // A missing record reads as the nil ID and not as a failure. out still holds kOther before this
  // call, so the check below shows that it was overwritten.
  EXPECT_EQ(Bare(cfxGuidType).InternalGet(&out), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(out, kCfxNilID));

  CcfxValue reference = Bare(cfxReferenceType);
  cfxReference record{};
  EXPECT_EQ(reference.InternalGet(&record), S_OK);
  EXPECT_TRUE(zk::qal::GuidEquals(record.id, kCfxNilID));
  // The value had no record yet, so setting it has to create one.
  EXPECT_EQ(reference.InternalSet(Reference(kOther, 0x33, reinterpret_cast<IcfxObject*>(8))), S_OK);
  // Reserved bytes come back here, unlike after copying a single reference, which drops them.
  EXPECT_EQ(reference.InternalGet(&record), S_OK);
  EXPECT_EQ(record.reserved[3], 0x33);  // the whole record
  EXPECT_EQ(record.object, reinterpret_cast<IcfxObject*>(8));

  CcfxValue text(L"old");
  // Replaces the old string, which has to be freed on the way. Setting null below leaves no string
  // at all rather than an empty one.
  EXPECT_EQ(text.InternalSet(L"new"), S_OK);
  EXPECT_STREQ(text.payload.string, L"new");
  EXPECT_EQ(text.InternalSet(static_cast<const wchar_t*>(nullptr)), S_OK);
  EXPECT_EQ(text.payload.string, nullptr);

  CcfxValue strings = Bare(cfxStringArrayType);
  CcfxValue::StringArray array;
  array.push_back(zk::qal::String(L"p"));
  array.push_back(zk::qal::String(L"q"));
  EXPECT_EQ(strings.InternalSet(array), S_OK);
  CcfxValue::StringArray back;
  // An element put in beforehand shows that InternalGet appends: one old and two new make three,
  // with "q" last.
  back.push_back(zk::qal::String(L"kept"));
  EXPECT_EQ(strings.InternalGet(back), S_OK);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_STREQ(back[2].c_str(), L"q");

  zk::qal::Vector<double> numbers;
  numbers.push_back(1.5);
  numbers.push_back(-1);
  CcfxValue f64s = Bare(cfxF64ArrayType);
  EXPECT_EQ(f64s.InternalSet(numbers), S_OK);
  double* items = nullptr;
  uint32_t count = 0;
  // Hands out the value's own block and not a copy, so the caller must not free it and may use it
  // only until the value is changed or destroyed.
  EXPECT_EQ(f64s.InternalGet(&items, &count), S_OK);
  EXPECT_EQ(items, f64s.payload.f64Array.items);  // the value's own block
  EXPECT_EQ(count, 2u);
  zk::qal::Vector<double> got;
  // The vector form copies the elements, so the result does not depend on the value afterwards.
  EXPECT_EQ(f64s.InternalGet(got), S_OK);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], -1);

  CcfxValue temporary(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr));
  zk::qal::Vector<cfxReference> none;
  // The marker count of a temporary array reads as no elements.
  EXPECT_EQ(temporary.InternalGet(none), S_OK);
  EXPECT_TRUE(none.empty());
}

// InternalSetArray keeps the block while it is large enough, else takes one of
// exactly n elements; 0 frees it. The sanitizers check the block sizes.
TEST(Values, SettingArraysReusesLargeEnoughBlocks) {
  CcfxValue value(3u, Block<int32_t>({1, 2, 3}));
  int32_t* const first = value.payload.i32Array.items;
  const int32_t two[] = {7, 8};
  // Two elements fit into the block for three, so the pointer stays the same and only the count
  // drops to 2.
  ASSERT_EQ(value.InternalSetArray(2, two), S_OK);
  EXPECT_EQ(value.payload.i32Array.items, first);
  EXPECT_EQ(Saved(value), Hex("08 02000000 07000000 08000000"));
  const int32_t four[] = {1, 2, 3, 4};
  // Four elements do not fit, so a new block is needed. Its address is not checked, as the
  // allocator may return any.
  ASSERT_EQ(value.InternalSetArray(4, four), S_OK);
  EXPECT_EQ(value.payload.i32Array.count, 4u);
  EXPECT_EQ(value.payload.i32Array.items[3], 4);
  // The count decides: with 0 the source is ignored, even though it is not null.
  ASSERT_EQ(value.InternalSetArray(0, four), S_OK);
  EXPECT_EQ(value.payload.i32Array.items, nullptr);
  EXPECT_EQ(value.payload.i32Array.count, 0u);

  CcfxValue temporary(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr));
  const cfxReference one = Reference(kOther);
  // Here the old count is 0xFFFFFFFF, which must not pass for room to spare, as there is no block
  // to write into.
  ASSERT_EQ(temporary.InternalSetArray(1, &one), S_OK);
  EXPECT_EQ(Saved(temporary), Hex(std::string("0c 01000000 0b000000 0000 0000 0000000000000000") + std::string(40, '0')));

  CcfxValue strings(2u, Strings({L"a", L"b"}));
  wchar_t* const* const block = strings.payload.stringArray.items;
  // The casts are needed only for the parameter type. The elements are literals, so the value has
  // to store its own copies to be able to free them later.
  wchar_t* three[] = {const_cast<wchar_t*>(L"x"), nullptr, const_cast<wchar_t*>(L"z")};
  // Shrinking from two strings to one keeps the pointer block, but "b" still has to be freed.
  ASSERT_EQ(strings.InternalSetArray(1, three), S_OK);
  EXPECT_EQ(strings.payload.stringArray.items, block);
  ASSERT_EQ(strings.InternalSetArray(3, three), S_OK);
  // The null element is written as length 0, just like an empty string, so the next line looks at
  // the pointer to see that it stayed null.
  EXPECT_EQ(Saved(strings), Hex("0b 03000000 01000000 7800 00000000 01000000 7a00"));
  EXPECT_EQ(strings.payload.stringArray.items[1], nullptr);
}

TEST(Values, AddingAndRemovingReferences) {
  const cfxReference a = Reference(kSampleGuid, 1), b = Reference(kOther, 2), c = Reference(kCfxNilID, 3);
  CcfxValue array = Bare(cfxReferenceArrayType);
  // The same ID is added twice and a nil ID once; Add neither merges nor refuses them.
  for (const cfxReference& r : {a, b, c, b}) ASSERT_EQ(array.Add(r), S_OK);
  EXPECT_EQ(array.payload.referenceArray.count, 4u);
  EXPECT_EQ(array.payload.referenceArray.items[1].reserved[0], 2);

  // The records a, b, c, b become a, c, b: later ones move down by one and their order is kept.
  EXPECT_EQ(array.Remove(kOther), S_OK);  // the first match only
  ASSERT_EQ(array.payload.referenceArray.count, 3u);
  EXPECT_TRUE(zk::qal::GuidEquals(array.payload.referenceArray.items[1].id, kCfxNilID));
  EXPECT_TRUE(zk::qal::GuidEquals(array.payload.referenceArray.items[2].id, kOther));
  cfxReference* const block = array.payload.referenceArray.items;
  // Removing the last of a, c, b moves nothing and keeps the block, leaving a, c.
  EXPECT_EQ(array.Remove(kOther), S_OK);  // the last: only the count drops
  EXPECT_EQ(array.payload.referenceArray.count, 2u);
  EXPECT_EQ(array.payload.referenceArray.items, block);
  const GUID missing = {0x99, 0, 0, {}};
  // S_FALSE is a success code, so a caller that tests only for failure will not notice that
  // nothing was removed.
  EXPECT_EQ(array.Remove(missing), S_FALSE);
  EXPECT_EQ(Bare(cfxReferenceArrayType).Remove(missing), S_FALSE);

  CcfxValue temporary(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr));
  EXPECT_TRUE(temporary.IsTemporaryReference());
  // Adding to a temporary array reports success but changes nothing, so the marker count does not
  // wrap around to 0. Removing from one fails.
  EXPECT_EQ(temporary.Add(a), S_OK);
  EXPECT_EQ(temporary.payload.referenceArray.count, 0xFFFFFFFFu);
  EXPECT_EQ(temporary.Remove(kSampleGuid), E_FAIL);

  CcfxValue single(a);
  // Add and Remove work on reference arrays only; a single reference is not turned into one.
  EXPECT_EQ(single.Add(a), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(single.Remove(kSampleGuid), CFX_E_TYPEMISMATCH);
  EXPECT_FALSE(single.IsTemporaryReference());
  // A single reference is temporary when its ID has every bit set, while an array is recognised by
  // its count. A reference without a record is not temporary.
  const GUID allOnes = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  EXPECT_TRUE(CcfxValue(Reference(allOnes)).IsTemporaryReference());
  EXPECT_FALSE(Bare(cfxReferenceType).IsTemporaryReference());
  EXPECT_FALSE(array.IsTemporaryReference());
}

TEST(Values, AssignmentCloneAndLoadReplaceThePayload) {
  CcfxValue value(2u, Strings({L"a", L"b"}));
  const CcfxValue other(L"text");
  // Goes from a string array to a string, so both strings and their pointer block have to be freed
  // before the type changes.
  value = other;
  EXPECT_EQ(value.type, cfxStringType);
  EXPECT_STREQ(value.payload.string, L"text");
  // The cast selects assignment from the base type. Assigning a value to itself must not free the
  // string it is about to copy.
  value = static_cast<const cfxValue&>(value);
  EXPECT_STREQ(value.payload.string, L"text");

  // The clone is allocated with new and belongs to the caller. Its string is a copy, so deleting
  // it leaves the original intact.
  CcfxValue* clone = value.Clone();
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(cfxIsEqualValue(clone, &value));
  EXPECT_NE(clone->payload.string, value.payload.string);
  delete clone;

  const auto bytes = Bytes("01 05000000");
  CcfxInputStream in(bytes.size(), bytes.data());
  ASSERT_EQ(value.Load(&in), S_OK);  // the string is freed first
  EXPECT_EQ(value.type, cfxI32Type);
  EXPECT_EQ(value.payload.i32, 5);
}

}  // namespace
