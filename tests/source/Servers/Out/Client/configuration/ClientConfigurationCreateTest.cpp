// Creating and cloning objects in a client configuration over the program's
// real cfxd. Two classes and their template objects are served by a table of
// proxy calls in place of the service's answers (everything else passes on):
//
//   Root class R: 0x10 i32 7, 0x20 reference to nothing, 0x30 reference to
//   T0, 0x40 reference array [T1, T2, T3], 0x50 class-level u32 9, 0x60
//   empty reference array, 0xE0C10001 object GUID (nil).
//   Part class P: 0x10 i32 0, 0x20 nil reference, 0x40 empty array,
//   0xE0C10001 (nil). Templates T0..T4 of class P: Tn.0x10 = n; T1.0x40 =
//   [T4]; T4.0x40 = [T1] (a cycle); T2.0x20 = T0.
//
// So a root made with children has three children along (0x40, 0..2), and
// the first of them a child of its own along (0x40, 0), (0x40, 0), whose
// array references T1 itself: a template met again below itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <vector>

#include "source/Common/CcfxChange.h"
#include "source/Common/CcfxChangeList.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/configuration/CcfxClientNewObject.h"
#include "source/Servers/Out/Client/configuration/CcfxClientObject.h"
#include "source/Servers/Out/Client/configuration/IcfxCachedProxy.h"
#include "source/Servers/Out/Client/configuration/cfxClientCache.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "source/Servers/Out/Client/proxy/cfxRpcProxyCalls.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace {

// While t_failAt is set, the t_failAt-th test point this thread reaches acts.
thread_local int t_failAt = 0;
// Counts the hook calls made while t_failAt is set. It isn't cleared by the hook, so a test must
// set it to 0 before each armed run. Afterwards it tells how many points that run came past.
thread_local int t_reached = 0;

}  // namespace

// Calls are counted only while the hook is armed and the name is not null. With t_failAt = 3 the
// first two calls return 0, the third acts, and the fourth counts to 4 and returns 0 again, so one
// armed run has at most one failure. Both variables are thread_local, so points reached on other
// threads neither act nor disturb the count.
extern "C" int32_t cfxTestHook(const char* name) {
  if (t_failAt == 0 || name == nullptr || ++t_reached != t_failAt) return 0;
  // The ten characters compared are the whole prefix, so a longer name beginning with it matches
  // too. Such a point gets the value 1 back; at any other the exception goes through the caller as
  // from a failed allocation.
  if (std::strncmp(name, "TestHookNT", 10) == 0) return 1;
  throw std::bad_alloc();
}

namespace outtest {
namespace {

using cfxtest::ClassBytes;

// Only the first field varies, so two IDs made here differ exactly when their tags do.
cfxID Id(uint32_t tag) { return cfxID{tag, 0x75, 0x4000, {0x80, 0x75, 1, 2, 3, 4, 5, 6}}; }
bool Same(const cfxID& a, const cfxID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const cfxID kRootClass = Id(0x7e570001);
const cfxID kPartClass = Id(0x7e570002);
cfxID Template(uint32_t n) { return Id(0x7e571000 + n); }

enum : cfxAttributeID {
  kNumber = 0x10,
  kNone = 0x20,
  kNamed = 0x30,
  kParts = 0x40,
  kClassLevel = 0x50,
  kEmpty = 0x60,
  kObjectGuid = 0xE0C10001,
};

// Value bytes in the stream form.
void Guid(ClassBytes& b, const cfxID& id) {
  // The ID goes in as it lies in memory, all sizeof id bytes, with no length or type before it.
  // Callers write the attribute and type byte themselves where the stream needs them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  b.bytes.insert(b.bytes.end(), bytes, bytes + sizeof id);
}
void Reference(ClassBytes& b, uint32_t attribute, const cfxID& target) {
  b.U32(attribute).Byte(cfxReferenceType);
  Guid(b, target);
}
void References(ClassBytes& b, uint32_t attribute, const std::vector<cfxID>& targets) {
  // The array is written as attribute, type byte, element count and then the elements. Each
  // element takes its 16-byte ID and 20 zero bytes, so three targets take 108 bytes after the
  // count. An empty list writes a count of 0 and nothing more.
  b.U32(attribute).Byte(cfxReferenceArrayType).U32(static_cast<uint32_t>(targets.size()));
  for (const cfxID& target : targets) {
    Guid(b, target);
    b.bytes.insert(b.bytes.end(), 20, 0);
  }
}
void ObjectGuid(ClassBytes& b) {
  b.U32(kObjectGuid).Byte(cfxGuidType);
  Guid(b, kCfxNilID);
}

// Writes just the fixed front part of a class buffer. The caller has to append the meta-attributes
// and then the class's values, in that order and each group behind its own count.
ClassBytes ClassHead(const cfxID& id, const std::u16string& name) {
  ClassBytes b;
  b.U32(1);
  Guid(b, id);
  b.Text(name);
  Guid(b, kCfxNilID);
  b.I32(0);
  return b;
}

// The meta-attribute flags the root class is served with for kNumber (1:
// class-level), so that a test can change the class behind a cached proxy.
std::atomic<uint32_t> g_numberFlags{0};

std::vector<uint8_t> RootClassBuffer() {
  ClassBytes b = ClassHead(kRootClass, u"Root");
  // The count is written by hand and must equal the number of Meta calls chained below. A new
  // attribute needs a Meta entry here, a value further down, and both sevens raised.
  b.U32(7)
      .Meta(kNumber, u"Number", cfxI32Type, g_numberFlags.load())
      .Meta(kNone, u"None", cfxReferenceType, 0)
      .Meta(kNamed, u"Named", cfxReferenceType, 0)
      .Meta(kParts, u"Parts", cfxReferenceArrayType, 0)
      .Meta(kClassLevel, u"Class level", cfxU32Type, 1)
      .Meta(kEmpty, u"Empty", cfxReferenceArrayType, 0)
      .Meta(kObjectGuid, u"Identifier", cfxGuidType, 0);
  // The second count covers the values. Number's value is written whatever g_numberFlags says; the
  // flag changes only its meta-attribute.
  b.U32(7).I32Entry(kNumber, 7);
  Reference(b, kNone, kCfxNilID);
  Reference(b, kNamed, Template(0));
  References(b, kParts, {Template(1), Template(2), Template(3)});
  b.U32(kClassLevel).Byte(cfxU32Type).U32(9);
  References(b, kEmpty, {});
  ObjectGuid(b);
  return b.bytes;
}

std::vector<uint8_t> PartClassBuffer() {
  ClassBytes b = ClassHead(kPartClass, u"Part");
  b.U32(4)
      .Meta(kNumber, u"Number", cfxI32Type, 0)
      .Meta(kNone, u"None", cfxReferenceType, 0)
      .Meta(kParts, u"Parts", cfxReferenceArrayType, 0)
      .Meta(kObjectGuid, u"Identifier", cfxGuidType, 0);
  // The four values follow the four meta-attributes above. A template carries the same four
  // attributes, so a change to this set has to be made in TemplateBuffer as well.
  b.U32(4).I32Entry(kNumber, 0);
  Reference(b, kNone, kCfxNilID);
  References(b, kParts, {});
  ObjectGuid(b);
  return b.bytes;
}

// An object buffer starts differently from a class buffer: it has the object's ID and its class's
// ID, but no name and no meta-attributes, as those come from the class. The four values then
// follow behind their count.
std::vector<uint8_t> TemplateBuffer(uint32_t n) {
  ClassBytes b;
  b.U32(1);
  Guid(b, Template(n));
  Guid(b, kPartClass);
  b.I32(static_cast<int32_t>(100 + n));
  b.U32(4).I32Entry(kNumber, static_cast<int32_t>(n));
  Reference(b, kNone, n == 2 ? Template(0) : kCfxNilID);
  References(b, kParts, n == 1   ? std::vector<cfxID>{Template(4)}
                        : n == 4 ? std::vector<cfxID>{Template(1)}
                                 : std::vector<cfxID>{});
  ObjectGuid(b);
  return b.bytes;
}

// The bytes are copied because the callers pass a temporary vector that is gone once the call
// returns. The buffer comes from the proxy layer's own allocator and passes to the caller, as
// nothing here frees it. If the allocation fails, *buffer is null and *size keeps its old value.
HRESULT Answer(const std::vector<uint8_t>& bytes, unsigned char** buffer, uint32_t* size) {
  *buffer = static_cast<unsigned char*>(cfxRpcAllocBuffer(static_cast<uint32_t>(bytes.size())));
  if (*buffer == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*buffer, bytes.data(), bytes.size());
  *size = static_cast<uint32_t>(bytes.size());
  return S_OK;
}

// The class buffer is built anew on each call, so the answer shows g_numberFlags as it stands at
// that moment. IDs other than the two test classes go on to the real call with the same arguments.
HRESULT ServedGetClass(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                       uint32_t* size) {
  if (Same(*id, kRootClass)) return Answer(RootClassBuffer(), buffer, size);
  if (Same(*id, kPartClass)) return Answer(PartClassBuffer(), buffer, size);
  return cfxRealProxyCalls().getClass(context, identity, id, buffer, size);
}

HRESULT ServedGetObject(NDR_CCONTEXT context, uint32_t identity, const cfxID* id, unsigned char** buffer,
                        uint32_t* size) {
  // The bound must follow the number of templates. The ID of a template past T4 would be passed on
  // to the real service.
  for (uint32_t n = 0; n <= 4; ++n)
    if (Same(*id, Template(n))) return Answer(TemplateBuffer(n), buffer, size);
  return cfxRealProxyCalls().getObject(context, identity, id, buffer, size);
}

// Starts from a copy of the real table and replaces two entries, so the other calls keep their
// real functions. The table is static because its address is handed to the proxy layer and must
// stay valid after this function returns.
CcfxRpcProxyCalls& ServedCalls() {
  static CcfxRpcProxyCalls calls = [] {
    CcfxRpcProxyCalls c = cfxRealProxyCalls();
    c.getClass = ServedGetClass;
    c.getObject = ServedGetObject;
    return c;
  }();
  return calls;
}

// Only the presence of the variable counts: even an empty value selects the long chain.
uint32_t ChainLength() { return std::getenv("CFX_LONG_TESTS") != nullptr ? 100000u : 20000u; }

// Neither cast is checked at run time, so this may be used only on objects that really are
// CcfxClientObject proxies, as those made by these configurations are. It takes no reference; the
// result lives as long as the caller's own pointer does.
CcfxClientObject* Proxy(IcfxObject* object) {
  return static_cast<CcfxClientObject*>(static_cast<IcfxObject2*>(object));
}

class ClientConfigurationCreate : public testing::Test {
 protected:
  // The table is put in place once for the suite, before the first SetUp opens a configuration, so
  // the test classes and templates are served from the first read on.
  static void SetUpTestSuite() { cfxSetProxyCallsForTest(&ServedCalls()); }
  static void TearDownTestSuite() { cfxSetProxyCallsForTest(nullptr); }

  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    UseService(RunningService::Get());
    cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
    options.flags |= CFX_STARTUP_MODE;
    options.mode = CFX_MODE_PRIVATE;
    HRESULT opened = E_FAIL;
    config_ = Open(&opened, options);
    ASSERT_EQ(opened, S_OK);
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp stopped early, and then config_ can still be null.
    if (config_ == nullptr) return;
    // The pending changes are reached through config_, so they have to be dropped before its
    // reference is released.
    Forget();
    Primary(config_)->Release();
  }

  CcfxChangeList& Pending() { return *static_cast<CcfxChangeList*>(config_->PendingChanges()); }
  bool NothingPending() {
    return Pending().Adds().empty() && Pending().AddChildren().empty() && Pending().Modifies().empty() &&
           Pending().Removes().empty();
  }
  // Drops every pending change and new object, as a revert would leave them.
  void Forget() {
    // Both steps are needed. Clear empties the change lists, while the list of new objects is kept
    // by the configuration and emptied by CompleteNewObjects. Loops that call Forget count both
    // from zero in their next round.
    config_->CompleteNewObjects();
    Pending().Clear();
  }

  // The caller owns the returned reference and must release it. A failure is recorded without
  // ending the test and the result may then be null, which is why tests assert on it before use.
  IcfxObject* Create(const cfxID& objectClass, BOOL withChildren) {
    IcfxObject* object = nullptr;
    EXPECT_EQ(config_->CreateInstance(objectClass, withChildren, &object), S_OK);
    return object;
  }

  // The path of the pending child add of `id`, as (attribute, index) pairs.
  std::vector<std::pair<uint32_t, int32_t>> PathOf(const cfxID& id) {
    std::vector<std::pair<uint32_t, int32_t>> path;
    // An object without a pending child add, such as a root, gives an empty path. A comparison
    // with a non-empty path therefore also proves that the object is pending as a child. Index -1
    // stands for a single reference; for arrays it is the element's position.
    const auto found = Pending().AddChildren().find(id);
    if (found == Pending().AddChildren().end()) return path;
    for (const cfxChildPathEntry& entry : static_cast<CcfxAddChildObjectChange&>(*found->second).Path())
      path.emplace_back(entry.attributeID, entry.index);
    return path;
  }

  CcfxClientConfiguration* config_ = nullptr;
};

// ---- Creating

TEST_F(ClientConfigurationCreate, ARootTakesTheClassValuesObjectsCarry) {
  for (const BOOL withChildren : {0, 1}) {
    SCOPED_TRACE(withChildren);
    IcfxObject* root = Create(kRootClass, withChildren);
    ASSERT_NE(root, nullptr);
    // Values() shows what the object itself holds, without falling back to its class. Find
    // returning null here while GetU32 below yields 9 shows that the getter takes the value from
    // the class.
    const CcfxClientObjectState& values = Proxy(root)->Values();
    EXPECT_EQ(values.Find(kClassLevel), nullptr) << "class-level values stay with the class";
    // Marked stale (as a lost connection does), it is not read from a
    // service that does not have it.
    Proxy(root)->SetStateBits(kcfxProxyStale);
    uint32_t classLevel = 0;
    EXPECT_EQ(root->GetU32(kClassLevel, &classLevel), S_OK);
    EXPECT_EQ(classLevel, 9u);
    int32_t number = 0;
    EXPECT_EQ(root->GetI32(kNumber, &number), S_OK);
    EXPECT_EQ(number, 7);
    EXPECT_EQ(Proxy(root)->StateBits() & kcfxProxyGone, 0u);

    // A named default is copied with children (a child along the reference,
    // never the template itself); without, every reference is nil.
    IcfxObject* named = nullptr;
    if (withChildren) {
      ASSERT_EQ(root->GetReference(kNamed, &named), S_OK);
      cfxID id{};
      named->GetID(&id);
      EXPECT_FALSE(Same(id, Template(0)));
      EXPECT_EQ(PathOf(id), (std::vector<std::pair<uint32_t, int32_t>>{{kNamed, -1}}));
      int32_t copied = -1;
      EXPECT_EQ(named->GetI32(kNumber, &copied), S_OK);
      EXPECT_EQ(copied, 0) << "copied from its template";
      named->Release();
    } else {
      EXPECT_EQ(root->GetReference(kNamed, &named), S_FALSE);
      EXPECT_EQ(named, nullptr);
    }
    // A default naming nothing reads as nothing, every time.
    for (int read = 0; read < 2; ++read) {
      IcfxObject* none = nullptr;
      EXPECT_EQ(root->GetReference(kNone, &none), S_FALSE);
      EXPECT_EQ(none, nullptr);
    }
    // Starting from 99 makes sure that the call writes the count, since an untouched variable
    // would not pass as 0. A capacity of 0 with a null buffer asks only for the number of elements
    // and gives S_OK even when there are none.
    uint32_t count = 99;
    EXPECT_EQ(root->GetReferenceArray(kEmpty, 0, nullptr, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(root->GetReferenceArray(kParts, 0, nullptr, &count), S_OK);
    EXPECT_EQ(count, withChildren ? 3u : 0u);

    cfxID id{};
    root->GetID(&id);
    ASSERT_EQ(Pending().Adds().count(id), 1u);
    // The flag in the add records whether the root was made with children, so the pending change
    // tells the two kinds apart.
    EXPECT_EQ(static_cast<CcfxAddObjectChange&>(*Pending().Adds().at(id)).Flag(), withChildren != 0);
    // The same proxy again by its ID, from the cache.
    IcfxObject* again = nullptr;
    ASSERT_EQ(Primary(config_)->GetObject(id, &again), S_OK);
    // Comparing pointers rather than IDs shows that no second proxy was made for the object. The
    // lookup hands out a reference of its own, released next.
    EXPECT_EQ(again, root);
    again->Release();
    root->Release();
    Forget();
  }
}

// Which values objects carry is kept with the class proxy; a load of another
// class buffer (its meta-attributes changed) decides it anew for the next object.
TEST_F(ClientConfigurationCreate, WhatObjectsCarryFollowsALoadOfTheirClass) {
  IcfxObject* before = Create(kRootClass, 0);
  ASSERT_NE(before, nullptr);
  EXPECT_NE(Proxy(before)->Values().Find(kNumber), nullptr);
  IcfxClass* cls = nullptr;
  ASSERT_EQ(before->GetClass(&cls), S_OK);
  // The flag is set only while the buffer is built and put back at once, so a class answered
  // through ServedGetClass still gets 0. Load is called on the cached proxy itself, without asking
  // for the class again. The bytes outlive the stream that reads them.
  const auto load = [&](uint32_t numberFlags) {
    g_numberFlags = numberFlags;
    const std::vector<uint8_t> bytes = RootClassBuffer();
    g_numberFlags = 0;
    CcfxInputStream stream(static_cast<uint32_t>(bytes.size()), bytes.data());
    return static_cast<CcfxClientClass*>(cls)->Load(stream);
  };
  // With flag 1 Number becomes class-level, so the next object lacks it but still has None. The
  // load with 0 further down brings Number back for the third object.
  ASSERT_EQ(load(1), S_OK);
  IcfxObject* after = Create(kRootClass, 0);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(Proxy(after)->Values().Find(kNumber), nullptr) << "class-level since the load";
  EXPECT_NE(Proxy(after)->Values().Find(kNone), nullptr);
  ASSERT_EQ(load(0), S_OK);
  cls->Release();
  IcfxObject* again = Create(kRootClass, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(Proxy(again)->Values().Find(kNumber), nullptr);
  for (IcfxObject* made : {before, after, again}) made->Release();
}

TEST_F(ClientConfigurationCreate, ChildrenFollowTheirPathsAndTheCompletionPassRunsUntilNoneIsMade) {
  IcfxObject* root = Create(kRootClass, 1);
  ASSERT_NE(root, nullptr);
  // The second root has the same class defaults but was made without children, so the completion
  // pass adds nothing for it and it counts as one object.
  IcfxObject* bare = Create(kRootClass, 0);
  ASSERT_EQ(config_->InternalCompleteRootCreate(), S_OK);
  EXPECT_EQ(config_->NewObjects().size(), 7u)
      << "a root, its named default's copy, three children, one grandchild, a root without children";
  // The two roots stand in Adds, so of the seven new objects five are child adds: one copy for
  // Named, three for Parts, and one below the first of these.
  ASSERT_EQ(Pending().AddChildren().size(), 5u);

  IcfxObject* children[3] = {};
  uint32_t count = 0;
  ASSERT_EQ(root->GetReferenceArray(kParts, 3, children, &count), S_OK);
  ASSERT_EQ(count, 3u);
  cfxID grandchild{};
  for (uint32_t i = 0; i < 3; ++i) {
    cfxID id{};
    children[i]->GetID(&id);
    EXPECT_EQ(PathOf(id), (std::vector<std::pair<uint32_t, int32_t>>{{kParts, int32_t(i)}}));
    int32_t number = -1;
    EXPECT_EQ(children[i]->GetI32(kNumber, &number), S_OK);
    EXPECT_EQ(number, int32_t(i + 1)) << "copied from its template";
    IcfxObject* target = nullptr;
    // Index 1 is the copy of T2, the one template whose None reference names something.
    if (i == 1) {
      // The template's non-nil reference is copied, not expanded.
      ASSERT_EQ(children[i]->GetReference(kNone, &target), S_OK);
      cfxID targetID{};
      target->GetID(&targetID);
      EXPECT_TRUE(Same(targetID, Template(0)));
      target->Release();
    } else {
      EXPECT_EQ(children[i]->GetReference(kNone, &target), S_FALSE);
    }
    IcfxObject* below = nullptr;
    uint32_t n = 0;
    // With room for one element, an array that has none gives S_FALSE and a count of 0, unlike the
    // question with capacity 0, which gives S_OK. Only index 0, the copy of T1, has an element:
    // the copy of T4.
    EXPECT_EQ(children[i]->GetReferenceArray(kParts, 1, &below, &n), i == 0 ? S_OK : S_FALSE);
    EXPECT_EQ(n, i == 0 ? 1u : 0u);
    if (below != nullptr) {
      below->GetID(&grandchild);
      IcfxObject* again = nullptr;
      EXPECT_EQ(below->GetReferenceArray(kParts, 1, &again, &n), S_OK);
      cfxID againID{};
      if (again != nullptr) {
        again->GetID(&againID);
        again->Release();
      }
      EXPECT_TRUE(Same(againID, Template(1))) << "the cycle ends at the template itself";
      below->Release();
    }
    children[i]->Release();
  }
  // A path starts at the root, not at the direct parent, so the grandchild has two entries:
  // element 0 of the root's Parts, then element 0 of that child's Parts.
  EXPECT_EQ(PathOf(grandchild), (std::vector<std::pair<uint32_t, int32_t>>{{kParts, 0}, {kParts, 0}}));
  // Nothing is made twice: a second pass finds nothing to expand.
  ASSERT_EQ(config_->InternalCompleteRootCreate(), S_OK);
  EXPECT_EQ(config_->NewObjects().size(), 7u);
  // The templates keep their identity and values.
  for (uint32_t n = 0; n <= 4; ++n) EXPECT_EQ(Pending().Adds().count(Template(n)), 0u);
  root->Release();
  bare->Release();
}

TEST_F(ClientConfigurationCreate, AFirstReadMakesTheChildrenAndFillsABufferOfTwo) {
  IcfxObject* root = Create(kRootClass, 1);
  ASSERT_NE(root, nullptr);
  IcfxObject* two[2] = {};
  uint32_t count = 0;
  // With a buffer smaller than the array the call still succeeds, and the count is the number of
  // elements handed out, 2, not the 3 in the array.
  ASSERT_EQ(root->GetReferenceArray(kParts, 2, two, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Pending().AddChildren().size(), 3u) << "all three children are made";
  for (IcfxObject* child : two) child->Release();
  // A read of the wrong kind makes nothing.
  IcfxObject* wrong = nullptr;
  EXPECT_EQ(root->GetReference(kParts, &wrong), CFX_E_TYPEMISMATCH);
  // A change of a temporary array expands it first, then changes it.
  IcfxObject* other = Create(kRootClass, 1);
  // The add works on the expanded array: three children are made and root is appended, which gives
  // 4. The child adds go from 3 to 6, not 7, because root stays a pending root and is only
  // referenced here.
  ASSERT_EQ(other->AddToReferenceArray(kParts, root), S_OK);
  ASSERT_EQ(other->GetReferenceArray(kParts, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(Pending().AddChildren().size(), 6u);
  other->Release();
  root->Release();
}

TEST_F(ClientConfigurationCreate, SeveralAtOnceAndTheFailuresThatLeaveNothingPending) {
  IcfxObject* objects[3] = {};
  // Asking for no objects succeeds and leaves no change behind.
  EXPECT_EQ(config_->CreateInstances(kRootClass, 0, objects), S_OK);
  EXPECT_TRUE(NothingPending());
  ASSERT_EQ(config_->CreateInstances(kRootClass, 3, objects), S_OK);
  EXPECT_EQ(Pending().Adds().size(), 3u);
  for (IcfxObject* object : objects) {
    ASSERT_NE(object, nullptr);
    object->Release();
  }
  Forget();

  // The pointer starts non-null so that the check below can see that a failed call sets it to
  // null.
  IcfxObject* none = reinterpret_cast<IcfxObject*>(1);
  // This ID is not one of the served classes, so the question goes on to the real service, and its
  // answer comes back as the error.
  EXPECT_EQ(config_->CreateInstance(Id(0x7e57dead), 1, &none), CFX_E_NOTFOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(config_->CreateInstance(kRootClass, 1, nullptr), E_POINTER);
  EXPECT_TRUE(NothingPending());
}

TEST_F(ClientConfigurationCreate, AClassOfTheServiceMakesAnObject) {
  // ServedGetClass doesn't answer for this ID, so the class and its defaults come from the running
  // service. The test therefore checks only that there are values, not which.
  constexpr cfxID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
  IcfxObject* device = Create(kDeviceClass, 1);
  ASSERT_NE(device, nullptr);
  EXPECT_GT(Proxy(device)->Values().Count(), 0u);
  EXPECT_EQ(config_->InternalCompleteRootCreate(), S_OK);
  device->Release();
}

// Every allocation point of a creation and its completion failing in turn.
TEST_F(ClientConfigurationCreate, AFailedCreationLeavesNothingPendingAndAFailedPassCanBeRunAgain) {
  // The classes and templates read once, so that no point of a remote call is reached.
  IcfxObject* warm = Create(kRootClass, 1);
  ASSERT_EQ(config_->InternalCompleteRootCreate(), S_OK);
  warm->Release();
  Forget();
  bool ranThrough = false;
  // Each round lets one point later fail. If a whole run reaches 40 points, rounds 1 to 40 fail
  // once each, and round 41 ends with t_reached at 40, below k, which shows that nothing was left
  // to fail. The bound of 2000 only keeps the loop finite.
  for (int k = 1; k < 2000 && !ranThrough; ++k) {
    SCOPED_TRACE(k);
    IcfxObject* root = nullptr;
    t_reached = 0;
    t_failAt = k;
    const HRESULT created = config_->CreateInstance(kRootClass, 1, &root);
    // The pass runs only after a successful creation. Otherwise the creation's error is carried
    // over, and the checks below look at created first.
    const HRESULT completed = SUCCEEDED(created) ? config_->InternalCompleteRootCreate() : created;
    // The hook is disarmed before any check, repeated pass or release, as these may reach test
    // points of their own and must not fail.
    t_failAt = 0;
    ranThrough = t_reached < k;
    if (FAILED(created)) {
      EXPECT_EQ(root, nullptr);
      EXPECT_TRUE(NothingPending());
      EXPECT_TRUE(config_->NewObjects().empty());
      continue;
    }
    if (FAILED(completed)) {
      // Run again without a failure, the pass has to finish what the broken one began, keeping the
      // children already made.
      ASSERT_EQ(config_->InternalCompleteRootCreate(), S_OK);
    }
    // Whatever failed on the way, the tree is whole and nothing is made twice.
    EXPECT_EQ(Pending().Adds().size(), 1u);
    EXPECT_EQ(Pending().AddChildren().size(), 5u);
    EXPECT_EQ(config_->NewObjects().size(), 6u);
    root->Release();
    // The next round expects empty lists after a failed creation, so this round's tree has to go
    // first.
    Forget();
  }
  EXPECT_TRUE(ranThrough);
}

TEST_F(ClientConfigurationCreate, NewObjectsTheFullCacheCannotKeepAreStillFoundByID) {
  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE | CFX_STARTUP_CACHESIZES;
  options.mode = CFX_MODE_PRIVATE;
  options.cacheSizes[0] = 4;
  options.cacheSizes[1] = 20;
  HRESULT opened = E_FAIL;
  // The cache sizes are start options, so this test opens a configuration of its own and leaves
  // config_ unused.
  CcfxClientConfiguration* small = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  std::vector<IcfxObject*> made(12, nullptr);
  for (IcfxObject*& object : made) ASSERT_EQ(small->CreateInstance(kPartClass, 0, &object), S_OK);
  // Links the twelve objects into a chain with eleven references; the last object keeps its nil
  // reference.
  for (size_t i = 0; i + 1 < made.size(); ++i) ASSERT_EQ(made[i]->SetReference(kNone, made[i + 1]), S_OK);
  for (size_t i = 0; i + 1 < made.size(); ++i) {
    IcfxObject* next = nullptr;
    ASSERT_EQ(made[i]->GetReference(kNone, &next), S_OK) << i;
    // The reference is resolved to the very proxy the test still holds, not to a second one for
    // the same ID.
    EXPECT_EQ(next, made[i + 1]);
    next->Release();
  }
  // TearDown takes care of config_ only, so the steps of Forget are repeated here for the second
  // configuration before it is released.
  small->CompleteNewObjects();
  small->PendingChanges()->Clear();
  for (IcfxObject* object : made) object->Release();
  Primary(small)->Release();
}

// ---- Cloning

TEST_F(ClientConfigurationCreate, ADeepCloneOfTwoObjectsReferencingEachOtherCopiesEachOnce) {
  // The pair forms a cycle, and a reaches b twice: through None and as an element of Parts. A copy
  // that didn't remember what it had already copied would either never end or make b twice.
  IcfxObject* a = Create(kPartClass, 0);
  IcfxObject* b = Create(kPartClass, 0);
  ASSERT_EQ(a->SetReference(kNone, b), S_OK);
  ASSERT_EQ(b->SetReference(kNone, a), S_OK);
  ASSERT_EQ(a->AddToReferenceArray(kParts, b), S_OK);
  ASSERT_EQ(a->SetI32(kNumber, 5), S_OK);
  ASSERT_EQ(a->SetGuid(kObjectGuid, Id(0xabc)), S_OK);
  cfxID aID{}, bID{};
  a->GetID(&aID);
  b->GetID(&bID);

  IcfxObject* copy = nullptr;
  ASSERT_EQ(a->Clone(0, &copy), S_OK) << "Clone copies deep whatever it is asked";
  cfxID copyID{};
  copy->GetID(&copyID);
  IcfxObject* copyOfB = nullptr;
  ASSERT_EQ(copy->GetReference(kNone, &copyOfB), S_OK);
  cfxID copyOfBID{};
  copyOfB->GetID(&copyOfBID);
  EXPECT_FALSE(Same(copyOfBID, bID));
  EXPECT_FALSE(Same(copyID, aID));
  IcfxObject* back = nullptr;
  ASSERT_EQ(copyOfB->GetReference(kNone, &back), S_OK);
  EXPECT_EQ(back, copy) << "the copies reference each other";
  back->Release();
  IcfxObject* element = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(copy->GetReferenceArray(kParts, 1, &element, &count), S_OK);
  // Both ways from the copy lead to one proxy, so b was copied once.
  EXPECT_EQ(element, copyOfB);
  element->Release();
  GUID guid{};
  EXPECT_EQ(copy->GetGuid(kObjectGuid, &guid), S_OK);
  EXPECT_TRUE(Same(guid, Id(0xabc)));
  // Four adds: a, b and one copy of each.
  EXPECT_EQ(Pending().Adds().size(), 4u);

  // Values that differ from the class are recorded, silently, the copied
  // references with them; the object's own GUID is not.
  ASSERT_EQ(Pending().Modifies().count(copyID), 1u);
  const auto& modify = static_cast<CcfxModifyObjectChange&>(*Pending().Modifies().at(copyID));
  // The IDs come in ascending order, 0x10, 0x20, 0x40, although a was given None, Parts and Number
  // in that order. The comparison covers the order too.
  EXPECT_EQ(modify.AttributeIDs(), (std::vector<cfxAttributeID>{kNumber, kNone, kParts}));
  EXPECT_TRUE(modify.Silent());

  IcfxObject* shallow = nullptr;
  // A shallow copy keeps none of a's references: None reads as nothing and Parts is empty. It adds
  // just itself, so the adds go from four to five.
  ASSERT_EQ(Proxy(a)->Clone2(0, &shallow), S_OK);
  IcfxObject* target = nullptr;
  EXPECT_EQ(shallow->GetReference(kNone, &target), S_FALSE);
  EXPECT_EQ(shallow->GetReferenceArray(kParts, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Pending().Adds().size(), 5u);
  for (IcfxObject* object : {shallow, copyOfB, copy, a, b}) object->Release();
}

TEST_F(ClientConfigurationCreate, ADeepCloneOfALongReferenceChainTakesNoStack) {
  constexpr cfxID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
  constexpr cfxAttributeID kReference = 0x20C00012;  // a device's single reference
  const uint32_t n = ChainLength();
  // Sources and copies together past the cache's limit: the chain becomes
  // the service's first (a class it has), so that the cache may let go of
  // its sources.
  const bool commitFirst = 2 * n > config_->ClientCacheForTest()->objectLimit();
  const cfxID& chainClass = commitFirst ? kDeviceClass : kPartClass;
  const cfxAttributeID link = commitFirst ? kReference : kNone;
  // Committed in parts: one list of them all would outlast the call's time-out.
  const uint32_t part = commitFirst ? 10000u : n;
  std::set<cfxID, cfxIDLess> sources;
  IcfxObject* first = nullptr;
  IcfxObject* last = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(config_->CreateInstance(chainClass, 0, &object), S_OK);
    cfxID id{};
    object->GetID(&id);
    sources.insert(id);
    // The previous object is linked before its reference is given up. Only the first, needed for
    // the clone, and the newest are held, so the test doesn't itself keep the whole chain alive.
    if (last != nullptr) {
      ASSERT_EQ(last->SetReference(link, object), S_OK);
      if (last != first) last->Release();
    }
    if (first == nullptr) first = object;
    last = object;
    if (commitFirst && (i + 1) % part == 0) {
      ASSERT_EQ(Primary(config_)->Commit(0, nullptr), S_OK) << i;
    }
  }
  if (commitFirst) {
    // Both chain lengths are multiples of 10000, so the loop has already committed every object
    // and this call finds nothing new to send. Any success code is accepted for that reason.
    ASSERT_TRUE(SUCCEEDED(Primary(config_)->Commit(0, nullptr)));
  }
  if (last != first) last->Release();
  IcfxObject* copy = nullptr;
  // The chain is as deep as it is long, so a copy that called itself for each reference would nest
  // 20000 calls or more.
  ASSERT_EQ(Proxy(first)->Clone2(1, &copy), S_OK);
  // Committed sources are no longer pending, which leaves the n copies. Otherwise the n sources
  // are still in the list as well.
  EXPECT_EQ(Pending().Adds().size(), commitFirst ? n : 2u * n);

  // Walked through the pending adds: past the cache's limit, copies need not be cached.
  cfxID at{};
  copy->GetID(&at);
  uint32_t walked = 0;
  // The last object was never given a successor, so its nil reference ends the walk. Each step
  // must find the ID among the adds and not among the sources; a link left pointing at a source
  // would fail there.
  while (!Same(at, kCfxNilID)) {
    const auto found = Pending().Adds().find(at);
    ASSERT_NE(found, Pending().Adds().end());
    ASSERT_EQ(sources.count(at), 0u) << "a copy, never a source";
    ++walked;
    const CcfxValue* next = Proxy(found->second->GetObject())->Values().Find(link);
    ASSERT_NE(next, nullptr);
    // The target's ID is taken straight from the stored value. GetReference would have to produce
    // a proxy for it.
    at = next->payload.reference->id;
  }
  EXPECT_EQ(walked, n);
  copy->Release();
  first->Release();
}

TEST_F(ClientConfigurationCreate, AFailedCloneLeavesNothingOfItPending) {
  // The state before any clone is two adds and two modifies: one modify for b's reference and one
  // for a, which holds both its reference and its number. A failed clone must come back to exactly
  // these counts.
  IcfxObject* a = Create(kPartClass, 0);
  IcfxObject* b = Create(kPartClass, 0);
  ASSERT_EQ(a->SetReference(kNone, b), S_OK);
  ASSERT_EQ(b->SetReference(kNone, a), S_OK);
  ASSERT_EQ(a->SetI32(kNumber, 5), S_OK);
  bool ranThrough = false;
  for (int k = 1; k < 2000 && !ranThrough; ++k) {
    SCOPED_TRACE(k);
    IcfxObject* copy = nullptr;
    t_reached = 0;
    t_failAt = k;
    const HRESULT cloned = Proxy(a)->Clone2(1, &copy);
    t_failAt = 0;
    ranThrough = t_reached < k;
    if (FAILED(cloned)) {
      EXPECT_EQ(copy, nullptr);
      EXPECT_EQ(Pending().Adds().size(), 2u);
      EXPECT_EQ(Pending().Modifies().size(), 2u);
      EXPECT_EQ(config_->NewObjects().size(), 2u);
      continue;
    }
    EXPECT_EQ(Pending().Adds().size(), 4u);
    // New objects are listed in the order they were made, so those after the first two are the
    // clones. They are copied into a separate vector because withdrawing them changes the list.
    const std::vector<CcfxClientNewObject*> made(config_->NewObjects().begin() + 2, config_->NewObjects().end());
    ASSERT_EQ(made.size(), 2u);
    // Forget would drop a and b as well, which the next round still needs, so only the clones are
    // withdrawn.
    for (CcfxClientNewObject* clone : made) config_->WithdrawNewObject(clone);
    copy->Release();
  }
  EXPECT_TRUE(ranThrough);
  a->Release();
  b->Release();
}

// What a commit sends: the values of the new objects and of their copies,
// read back by another configuration from the service.
TEST_F(ClientConfigurationCreate, CommittedObjectsAndCopiesReachTheServiceWithTheirValues) {
  constexpr cfxID kDeviceClass = {0x445bed7a, 0xa46d, 0x419a, {0x83, 0xaf, 0xeb, 0x9a, 0x5f, 0x6e, 0x63, 0xed}};
  constexpr cfxAttributeID kProductNumber = 0x58C00010;  // u32 of a device
  constexpr cfxAttributeID kDependencies = 0xEEC00005;   // reference array of every configured object
  IcfxObject* a = Create(kDeviceClass, 1);
  IcfxObject* b = Create(kDeviceClass, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->SetU32(kProductNumber, 41), S_OK);
  ASSERT_EQ(b->SetU32(kProductNumber, 42), S_OK);
  ASSERT_EQ(a->AddToReferenceArray(kDependencies, b), S_OK);
  ASSERT_EQ(b->AddToReferenceArray(kDependencies, a), S_OK);
  IcfxObject* copy = nullptr;
  ASSERT_EQ(Proxy(a)->Clone2(1, &copy), S_OK);
  // The IDs are noted before the commit and the proxies released after it. The reader below then
  // depends on the IDs alone.
  cfxID ids[3] = {};
  a->GetID(&ids[0]);
  b->GetID(&ids[1]);
  copy->GetID(&ids[2]);
  ASSERT_EQ(Primary(config_)->Commit(0, nullptr), S_OK);
  EXPECT_TRUE(config_->NewObjects().empty());
  for (IcfxObject* object : {a, b, copy}) object->Release();

  cfxStartupOptions options = cfxShortStartupOptions(Url().c_str(), 0);
  options.flags |= CFX_STARTUP_MODE;
  options.mode = CFX_MODE_PRIVATE;
  HRESULT opened = E_FAIL;
  // Values read through a second configuration show what the service has stored, whereas config_
  // could answer from the objects it already holds.
  CcfxClientConfiguration* reader = Open(&opened, options);
  ASSERT_EQ(opened, S_OK);
  const auto product = [&](const cfxID& id) {
    uint32_t value = 0;
    EXPECT_EQ(reader->GetObjectU32Value(id, kProductNumber, &value), S_OK);
    return value;
  };
  // Gives the ID of the first element of the object's dependencies. If the object or the element
  // isn't there, targetID is returned as initialised, which the comparisons below then reject.
  const auto dependency = [&](const cfxID& id) {
    IcfxObject* object = nullptr;
    IcfxObject* target = nullptr;
    uint32_t count = 0;
    cfxID targetID{};
    EXPECT_EQ(Primary(reader)->GetObject(id, &object), S_OK);
    if (object == nullptr) return targetID;
    EXPECT_EQ(object->GetReferenceArray(kDependencies, 1, &target, &count), S_OK);
    if (target != nullptr) {
      target->GetID(&targetID);
      target->Release();
    }
    object->Release();
    return targetID;
  };
  EXPECT_EQ(product(ids[0]), 41u);
  EXPECT_EQ(product(ids[1]), 42u);
  EXPECT_EQ(product(ids[2]), 41u);
  EXPECT_TRUE(Same(dependency(ids[0]), ids[1]));
  // The copy of b was never held by this test, so its ID is known only through the reference in
  // a's copy. It must be a new object with b's number, 42, that points back to a's copy.
  const cfxID copyOfB = dependency(ids[2]);
  EXPECT_FALSE(Same(copyOfB, ids[1]));
  EXPECT_FALSE(Same(copyOfB, kCfxNilID));
  EXPECT_EQ(product(copyOfB), 42u);
  EXPECT_TRUE(Same(dependency(copyOfB), ids[2])) << "the copies reference each other in the service";
  Primary(reader)->Release();
}

}  // namespace
}  // namespace outtest
