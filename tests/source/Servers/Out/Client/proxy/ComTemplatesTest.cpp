/*
 * Exercises CZKComObject, which turns a class with an interface map into a countable, creatable
 * object. Small classes with different maps check that QueryInterface returns the right sub-object
 * and adds one reference to the object's single count. A class that reports from its destructor
 * then checks creation at count 0, destruction at the last release, and misuse, which is traced
 * and destroys nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "source/Servers/Out/Client/proxy/ClientEnumerators.h"
#include "source/Servers/Out/Client/proxy/ZKComObject.h"
#include "support/GuidCompare.h"
#include "support/Tracer.h"
#include "tests/source/Servers/Out/Client/FailureTrace.h"

namespace {

constexpr IID kIidA = {0xA0000001, 0, 0, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr IID kIidA2 = {0xA0000002, 0, 0, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr IID kIidB = {0xB0000001, 0, 0, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr IID kIidPrivate = {0xC0000001, 0, 0, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr IID kIidAbsent = {0xD0000001, 0, 0, {5, 5, 5, 5, 5, 5, 5, 5}};

// Each sub-object says which it is, so a wrong offset calls the wrong table.
class IA : public IUnknown {
 public:
  virtual char WhichA() = 0;
};
// Adds no method, so its identifier and IA's both lead to the same sub-object.
class IA2 : public IA {};
class IB : public IUnknown {
 public:
  virtual char WhichB() = 0;
};

// Every interface on the primary sub-object, like a query proxy.
class AllPrimary : public IA2, public CZKComObjectRootEx<CZKComMultiThreadModelNoCS> {
 public:
  // The static map is built on the first call, from the object passed then, and serves all later
  // objects of the class. The search ends at kZKMapEndEntry.
  static const ZKInterfaceMapEntry* InterfaceMap(AllPrimary* o) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IA>(o, &kIidA), zkMapEntry<IA2>(o, &kIidA2),
                                              zkMapEntry<IA>(o, &kIidPrivate), kZKMapEndEntry};
    return map;
  }
  char WhichA() override { return 'a'; }
};

// The second sub-object listed first, like an object enumerator: IUnknown
// answers with it.
class SecondFirst : public IA, public IB, public CZKComObjectRootEx<CZKComMultiThreadModelNoCS> {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(SecondFirst* o) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IB>(o, &kIidB), zkMapEntry<IA>(o, &kIidA), kZKMapEndEntry};
    return map;
  }
  char WhichA() override { return 'a'; }
  char WhichB() override { return 'b'; }
};

// Reads back which sub-object an interface pointer is, through its own table.
char Which(void* out, char expected) {
  return expected == 'b' ? static_cast<IB*>(out)->WhichB() : static_cast<IA*>(out)->WhichA();
}

using clienttest::TraceOf;

TEST(ComObject, QueryInterfaceWalksTheMapInOrder) {
  CZKComObject<AllPrimary>* primary = nullptr;
  CZKComObject<SecondFirst>* second = nullptr;
  ASSERT_EQ(CZKComObject<AllPrimary>::CreateInstance(&primary), S_OK);
  ASSERT_EQ(CZKComObject<SecondFirst>::CreateInstance(&second), S_OK);
  // Objects are created with count 0; these references keep both alive through the loop and are
  // given back at the end.
  ASSERT_EQ(primary->AddRef(), 1u);
  ASSERT_EQ(second->AddRef(), 1u);
  // Each cast goes through a named interface, because SecondFirst contains two IUnknown bases and
  // a direct conversion would be ambiguous.
  IUnknown* asPrimary = static_cast<IA*>(primary);
  IUnknown* viaB = static_cast<IB*>(second);
  IUnknown* viaA = static_cast<IA*>(second);
  struct Case {
    IUnknown* through;
    IID iid;
    HRESULT hr;
    void* expected;
    char which;
  };
  // Asking for IUnknown through either sub-object of second must give the same pointer, as COM
  // compares objects by it.
  const Case cases[] = {
      {asPrimary, IID_IUnknown, S_OK, static_cast<IA*>(primary), 'a'},
      {asPrimary, kIidA2, S_OK, static_cast<IA*>(primary), 'a'},
      {asPrimary, kIidPrivate, S_OK, static_cast<IA*>(primary), 'a'},
      {asPrimary, kIidB, E_NOINTERFACE, nullptr, 0},
      {viaA, IID_IUnknown, S_OK, static_cast<IB*>(second), 'b'},
      {viaB, IID_IUnknown, S_OK, static_cast<IB*>(second), 'b'},
      {viaB, kIidA, S_OK, static_cast<IA*>(second), 'a'},
      {viaA, kIidB, S_OK, static_cast<IB*>(second), 'b'},
      {viaA, kIidAbsent, E_NOINTERFACE, nullptr, 0},
  };
  for (const Case& c : cases) {
    // AddRef returns the new count, so one less is the count before the case.
    const uint32_t before = c.through->AddRef() - 1;
    c.through->Release();
    // Starts as a non-null pointer, so the null expected for an unknown identifier must have been
    // written by the call.
    void* out = &out;
    ASSERT_EQ(c.through->QueryInterface(c.iid, &out), c.hr) << c.iid.Data1;
    EXPECT_EQ(out, c.expected) << c.iid.Data1;
    if (c.hr != S_OK) {
      // A failed query must leave the count as it was.
      EXPECT_EQ(c.through->AddRef(), before + 1);
      c.through->Release();
      continue;
    }
    EXPECT_EQ(Which(out, c.which), c.which);
    // The reference went to the one count, whichever sub-object answered.
    EXPECT_EQ(c.through->AddRef(), before + 2);
    c.through->Release();
    // Gives back the reference that QueryInterface added.
    static_cast<IUnknown*>(out)->Release();
  }
  EXPECT_EQ(primary->Release(), 0u);
  EXPECT_EQ(second->Release(), 0u);
}

// Records its count from inside its destructor, where a member takes and drops
// a reference.
class Tracked : public IA, public CZKComObjectRootEx<CZKComMultiThreadModelNoCS> {
 public:
  static const ZKInterfaceMapEntry* InterfaceMap(Tracked* o) {
    static const ZKInterfaceMapEntry map[] = {zkMapEntry<IA>(o, &kIidA), kZKMapEndEntry};
    return map;
  }
  char WhichA() override { return 'a'; }
  // The final release leaves the count at 1 while the destructor runs. The member's pair then goes
  // 1, 2, 1 and never reaches 0, which would otherwise start a second destruction.
  ~Tracked() {
    *countInDestructor = refCount_;
    InternalAddRef();
    *countAfterMember = InternalRelease();
    ++*destroyed;
  }
  void SetCount(int32_t count) { refCount_ = count; }
  // The destructor writes through these three without a check, so they must be set before the last
  // release. They point outside the object because the results are read after it is gone.
  int32_t* countInDestructor = nullptr;
  int32_t* countAfterMember = nullptr;
  int* destroyed = nullptr;
};

// The object starts with count 0 and there is no TearDown, so each test has to bring it to its
// destruction.
struct TrackedFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(CZKComObject<Tracked>::CreateInstance(&object), S_OK);
    object->countInDestructor = &countInDestructor;
    object->countAfterMember = &countAfterMember;
    object->destroyed = &destroyed;
  }
  CZKComObject<Tracked>* object = nullptr;
  int32_t countInDestructor = 0;
  int32_t countAfterMember = 0;
  int destroyed = 0;
};

TEST_F(TrackedFixture, CountsFromCreationToDestruction) {
  IA* a = nullptr;
  // The query supplies the first reference, so the AddRef after it answers 2.
  ASSERT_EQ(object->QueryInterface(kIidA, reinterpret_cast<void**>(&a)), S_OK);
  EXPECT_EQ(a->AddRef(), 2u);
  EXPECT_EQ(a->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(countInDestructor, 1);
  EXPECT_EQ(countAfterMember, 1);
}

// The expected 0xFFFFFFFF is -1 seen as an unsigned number.
TEST_F(TrackedFixture, ContractViolationsAreTracedAndDestroyNothing) {
  // A release at count 0 (before the first reference) and an add-reference at -1.
  std::string trace = TraceOf([&] { EXPECT_EQ(object->Release(), 0xFFFFFFFFu); });
  EXPECT_NE(trace.find("release of an object whose count is below 1"), std::string::npos) << trace;
  EXPECT_EQ(destroyed, 0);
  object->SetCount(-1);
  trace = TraceOf([&] { EXPECT_EQ(object->AddRef(), 0xFFFFFFFFu); });
  EXPECT_NE(trace.find("add-reference of a broken object"), std::string::npos) << trace;
  // A release does not repair the object either; at -1 it is refused like the add-reference.
  EXPECT_EQ(object->Release(), 0xFFFFFFFFu);
  EXPECT_EQ(destroyed, 0);

  trace = TraceOf([&] { EXPECT_EQ(CZKComObject<Tracked>::CreateInstance(nullptr), E_POINTER); });
  EXPECT_NE(trace.find("null result place"), std::string::npos) << trace;

  // Mended, the broken object goes the ordinary way.
  object->SetCount(1);
  // The count of 1 set above makes this the last release, so the object is also freed before the
  // test ends.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
