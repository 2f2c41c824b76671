// The object proxy and the blob proxy against a stand-in configuration
// (ObjectHost.h): reads with the class fallback, lazy references, setters and
// their records, disconnection, reloads, blobs across a refresh, and the
// proxy's hold on its configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/Out/Client/configuration/CcfxClientBlob.h"
#include "tests/source/Servers/Out/Client/configuration/ObjectHost.h"

// The allocation points of the named source fail while set.
const char* g_failingPointsOf = nullptr;

// Throws when the name passed in contains the armed text, so one setting fails each point whose
// name includes that source file. With nothing armed, or with a null name, it returns 0 and the
// caller goes on as usual.
extern "C" int32_t cfxTestHook(const char* name) {
  if (g_failingPointsOf != nullptr && name != nullptr && std::strstr(name, g_failingPointsOf) != nullptr)
    throw std::bad_alloc();
  return 0;
}

namespace {

using cfxtest::ClassBytes;
using cfxtest::Filled;
using cfxtest::FillOf;

// Attributes of the main object 0x30 (class 3, whose bases are 2 and 1).
enum : cfxAttributeID {
  kClassI32 = 1,      // class 3 only: i32 -7
  kClassString = 2,   // class 3 only: "text"
  kClassBlob = 7,     // class 3 only: 3 bytes
  kClassRef = 8,      // class 3 only: unresolved reference (to 0x31)
  kClassTargets = 9,  // class 3 only: resolved 0x31, 0x32 (gone), 0x33
  // MainObject writes IDs 10 to 22 in this order. AttributeEnumeratorKeepsItsObjectAndItsIDs
  // expects kI32 first and kEmptyRef at index 12, so a new attribute here changes that test as
  // well.
  kI32 = 10,          // -5
  kU32 = 11,          // 0xFFFFFFFE
  kF64 = 12,          // 2.5
  kString = 13,       // "name"
  kGuid = 14,         // all 0xab
  kI32Array = 15,     // [1, 2, 3]
  kStrings = 16,      // ["a", "bc"]
  kBlob = 17,         // bytes 0..9
  kRef = 18,          // resolved: 0x31
  kLazyRef = 19,      // unresolved: 0x40
  kTargets = 20,      // resolved: 0x31, 0x32 (gone), 0x33, 0x34, 0x35
  kLazyTargets = 21,  // unresolved: 0x33, 0x32 (gone), 0x34
  kEmptyRef = 22,     // unresolved, the service has no target
  // Neither the object nor any of the classes set up here has this ID, so it must stay out of the
  // ranges above.
  kMissing = 99,
};

ClassBytes MainObject(int32_t i32 = -5) {
  ClassBytes b = cfxtest::ObjectHead(0x30, 3, 30, 13);
  // Each entry is an ID, a type byte and the value. The double goes out low word first: 0 and then
  // 0x40040000 together make 0x4004000000000000, which is 2.5.
  b.I32Entry(kI32, i32).U32(kU32).Byte(2).U32(0xFFFFFFFE).U32(kF64).Byte(3).U32(0).U32(0x40040000);
  b.U32(kString).Byte(4).Text(u"name").U32(kGuid).Byte(6).Guid(0xab);
  b.U32(kI32Array).Byte(8).U32(3).I32(1).I32(2).I32(3);
  b.U32(kStrings).Byte(11).U32(2).Text(u"a").Text(u"bc");
  b.U32(kBlob).Byte(7).U32(10);
  for (uint8_t i = 0; i < 10; ++i) b.Byte(i);
  // A reference whose ID is all 0xff stands for one the service has not resolved, so reading
  // kLazyRef costs a fetch while kRef does not.
  b.U32(kRef).Byte(5).Guid(0x31).U32(kLazyRef).Byte(5).Guid(0xff);
  cfxtest::ReferenceArray(b, kTargets, {0x31, 0x32, 0x33, 0x34, 0x35});
  // For an array, a count of 0xFFFFFFFF marks it as unresolved and no IDs follow it. The next
  // entry starts right after the count.
  b.U32(kLazyTargets).Byte(12).U32(0xFFFFFFFF).U32(kEmptyRef).Byte(5).Guid(0xff);
  return b;
}

// Each test gets a fresh fixture, so the fetch, reload and change counts that the tests compare
// start over and depend only on that test's own calls.
struct ObjectProxy : ::testing::Test {
  void SetUp() override {
    host.classBuffers[Filled(1)] = ClassBytes().Head(1, 1, u"Root", 0, 1).U32(0).U32(0).bytes;
    host.classBuffers[Filled(2)] = ClassBytes().Head(1, 2, u"Middle", 1, 2).U32(0).U32(0).bytes;
    ClassBytes leaf;
    // The 5 is the number of attributes that follow, IDs 1, 2, 7, 8 and 9. It has to match the
    // entries appended below, including the reference array.
    leaf.Head(1, 3, u"Leaf", 2, 3).U32(0).U32(5).I32Entry(kClassI32, -7).U32(kClassString).Byte(4).Text(u"text");
    leaf.U32(kClassBlob).Byte(7).U32(3).Byte(7).Byte(8).Byte(9).U32(kClassRef).Byte(5).Guid(0xff);
    cfxtest::ReferenceArray(leaf, kClassTargets, {0x31, 0x32, 0x33});
    host.classBuffers[Filled(3)] = leaf.bytes;
    host.classBuffers[Filled(9)] = ClassBytes().Head(1, 9, u"Alone", 0, 9).U32(0).U32(0).bytes;
    host.objectBuffers[Filled(0x30)] = MainObject().bytes;
    // There is deliberately no buffer for 0x32: that is what makes it the target that is gone.
    // Each object here holds a single kI32 equal to its fill byte.
    for (uint8_t fill : {0x31, 0x33, 0x34, 0x35, 0x40})
      host.objectBuffers[Filled(fill)] = cfxtest::ObjectHead(fill, 9, fill, 1).I32Entry(kI32, fill).bytes;
    // These are the service's answers to fetches, keyed by attribute ID. kEmptyRef gets no entry,
    // which is how a reference without a target is played.
    host.referenceTargets[kLazyRef] = 0x40;
    host.referenceTargets[kClassRef] = 0x31;
    // The list still names 0x32, although that object does not exist, so that leaving it out has
    // to happen during the fetch.
    host.arrayTargets[kLazyTargets] = {0x33, 0x32, 0x34};
    object = host.Get(0x30);
    ASSERT_NE(object, nullptr);
  }
  void TearDown() override {
    // Tests that give up the object early set the pointer to null, since a second release here
    // would take away a reference that is not theirs.
    if (object != nullptr) object->Release();
  }
  // The first fill byte of each object's ID, in order.
  static std::vector<int> Fills(IcfxObject** objects, uint32_t n) {
    std::vector<int> fills;
    for (uint32_t i = 0; i < n; ++i) {
      cfxID id{};
      objects[i]->GetID(&id);
      fills.push_back(FillOf(id));
    }
    return fills;
  }
  // Uses EXPECT because a function that returns a value cannot hold a gtest ASSERT. A failed read
  // is reported and yields 0.
  int32_t I32(cfxAttributeID id) {
    int32_t value = 0;
    EXPECT_EQ(object->GetI32(id, &value), S_OK);
    return value;
  }

  cfxtest::ObjectHost host;
  // Owns one reference, taken in SetUp and given back in TearDown, unless a test released it and
  // cleared the pointer.
  IcfxObject2* object = nullptr;
};

// Signed and unsigned 32-bit reads share the same bits, so either getter accepts either type: -5
// reads as 2^32 - 5, which is 0xFFFFFFFB. Other types are not converted. An ID the object lacks is
// looked up in its class before the answer is CFX_E_NOATTRIBUTE.
TEST_F(ObjectProxy, ScalarsAnswerFromTheObjectThenItsClass) {
  struct Case {
    cfxAttributeID id;
    HRESULT i32Result;
    int32_t i32;
    HRESULT u32Result;
    uint32_t u32;
  };
  const Case cases[] = {
      {kI32, S_OK, -5, S_OK, 0xFFFFFFFB},               // held i32, read as u32 too
      {kU32, S_OK, -2, S_OK, 0xFFFFFFFE},               // held u32, read as i32 too
      {kClassI32, S_OK, -7, S_OK, 0xFFFFFFF9},          // the class's
      {kString, CFX_E_TYPEMISMATCH, 0, CFX_E_TYPEMISMATCH, 0},
      {kClassString, CFX_E_TYPEMISMATCH, 0, CFX_E_TYPEMISMATCH, 0},
      {kMissing, CFX_E_NOATTRIBUTE, 0, CFX_E_NOATTRIBUTE, 0},
  };
  for (const Case& c : cases) {
    int32_t i = 0;
    uint32_t u = 0;
    EXPECT_EQ(object->GetI32(c.id, &i), c.i32Result) << c.id;
    EXPECT_EQ(object->GetU32(c.id, &u), c.u32Result) << c.id;
    // The outputs are compared only after a success, so the test says nothing about what a failed
    // getter leaves in them.
    if (SUCCEEDED(c.i32Result)) {
      EXPECT_EQ(i, c.i32) << c.id;
      EXPECT_EQ(u, c.u32) << c.id;
    }
  }
  double f = 0;
  EXPECT_EQ(object->GetF64(kF64, &f), S_OK);
  EXPECT_EQ(f, 2.5);
  // An i32 is not widened to a double, unlike the exchange between i32 and u32 above.
  EXPECT_EQ(object->GetF64(kI32, &f), CFX_E_TYPEMISMATCH);
  GUID g{};
  EXPECT_EQ(object->GetGuid(kGuid, &g), S_OK);
  EXPECT_EQ(FillOf(g), 0xab);
  EXPECT_EQ(object->GetGuid(kMissing, &g), CFX_E_NOATTRIBUTE);
  for (const auto& [id, text] : {std::pair{kString, L"name"}, std::pair{kClassString, L"text"}}) {
    wchar_t* got = nullptr;
    ASSERT_EQ(object->GetString(id, &got), S_OK);
    EXPECT_EQ(std::wstring(got), text);
    // The caller owns the returned string and frees it with cfxFree, whether the text came from
    // the object or from its class.
    cfxFree(got);
  }
  EXPECT_EQ(object->GetI32(kI32, nullptr), E_POINTER);
}

// Capacity 0 is a size query for all three kinds and answers the full count. Beyond that their
// results differ: strings give S_FALSE when the buffer is larger than the array, numbers give S_OK
// either way, and bytes give S_FALSE when the buffer is too small. With capacity 4, two strings
// and four of ten bytes both come back as S_FALSE, for opposite reasons.
TEST_F(ObjectProxy, ArraysAndBlobsFillSmallerAndLargerBuffers) {
  struct Case {
    uint32_t capacity;
    HRESULT strings;
    uint32_t stringCount, numberCount;
    HRESULT bytes;
    uint32_t byteCount;
  };
  const Case cases[] = {{0, S_OK, 2, 3, S_OK, 10},
                        {1, S_OK, 1, 1, S_FALSE, 1},
                        {2, S_OK, 2, 2, S_FALSE, 2},
                        {4, S_FALSE, 2, 3, S_FALSE, 4},
                        {16, S_FALSE, 2, 3, S_OK, 10}};
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(object->GetBlob(kBlob, &blob), S_OK);
  for (const Case& c : cases) {
    wchar_t* strings[16] = {};
    uint32_t count = 99;
    EXPECT_EQ(object->GetStringArray(kStrings, c.capacity, strings, &count), c.strings) << c.capacity;
    EXPECT_EQ(count, c.stringCount) << c.capacity;
    const wchar_t* expected[] = {L"a", L"bc"};
    // A size query sets count to 2 without filling the buffer, so the loop must be skipped then or
    // it would read null strings.
    for (uint32_t k = 0; c.capacity != 0 && k < count; ++k) {
      EXPECT_EQ(std::wstring(strings[k]), expected[k]);
      // Each string in the array is a separate allocation that the caller frees.
      cfxFree(strings[k]);
    }
    uint32_t numbers[16] = {};
    EXPECT_EQ(object->GetU32Array(kI32Array, c.capacity, numbers, &count), S_OK) << c.capacity;
    EXPECT_EQ(count, c.numberCount) << c.capacity;
    for (uint32_t k = 0; c.capacity != 0 && k < count; ++k) EXPECT_EQ(numbers[k], k + 1);
    unsigned char bytes[16] = {};
    EXPECT_EQ(blob->GetBytes(c.capacity, bytes, &count), c.bytes) << c.capacity;
    EXPECT_EQ(count, c.byteCount) << c.capacity;
    for (uint32_t k = 0; c.capacity != 0 && k < count; ++k) EXPECT_EQ(bytes[k], k);
  }
  blob->Release();
  uint32_t count = 99;
  EXPECT_EQ(object->GetF64Array(kI32Array, 0, nullptr, &count), CFX_E_TYPEMISMATCH);
  // A failed array read still writes the count: the 99 set above becomes 0.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(object->GetStringArray(kMissing, 0, nullptr, &count), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(object->GetBlob(kString, &blob), CFX_E_TYPEMISMATCH);
  // kClassBlob exists on class 3, yet the object's GetBlob refuses it, unlike GetI32 or GetString.
  // The result is a type mismatch, not CFX_E_NOATTRIBUTE.
  EXPECT_EQ(object->GetBlob(kClassBlob, &blob), CFX_E_TYPEMISMATCH) << "no class fallback";
  // A refused GetBlob clears its output. The pointer still held the address of the blob released
  // above, so null here was written by the call.
  EXPECT_EQ(blob, nullptr);
}

TEST_F(ObjectProxy, ReferenceArraySkipsTargetsThatAreGone) {
  IcfxObject* got[5] = {};
  uint32_t fetched = 99;
  EXPECT_EQ(object->GetReferenceArray(kTargets, 0, nullptr, &fetched), S_OK);
  // The size query counts the stored entries without looking for the targets, so the missing 0x32
  // is included.
  EXPECT_EQ(fetched, 5u);
  // Capacity limits the entries looked at, not the objects returned. The first three entries are
  // 0x31, 0x32 and 0x33, so two objects come back even though 0x34 would have fitted, and the
  // success code tells that one was skipped.
  ASSERT_EQ(object->GetReferenceArray(kTargets, 3, got, &fetched), CFX_S_NOOBJECT);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(Fills(got, fetched), (std::vector<int>{0x31, 0x33}));
  for (uint32_t i = 0; i < fetched; ++i) got[i]->Release();
  // With capacity 1 the walk ends at 0x31 and never reaches the missing target, so the plain S_OK
  // is right although the array is longer.
  ASSERT_EQ(object->GetReferenceArray(kTargets, 1, got, &fetched), S_OK);
  got[0]->Release();

  // Sent unresolved: one fetch, kept; the service left out the target it no longer has.
  EXPECT_EQ(object->GetReferenceArray(kLazyTargets, 0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  // S_FALSE here means that fewer objects exist than were asked for, 2 against 5. It is not
  // CFX_S_NOOBJECT, because the list that was kept no longer names 0x32.
  ASSERT_EQ(object->GetReferenceArray(kLazyTargets, 5, got, &fetched), S_FALSE);
  EXPECT_EQ(Fills(got, fetched), (std::vector<int>{0x33, 0x34}));
  for (uint32_t i = 0; i < fetched; ++i) got[i]->Release();
  EXPECT_EQ(host.referenceFetches, 1);

  IcfxEnumID* walk = nullptr;
  // The missing target is reported when the enumerator is made. The walk then yields 0x31, 0x33,
  // 0x34 and 0x35 without a gap, which puts 0x35 at index 3.
  ASSERT_EQ(object->GetReferenceArrayAsEnum(nullptr, kTargets, &walk), CFX_S_NOOBJECT);
  cfxID ids[8] = {};
  EXPECT_EQ(walk->Next(8, ids, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 4u);
  EXPECT_EQ(FillOf(ids[3]), 0x35);
  walk->Release();
  EXPECT_EQ(object->GetReferenceArray(kI32, 0, nullptr, &fetched), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(object->GetReferenceArray(kMissing, 0, nullptr, &fetched), CFX_E_NOATTRIBUTE);
}

// Follows the fetch counter through each outcome: a resolved reference costs nothing, a fetched
// target or an answer of none is kept, and a failed fetch is not kept.
TEST_F(ObjectProxy, LazyReferencesAreFetchedOnceAndSurviveARevert) {
  IcfxObject* target = nullptr;
  ASSERT_EQ(object->GetReference(kRef, &target), S_OK);
  EXPECT_EQ(Fills(&target, 1), std::vector<int>{0x31});
  target->Release();
  EXPECT_EQ(host.referenceFetches, 0);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(object->GetReference(kLazyRef, &target), S_OK);
    EXPECT_EQ(Fills(&target, 1), std::vector<int>{0x40});
    target->Release();
  }
  EXPECT_EQ(host.referenceFetches, 1);
  // The service sends it unresolved again: the fetched one stays.
  ASSERT_EQ(object->Revert(), S_OK);
  // The revert did ask the service again, so the unchanged fetch count below comes from keeping
  // the target and not from skipping the reload.
  EXPECT_EQ(host.reloads, 1);
  ASSERT_EQ(object->GetReference(kLazyRef, &target), S_OK);
  target->Release();
  EXPECT_EQ(host.referenceFetches, 1);

  // No target: kept as none. A lost connection: asked again next time.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(object->GetReference(kEmptyRef, &target), S_FALSE);
    EXPECT_EQ(target, nullptr);
  }
  // Two reads of kEmptyRef add one fetch to the one for kLazyRef, so the absence of a target is
  // remembered too.
  EXPECT_EQ(host.referenceFetches, 2);
  host.referenceFailure = CFX_E_NOSERVER;
  // ID 23 is used nowhere else, so no earlier fetch can answer for it. The reload below brings it
  // in as an unresolved reference.
  host.referenceTargets[23] = 0x40;
  host.objectBuffers[Filled(0x30)] = cfxtest::ObjectHead(0x30, 3, 30, 1).U32(23).Byte(5).Guid(0xff).bytes;
  ASSERT_EQ(object->Revert(), S_OK);
  EXPECT_EQ(object->GetReference(23, &target), CFX_E_NOSERVER);
  host.referenceFailure = S_OK;
  ASSERT_EQ(object->GetReference(23, &target), S_OK);
  target->Release();
  // The count goes from 2 to 3 with the failed fetch and to 4 with the repeated one. Had the
  // failure been kept, the second read would have returned it again.
  EXPECT_EQ(host.referenceFetches, 4);
  EXPECT_EQ(object->GetReference(kClassRef, &target), S_OK) << "the class's reference";
  target->Release();
}

// What a class's reference attributes name is handed out read-only; an
// object without the attribute reads its class's.
TEST_F(ObjectProxy, ClassReferencesGiveReadOnlyObjects) {
  IcfxObject* got[3] = {};
  uint32_t fetched = 99;
  // A class's size query differs from the object's own: it already leaves out the missing 0x32 and
  // says so, giving 2 with CFX_S_NOOBJECT where kTargets gives 5 with S_OK.
  EXPECT_EQ(object->GetReferenceArray(kClassTargets, 0, nullptr, &fetched), CFX_S_NOOBJECT);
  EXPECT_EQ(fetched, 2u);
  ASSERT_EQ(object->GetReferenceArray(kClassTargets, 3, got, &fetched), CFX_S_NOOBJECT);
  ASSERT_EQ(Fills(got, fetched), (std::vector<int>{0x31, 0x33}));
  for (uint32_t i = 0; i < fetched; ++i) {
    // Object 0x31 does hold kI32, so the refusal comes from how the object was handed out and not
    // from a missing attribute.
    EXPECT_EQ(got[i]->SetI32(kI32, 1), CFX_E_READONLY);
    got[i]->Release();
  }
  IcfxObject* target = nullptr;
  ASSERT_EQ(object->GetReference(kClassRef, &target), S_OK);
  EXPECT_EQ(Fills(&target, 1), std::vector<int>{0x31});
  target->Release();
  ASSERT_EQ(object->GetReference(kClassRef, &target), S_OK);
  target->Release();
  EXPECT_EQ(host.referenceFetches, 1) << "the class keeps what it fetched";
  // Reading through the class must not make the object that was asked read-only as well.
  EXPECT_EQ(host.objects.at(Filled(0x30))->IsReadOnly(), false);
}

// The index tells which of the given IDs matched. Class 3 matches itself at 0; in the pair 9 and
// 1, class 9 is unrelated and the base class 1 matches at 1. With no match the result is S_FALSE
// and the 42 set beforehand is overwritten with -1.
TEST_F(ObjectProxy, IsTypeFollowsTheClassAncestry) {
  struct Case {
    std::vector<cfxID> ids;
    HRESULT result;
    int32_t index;
  };
  const Case cases[] = {
      {{Filled(3)}, S_OK, 0},
      {{Filled(9), Filled(1)}, S_OK, 1},
      {{Filled(9), Filled(0x77)}, S_FALSE, -1},
  };
  for (const Case& c : cases) {
    int32_t index = 42;
    std::vector<cfxID> ids = c.ids;
    EXPECT_EQ(object->IsType(uint32_t(ids.size()), ids.data(), &index), c.result);
    EXPECT_EQ(index, c.index);
  }
  IcfxClass* klass = nullptr;
  ASSERT_EQ(object->GetClass(&klass), S_OK);
  wchar_t* name = nullptr;
  ASSERT_EQ(klass->GetName(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"Leaf");
  cfxFree(name);
  klass->Release();
}

// A setter works only on an attribute the object itself holds: one found only in the class is
// read-only, and one found nowhere is CFX_E_NOATTRIBUTE. Each accepted call adds one record with
// the value before and after, which the counts of 5 and 10 check.
TEST_F(ObjectProxy, SettersChangeHeldAttributesAndRecordEachChange) {
  uint32_t items[] = {7, 8};
  wchar_t* strings[] = {const_cast<wchar_t*>(L"x")};
  struct Case {
    const char* what;
    HRESULT got, expected;
  };
  // The setters run in order while this array is built, so all of them are done before the first
  // result is checked, and the records follow the same order.
  const Case cases[] = {
      {"SetU32 on an i32", object->SetU32(kI32, 0xFFFFFFF0), S_OK},
      {"SetI32 on a u32", object->SetI32(kU32, 4), S_OK},
      {"SetString", object->SetString(kString, L"renamed"), S_OK},
      {"SetU32Array on an i32 array", object->SetU32Array(kI32Array, 2, items), S_OK},
      {"SetStringArray", object->SetStringArray(kStrings, 1, strings), S_OK},
      {"class-only", object->SetI32(kClassI32, 1), CFX_E_READONLY},
      {"missing", object->SetI32(kMissing, 1), CFX_E_NOATTRIBUTE},
      {"another type", object->SetF64(kI32, 1), CFX_E_TYPEMISMATCH},
      {"null array", object->SetU32Array(kI32Array, 2, nullptr), E_POINTER},
      {"blob", object->SetBlob(kBlob, nullptr), E_POINTER},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  // Only the five accepted calls are recorded; the five refused ones leave nothing behind.
  ASSERT_EQ(host.changes.records.size(), 5u);
  EXPECT_EQ(host.changes.records[0].id, kI32);
  EXPECT_EQ(host.changes.records[0].before.payload.i32, -5);
  EXPECT_EQ(host.changes.records[0].after.payload.u32, 0xFFFFFFF0);
  // SetU32 stored 0xFFFFFFF0 in an attribute that reads back as signed: 2^32 - 16 is -16.
  EXPECT_EQ(I32(kI32), -16);
  EXPECT_EQ(I32(kU32), 4);
  int32_t numbers[4] = {};
  uint32_t count = 0;
  ASSERT_EQ(object->GetI32Array(kI32Array, 4, numbers, &count), S_OK);
  // The setter replaces the whole array, so it shrinks from three numbers to two.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(numbers[1], 8);

  // References: set, added and removed by target.
  IcfxObject* target = nullptr;
  ASSERT_EQ(object->GetReference(kRef, &target), S_OK);
  EXPECT_EQ(object->SetReference(kLazyRef, target), S_OK);
  // kLazyRef was still unresolved, so setting it first fetches the old target for the record's
  // value before the change. That is the one fetch counted here.
  EXPECT_EQ(host.referenceFetches, 1) << "the old target is recorded resolved";
  EXPECT_EQ(object->AddToReferenceArray(kLazyTargets, target), S_OK);
  EXPECT_EQ(object->RemoveFromReferenceArray(kTargets, target), S_OK);
  uint32_t fetched = 0;
  EXPECT_EQ(object->GetReferenceArray(kLazyTargets, 0, nullptr, &fetched), S_OK);
  // The unresolved list is fetched before the addition: 0x33 and 0x34 from the service, plus the
  // added 0x31.
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(object->GetReferenceArray(kTargets, 0, nullptr, &fetched), S_OK);
  // Removing 0x31 from five entries leaves four, as the missing 0x32 stays in the stored list.
  EXPECT_EQ(fetched, 4u);
  EXPECT_EQ(object->SetReferenceArray(kTargets, 1, &target), S_OK);
  EXPECT_EQ(object->GetReferenceArray(kTargets, 0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, 1u);
  target->Release();
  EXPECT_EQ(object->SetReference(kLazyRef, nullptr), S_OK);
  EXPECT_EQ(object->GetReference(kLazyRef, &target), S_FALSE);
  // Five records from the first part, then one each for the two SetReference calls, the addition,
  // the removal and the SetReferenceArray.
  EXPECT_EQ(host.changes.records.size(), 10u);

  // Objects a class hands out refuse every change.
  IcfxClass* klass = nullptr;
  ASSERT_EQ(object->GetClass(&klass), S_OK);
  ASSERT_EQ(klass->GetReference(kClassRef, &target), S_OK);
  klass->Release();
  // This target has no kTargets and the item is null, yet the answer is CFX_E_READONLY: the
  // read-only check comes before the others.
  EXPECT_EQ(target->AddToReferenceArray(kTargets, nullptr), CFX_E_READONLY);
  target->Release();
}

// The value is changed before the change is recorded: a record that fails
// must not leave a change nobody will commit.
TEST_F(ObjectProxy, AChangeThatCannotBeRecordedIsUndone) {
  host.changes.failure = E_OUTOFMEMORY;
  wchar_t* strings[] = {const_cast<wchar_t*>(L"x"), const_cast<wchar_t*>(L"y"), const_cast<wchar_t*>(L"z")};
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(object->GetBlob(kBlob, &blob), S_OK);
  unsigned char more[3] = {1, 2, 3};
  EXPECT_EQ(object->SetI32(kI32, 1), E_OUTOFMEMORY);
  // Three strings replace two, so the count of 2 read below shows that the old array was put back
  // and not just cut or cleared.
  EXPECT_EQ(object->SetStringArray(kStrings, 3, strings), E_OUTOFMEMORY);
  EXPECT_EQ(blob->AppendBytes(3, more), E_OUTOFMEMORY);
  EXPECT_EQ(blob->SetBytes(3, more), E_OUTOFMEMORY);
  EXPECT_EQ(object->AddToReferenceArray(kTargets, object), E_OUTOFMEMORY);
  EXPECT_EQ(I32(kI32), -5);
  uint32_t count = 0;
  EXPECT_EQ(object->GetStringArray(kStrings, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(blob->GetBytes(0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(object->GetReferenceArray(kTargets, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 5u);

  host.changes.failure = S_OK;
  EXPECT_EQ(blob->AppendBytes(3, more), S_OK);
  unsigned char bytes[16] = {};
  EXPECT_EQ(blob->GetBytes(16, bytes, &count), S_OK);
  EXPECT_EQ(count, 13u);
  EXPECT_EQ(bytes[12], 3);
  // Only the append that succeeded is recorded. Its value before has 10 bytes, so the failed
  // attempts did not leak into it either.
  ASSERT_EQ(host.changes.records.size(), 1u);
  EXPECT_EQ(host.changes.records[0].before.payload.blob.count, 10u);
  EXPECT_EQ(blob->SetBytes(0, more), E_INVALIDARG);
  EXPECT_EQ(blob->SetBytes(1, nullptr), E_POINTER);
  // SetBytesOrClear clears only for a zero count together with a null pointer; a zero count with a
  // buffer is still refused. SetBytes has no way to clear.
  EXPECT_EQ(static_cast<IcfxClientBlob*>(blob)->SetBytesOrClear(0, more), E_INVALIDARG);
  EXPECT_EQ(static_cast<IcfxClientBlob*>(blob)->SetBytesOrClear(0, nullptr), S_OK);
  EXPECT_EQ(blob->GetBytes(0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  blob->Release();
}

// Each allocation point of the proxies failing: out of memory, nothing changed.
TEST_F(ObjectProxy, AllocationsThatFailChangeNothing) {
  IcfxBlob* blob = nullptr;
  // Taken before any failure is armed, so that the AppendBytes case meets only the allocation
  // points of the append itself.
  ASSERT_EQ(object->GetBlob(kBlob, &blob), S_OK);
  unsigned char more[3] = {1, 2, 3};
  IcfxEnumAttributeID* attributes = nullptr;
  IcfxEnumID* targets = nullptr;
  IcfxBlob* another = nullptr;
  IcfxObject* items[1] = {object};
  struct Case {
    const char* what;
    const char* source;
    std::function<HRESULT()> call;
  };
  // The calls are wrapped in functions because they must run after the failure is armed. Called
  // directly in the list, they would run before the loop sets it.
  const Case cases[] = {
      {"AppendBytes", "CcfxClientBlob.cpp", [&] { return blob->AppendBytes(3, more); }},
      {"GetBlob", "CcfxClientBlob.cpp", [&] { return object->GetBlob(kBlob, &another); }},
      {"EnumAttributes", "CcfxClientObject.cpp", [&] { return object->EnumAttributes(&attributes); }},
      {"GetReferenceArrayAsEnum", "CcfxClientObjectReferences.cpp",
       [&] { return object->GetReferenceArrayAsEnum(nullptr, kTargets, &targets); }},
      {"SetReferenceArray", "CcfxClientObjectReferences.cpp",
       [&] { return object->SetReferenceArray(kTargets, 1, items); }},
  };
  for (const Case& c : cases) {
    g_failingPointsOf = c.source;
    EXPECT_EQ(c.call(), E_OUTOFMEMORY) << c.what;
    // Disarmed at once, so that the next case and the checks below allocate normally.
    g_failingPointsOf = nullptr;
  }
  EXPECT_EQ(another, nullptr);
  EXPECT_EQ(attributes, nullptr);
  EXPECT_EQ(targets, nullptr);
  uint32_t count = 0;
  EXPECT_EQ(blob->GetBytes(0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(object->GetReferenceArray(kTargets, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(host.changes.records.empty());
  blob->Release();
}

// A blob looks its value up on each call: a refresh of its owner, which
// replaces every value, must not leave it reading freed memory.
TEST_F(ObjectProxy, ABlobReadsItsOwnersValueAfterARefresh) {
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(object->GetBlob(kBlob, &blob), S_OK);
  // From here the fixture's pointer is no longer a reference of its own; it is set to null below
  // so that TearDown does not release it again.
  object->Release();  // the blob holds it
  auto& proxy = *host.objects.at(Filled(0x30));
  ClassBytes changed = cfxtest::ObjectHead(0x30, 3, 30, 1).U32(kBlob).Byte(7).U32(2).Byte(0xee).Byte(0xef);
  host.objectBuffers[Filled(0x30)] = changed.bytes;
  // Marking the proxy stale makes the next read load the two-byte version, which replaces the ten
  // bytes the blob was made for.
  proxy.SetStateBits(kcfxProxyStale);
  unsigned char bytes[4] = {};
  uint32_t count = 0;
  EXPECT_EQ(blob->GetBytes(4, bytes, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes[1], 0xef);
  // A reload without the blob: nothing to read.
  host.objectBuffers[Filled(0x30)] = cfxtest::ObjectHead(0x30, 3, 30, 0).bytes;
  proxy.SetStateBits(kcfxProxyStale);
  EXPECT_EQ(blob->GetBytes(4, bytes, &count), CFX_E_NOATTRIBUTE);
  blob->Release();
  object = nullptr;

  // A class's blob: read-only, and it holds its class.
  CcfxClientClass* klass = nullptr;
  ASSERT_EQ(host.GetClassProxy(Filled(3), &klass), S_OK);
  ASSERT_EQ(static_cast<IcfxClass*>(klass)->GetBlob(kClassBlob, &blob), S_OK);
  const uint32_t held = klass->ReferenceCount();
  static_cast<IcfxClass*>(klass)->Release();
  // Releasing the class drops the count by exactly one, and the reads that follow still work
  // because the blob keeps its own reference.
  EXPECT_EQ(klass->ReferenceCount(), held - 1);
  EXPECT_EQ(blob->GetBytes(4, bytes, &count), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bytes[2], 9);
  EXPECT_EQ(blob->SetBytes(1, bytes), E_FAIL);
  EXPECT_EQ(blob->AppendBytes(1, bytes), E_FAIL);
  blob->Release();
  EXPECT_EQ(static_cast<IcfxClass*>(klass)->GetBlob(kClassI32, &blob), CFX_E_TYPEMISMATCH);
  // A class answers a missing blob and an attribute of another type alike, with a type mismatch.
  EXPECT_EQ(static_cast<IcfxClass*>(klass)->GetBlob(kMissing, &blob), CFX_E_TYPEMISMATCH);
}

// Null and zero arguments are passed on purpose: the connection is checked before the arguments,
// so even calls that would otherwise give E_POINTER or E_INVALIDARG answer CFX_E_DISCONNECTED. The
// calls mark the proxy stale but do not reload it; the first read after reconnecting does.
TEST_F(ObjectProxy, WhileDisconnectedEveryOperationSaysSoAndTheNextReadReloads) {
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(object->GetBlob(kBlob, &blob), S_OK);
  host.connected = false;
  IcfxFastObject2* fast = nullptr;
  // QueryInterface asks nothing of the service and still works while disconnected.
  object->QueryInterface(IID_IcfxFastObject2, reinterpret_cast<void**>(&fast));
  ASSERT_NE(fast, nullptr);
  IcfxObject3* third = nullptr;
  object->QueryInterface(IID_IcfxObject3, reinterpret_cast<void**>(&third));
  ASSERT_NE(third, nullptr);
  struct Case {
    const char* what;
    HRESULT got;
  };
  const Case cases[] = {
      {"GetID", object->GetID(nullptr)},
      {"GetClass", object->GetClass(nullptr)},
      {"IsType", object->IsType(0, nullptr, nullptr)},
      {"Check", object->Check(nullptr)},
      {"Commit", object->Commit(nullptr)},
      {"Revert", object->Revert()},
      {"EnumAttributes", object->EnumAttributes(nullptr)},
      {"SetI32", object->SetI32(kI32, 1)},
      {"SetString", object->SetString(kString, nullptr)},
      {"SetBlob", object->SetBlob(kBlob, nullptr)},
      {"SetReference", object->SetReference(kRef, nullptr)},
      {"SetStringArray", object->SetStringArray(kStrings, 1, nullptr)},
      {"SetReferenceArray", object->SetReferenceArray(kTargets, 1, nullptr)},
      {"GetI32", object->GetI32(kI32, nullptr)},
      {"GetString", object->GetString(kString, nullptr)},
      {"GetBlob", object->GetBlob(kBlob, nullptr)},
      {"GetReference", object->GetReference(kRef, nullptr)},
      {"GetGuidArray", object->GetGuidArray(kI32Array, 1, nullptr, nullptr)},
      {"GetReferenceArray", object->GetReferenceArray(kTargets, 1, nullptr, nullptr)},
      {"AddToReferenceArray", object->AddToReferenceArray(kTargets, nullptr)},
      {"RemoveFromReferenceArray", object->RemoveFromReferenceArray(kTargets, nullptr)},
      {"GetReferenceArrayAsEnum", object->GetReferenceArrayAsEnum(nullptr, kTargets, nullptr)},
      {"Clone", object->Clone(0, nullptr)},
      {"GetAccess", object->GetAccess(nullptr)},
      {"SetAccess", object->SetAccess(0)},
      {"GetStorage", object->GetStorage(nullptr)},
      {"Clone2", object->Clone2(0, nullptr)},
      {"fast GetReference", fast->GetReference(kRef, kCfxNilID, nullptr)},
      {"fast GetReferenceArray", fast->GetReferenceArray(kTargets, 1, kCfxNilID, nullptr, nullptr)},
      {"fast GetReferenceArrayAsEnum", fast->GetReferenceArrayAsEnum(nullptr, kTargets, kCfxNilID, nullptr)},
      {"Clone3", third->Clone3(0, 0, nullptr)},
      {"blob GetBytes", blob->GetBytes(1, nullptr, nullptr)},
      {"blob SetBytes", blob->SetBytes(0, nullptr)},
      {"blob AppendBytes", blob->AppendBytes(0, nullptr)},
      {"blob SetBytesOrClear", static_cast<IcfxClientBlob*>(blob)->SetBytesOrClear(1, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, CFX_E_DISCONNECTED) << c.what;
  EXPECT_NE(host.objects.at(Filled(0x30))->StateBits() & kcfxProxyStale, 0u);
  EXPECT_EQ(host.reloads, 0);
  host.connected = true;
  host.objectBuffers[Filled(0x30)] = MainObject(123).bytes;
  EXPECT_EQ(I32(kI32), 123);
  EXPECT_EQ(I32(kI32), 123);
  // The first read reloads and picks up 123, the second uses what was loaded, so two reads make
  // one reload.
  EXPECT_EQ(host.reloads, 1);
  fast->Release();
  third->Release();
  blob->Release();
}

TEST_F(ObjectProxy, AFailedReloadLeavesTheObjectGone) {
  // With its buffer gone, the reload forced by the stale bit finds no object.
  host.objectBuffers.erase(Filled(0x30));
  host.objects.at(Filled(0x30))->SetStateBits(kcfxProxyStale);
  int32_t value = 0;
  EXPECT_EQ(object->GetI32(kI32, &value), CFX_E_NOOBJECT);
  // Later reads too: its class's defaults are not the object's values.
  EXPECT_EQ(object->GetI32(kI32, &value), CFX_E_NOOBJECT);
  // Class 3 has -7 for this attribute, but the class fallback must not answer for an object that
  // is gone.
  EXPECT_EQ(object->GetI32(kClassI32, &value), CFX_E_NOOBJECT);
  EXPECT_EQ(object->SetI32(kI32, 1), CFX_E_NOOBJECT);
  EXPECT_EQ(object->Revert(), CFX_E_NOOBJECT);
  cfxID id{};
  // The ID stays readable, so a holder can still tell which object was lost.
  EXPECT_EQ(object->GetID(&id), S_OK);
  EXPECT_EQ(FillOf(id), 0x30);
  IcfxObject* clone = nullptr;
  EXPECT_EQ(object->Clone(0, &clone), CFX_E_NOOBJECT);
}

TEST_F(ObjectProxy, AttributeEnumeratorKeepsItsObjectAndItsIDs) {
  IcfxEnumAttributeID* walk = nullptr;
  ASSERT_EQ(object->EnumAttributes(&walk), S_OK);
  object->Release();
  object = nullptr;
  host.objectBuffers[Filled(0x30)] = cfxtest::ObjectHead(0x30, 3, 30, 0).bytes;
  host.objects.at(Filled(0x30))->SetStateBits(kcfxProxyStale);
  cfxAttributeID ids[16] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(walk->Next(16, ids, &fetched), S_FALSE);
  // The IDs are those of the moment EnumAttributes ran: 13 of them, though the buffer now holds
  // none. The enumerator also keeps the proxy alive after the fixture's reference is gone.
  EXPECT_EQ(fetched, 13u);
  EXPECT_EQ(ids[0], kI32);
  EXPECT_EQ(ids[12], kEmptyRef);
  walk->Release();
}

// The configuration's cache holds each proxy once: that alone must not keep
// the configuration alive; any other holder does.
TEST_F(ObjectProxy, OnlyASecondHolderPinsTheConfiguration) {
  const uint32_t base = host.count.load();
  object->Release();
  object = nullptr;
  EXPECT_EQ(host.count.load(), base - 1);
  CcfxClientObject* proxy = host.objects.at(Filled(0x30));
  // The one reference left is the cache's, and the bit below marks that the proxy no longer holds
  // the configuration.
  EXPECT_EQ(proxy->ReferenceCount(), 1u);
  EXPECT_NE(proxy->StateBits() & kcfxProxyUnpinned, 0u);
  object = host.Get(0x30);
  // Handing the proxy out again takes the configuration's reference back and clears the bit, so
  // the count returns to its starting value.
  EXPECT_EQ(host.count.load(), base);
  EXPECT_EQ(proxy->StateBits() & kcfxProxyUnpinned, 0u);
  IcfxObject3* third = nullptr;
  object->QueryInterface(IID_IcfxObject3, reinterpret_cast<void**>(&third));
  EXPECT_EQ(host.count.load(), base) << "one reference on the configuration, however many holders";
  third->Release();
  EXPECT_EQ(host.count.load(), base);
}

// Counting on many threads while readers refresh: every change of a count
// holds the configuration's lock, which the cache's trim reads counts under;
// the ID, which the cache and enumerators read without it, a refresh leaves be.
TEST_F(ObjectProxy, CountsAndReadsOnManyThreads) {
  const cfxID id = Filled(0x30);
  CcfxClientObject* proxy = host.objects.at(id);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        IcfxObject* held = nullptr;
        object->QueryInterface(IID_IcfxObject, reinterpret_cast<void**>(&held));
        int32_t value = 0;
        EXPECT_EQ(held->GetI32(kI32, &value), S_OK);
        // One thread marks the proxy stale every tenth round, 30 times in all, so that refreshes
        // run in the middle of the other threads' reads and counting.
        if (t == 0 && i % 10 == 0) proxy->SetStateBits(kcfxProxyStale);
        held->Release();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const cfxID seen = proxy->CachedID();
      EXPECT_EQ(std::memcmp(&seen, &id, sizeof id), 0);
      zk::qal::osdep::RecursiveMutexLock held(host.lock);
      // The cache and the fixture each hold a reference throughout, so no moment under the lock
      // may show fewer than 2.
      EXPECT_GE(proxy->ReferenceCount(), 2u);
    }
  });
  for (std::thread& thread : threads) thread.join();
  // Each thread released what it took, so exactly those two references remain; any other number
  // means a count was lost or leaked.
  EXPECT_EQ(proxy->ReferenceCount(), 2u);
}

}  // namespace
