// The class proxy against a stand-in configuration that serves hand-written
// class buffers: getters, ancestry, meta-attributes, refusals, reloads and
// disconnection, and its hold on the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/CcfxClientClass.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/configuration/StandInClasses.h"

namespace {

using cfxtest::ClassBytes;
using cfxtest::IsFilled;
using IDs = std::vector<cfxAttributeID>;

// An ID whose bytes all equal fill, matching what ClassBytes writes for the same number, so
// Filled(3) finds the class whose head was given 3.
cfxID Filled(uint8_t fill) {
  cfxID id;
  std::memset(&id, fill, sizeof id);
  return id;
}

// Gives std::map the strict ordering it needs by comparing the raw bytes. Only equality matters to
// the tests; the order itself carries no meaning.
struct IDLess {
  bool operator()(const cfxID& a, const cfxID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

// Serves class buffers by ID and keeps the proxies it made as a cache does;
// it has no objects.
class Host : public IcfxClientObjectHost {
 public:
  // Gives back the references the proxies map holds. This runs in the destructor body, before any
  // member is destroyed, so the lock and the count still exist if a proxy calls back while it goes
  // away.
  ~Host() {
    cfxtest::ReleaseStandInClasses(proxies);
  }
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is only recorded, never acted on: the host is a member of the fixture, so Release
  // must not delete it. Tests read the count to see whether a proxy holds the host.
  uint32_t AddRef() override { return ++count; }
  uint32_t Release() override { return --count; }
  bool IsConnectedForProxy() override { return connected.load(); }
  zk::qal::osdep::RecursiveMutex& ProxyLock() override { return lock; }
  HRESULT ReloadClass(CcfxClientClass* proxy) override {
    // Counted before the load is tried, so a reload that fails counts as well.
    ++reloads;
    return cfxtest::StandInReloadClass(buffers, proxy);
  }
  HRESULT GetClassProxy(const cfxID& id, CcfxClientClass** out) override {
    return cfxtest::StandInClassProxy(this, buffers, proxies, id, out);
  }
  HRESULT InternalGetObject(const cfxID&, CcfxClientObject**) override { return CFX_E_NOOBJECT; }
  HRESULT ReloadObject(CcfxClientObject*) override { return E_NOTIMPL; }
  HRESULT InternalGetReference(int32_t, const cfxID&, const cfxID&, cfxAttributeID, CcfxClientObject**,
                               cfxID*) override {
    return E_NOTIMPL;
  }
  HRESULT InternalGetReferences(int32_t, const cfxID&, const cfxID&, cfxAttributeID, uint32_t*,
                                cfxReference**) override {
    return E_NOTIMPL;
  }
  IcfxChangeList* PendingChanges() override { return nullptr; }
  HRESULT LoadObjectsFromBuffer(uint32_t, IcfxObject**, uint32_t, const unsigned char*, bool, uint64_t) override {
    return E_NOTIMPL;
  }
  int32_t IsExcludedByPendingChanges(CcfxClientQuery*, IcfxObject*) override { return 0; }

  // The proxy of that class, held by the caller.
  IcfxClass* Get(uint8_t fill) {
    // The reference obtained here passes to the caller, who must Release it. It comes on top of
    // the one kept in proxies, so a class just fetched for the first time has a count of two.
    CcfxClientClass* proxy = nullptr;
    EXPECT_EQ(GetClassProxy(Filled(fill), &proxy), S_OK);
    return proxy;
  }

  // Starts at 1 for the fixture's own hold, so 2 means that one proxy holds the host as well.
  // Atomic because the test with many threads changes and reads it.
  std::atomic<uint32_t> count{1};
  std::atomic<bool> connected{true};
  int reloads = 0;  // under lock
  zk::qal::osdep::RecursiveMutex lock;
  std::map<cfxID, std::vector<uint8_t>, IDLess> buffers;
  std::map<cfxID, CcfxClientClass*, IDLess> proxies;
};

// Classes 1 <- 2 <- 3 (3's base is 2, 2's base is 1), and 9 alone. Class 3
// holds one value of each kind read here; class 1 holds meta-attribute 70.
struct Schema : ::testing::Test {
  // Fills only the buffers. A proxy is made when a test first asks for its class, so a test can
  // replace a buffer before that without marking anything stale.
  void SetUp() override {
    host.buffers[Filled(1)] = ClassBytes().Head(1, 1, u"Root", 0, 1).U32(1).Meta(70, u"inherited", 1, 0).U32(0).bytes;
    host.buffers[Filled(2)] = ClassBytes().Head(1, 2, u"Middle", 1, 2).U32(0).U32(0).bytes;
    ClassBytes leaf;
    // The last number is the count of values and must match the entries that follow, whose IDs
    // have to ascend from 1 to 6 or the load is refused.
    leaf.Head(1, 3, u"Leaf", 2, 3).U32(1).Meta(5, u"own", 4, 0).U32(6);
    // Each value is its ID, a byte for its kind and then its data; an array puts its item count
    // before the items. Value 3 ends with an empty string, so that an empty item is covered too.
    leaf.I32Entry(1, -7).U32(2).Byte(4).Text(u"text").U32(3).Byte(11).U32(3).Text(u"a").Text(u"bc").Text(u"");
    // The double of value 5 is sent low word first: 0 and then 0x3ff80000. The exponent bits 0x3ff
    // stand for 2^0 and the top fraction bit adds a half, which gives 1.5.
    leaf.U32(4).Byte(8).U32(3).I32(10).I32(20).I32(30).U32(5).Byte(3).U32(0).U32(0x3ff80000);
    leaf.U32(6).Byte(6).Guid(0xab);
    host.buffers[Filled(3)] = leaf.bytes;
    host.buffers[Filled(9)] = ClassBytes().Head(1, 9, u"Alone", 0, 9).U32(0).U32(0).bytes;
  }
  Host host;
};

TEST_F(Schema, GettersAnswerTheClassValues) {
  IcfxClass* leaf = host.Get(3);
  int32_t i = 0;
  EXPECT_EQ(leaf->GetI32(1, &i), S_OK);
  EXPECT_EQ(i, -7);
  double f = 0;
  EXPECT_EQ(leaf->GetF64(5, &f), S_OK);
  EXPECT_EQ(f, 1.5);
  GUID g{};
  EXPECT_EQ(leaf->GetGuid(6, &g), S_OK);
  EXPECT_TRUE(IsFilled(g, 0xab));
  wchar_t* text = nullptr;
  EXPECT_EQ(leaf->GetString(2, &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"text");
  // GetString hands out a copy that belongs to the caller, so each successful call needs its
  // cfxFree.
  cfxFree(text);
  struct Miss {
    cfxAttributeID id;
    HRESULT i32, guid;
  };
  // ID 2 exists but holds text, so numeric and GUID reads answer a type mismatch; ID 99 does not
  // exist at all. The two errors must stay distinct.
  const Miss misses[] = {{2, CFX_E_TYPEMISMATCH, CFX_E_TYPEMISMATCH}, {99, CFX_E_NOATTRIBUTE, CFX_E_NOATTRIBUTE}};
  for (const Miss& m : misses) {
    EXPECT_EQ(leaf->GetI32(m.id, &i), m.i32) << m.id;
    EXPECT_EQ(leaf->GetGuid(m.id, &g), m.guid) << m.id;
  }
  EXPECT_EQ(leaf->GetI32(1, nullptr), E_POINTER);
  leaf->Release();
}

TEST_F(Schema, AnObjectFindsItsClassValuesAfterARefresh) {
  IcfxClass* leaf = host.Get(3);
  auto* proxy = static_cast<CcfxClientClass*>(leaf);
  // The lock is held across the whole test because FindClassValue gives a pointer into the proxy's
  // own values, which a reload on another thread could replace. The lock is recursive, so this
  // thread may take it again inside the calls.
  zk::qal::osdep::RecursiveMutexLock held(host.lock);
  const CcfxValue* value = nullptr;
  ASSERT_EQ(proxy->FindClassValue(1, &value), S_OK);
  EXPECT_EQ(value->payload.i32, -7);
  EXPECT_EQ(proxy->FindClassValue(99, &value), CFX_E_NOATTRIBUTE);
  // A miss also clears the pointer, so the value found before cannot be used by mistake.
  EXPECT_EQ(value, nullptr);
  host.buffers[Filled(3)] = ClassBytes().Head(1, 3, u"Leaf", 2, 3).U32(0).U32(1).I32Entry(1, 12).bytes;
  // Changing the buffer alone has no effect on a loaded proxy. The stale bit makes the next lookup
  // load again, which turns -7 into 12. The pointer from the earlier lookup must not be used after
  // that.
  proxy->SetStateBits(kcfxProxyStale);
  ASSERT_EQ(proxy->FindClassValue(1, &value), S_OK);
  EXPECT_EQ(value->payload.i32, 12);
  leaf->Release();
}

TEST_F(Schema, ArraysFillSmallerAndLargerBuffers) {
  IcfxClass* leaf = host.Get(3);
  struct Case {
    uint32_t capacity;
    HRESULT strings;
    uint32_t count;
  };
  // Both arrays hold three items. Capacity 0 with a null buffer asks for the count and gets 3;
  // capacity 2 gets the first two and S_OK, with no sign that one is left; capacity 5 gets three,
  // and only the string getter answers S_FALSE for the unfilled rest.
  for (const Case& c : {Case{0, S_OK, 3}, Case{2, S_OK, 2}, Case{3, S_OK, 3}, Case{5, S_FALSE, 3}}) {
    wchar_t* strings[5] = {};
    uint32_t count = 99;
    EXPECT_EQ(leaf->GetStringArray(3, c.capacity, c.capacity ? strings : nullptr, &count), c.strings) << c.capacity;
    EXPECT_EQ(count, c.count) << c.capacity;
    const wchar_t* expected[] = {L"a", L"bc", L""};
    // With capacity 0 the count is 3 though no string was written, so the loop must not run then.
    // Each string handed out is a separate allocation to free.
    for (uint32_t k = 0; c.capacity != 0 && k < count; ++k) {
      EXPECT_EQ(std::wstring(strings[k]), expected[k]);
      cfxFree(strings[k]);
    }
    int32_t numbers[5] = {};
    // Unlike the string array, the number array answers S_OK even when the buffer is larger than
    // the array.
    EXPECT_EQ(leaf->GetI32Array(4, c.capacity, c.capacity ? numbers : nullptr, &count), S_OK) << c.capacity;
    EXPECT_EQ(count, c.count) << c.capacity;
    if (c.capacity >= 2) {
      EXPECT_EQ(numbers[1], 20);
    }
  }
  uint32_t count = 99;
  // Value 4 holds signed numbers, and reading them as unsigned is a mismatch, not a conversion.
  // The count is set to 0 on failure, so a caller that ignores the result sees no items.
  EXPECT_EQ(leaf->GetU32Array(4, 0, nullptr, &count), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(leaf->GetStringArray(99, 0, nullptr, &count), CFX_E_NOATTRIBUTE);
  leaf->Release();
}

TEST_F(Schema, ChangesAreRefused) {
  IcfxClass* leaf = host.Get(3);
  int32_t item = 1;
  struct Case {
    const char* what;
    HRESULT got, expected;
  };
  // The calls run while the table is built, in the order written. The setters name existing IDs of
  // the matching type, so the refusal cannot come from a missing value or a wrong type. Several
  // calls pass null and still get their fixed answer instead of E_POINTER.
  const Case cases[] = {
      {"SetI32", leaf->SetI32(1, 2), CFX_E_READONLY},
      {"SetString", leaf->SetString(2, L"x"), CFX_E_READONLY},
      {"SetI32Array", leaf->SetI32Array(4, 1, &item), CFX_E_READONLY},
      {"Check", leaf->Check(nullptr), CFX_E_READONLY},
      {"Commit", leaf->Commit(nullptr), CFX_E_READONLY},
      {"Revert", leaf->Revert(), CFX_E_READONLY},
      {"AddToReferenceArray", leaf->AddToReferenceArray(1, nullptr), E_FAIL},
      {"Clone", leaf->Clone(0, nullptr), E_FAIL},
      {"SetAccess", leaf->SetAccess(0), E_NOTIMPL},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  uint32_t access = 0;
  EXPECT_EQ(leaf->GetAccess(&access), S_OK);
  // Still 1 after the refused SetAccess(0) in the table above.
  EXPECT_EQ(access, 1u);
  leaf->Release();
}

TEST_F(Schema, AncestryAndMetaAttributesFollowTheBaseClasses) {
  IcfxClass* leaf = host.Get(3);
  struct Case {
    std::vector<cfxID> ids;
    HRESULT result;
    int32_t index;
  };
  // The index is the position in the caller's list, not the depth of the ancestor. For {9, 1} the
  // walk 3, 2, 1 matches the second entry, hence 1. For {9, 2, 1} both 2 and 1 are ancestors, and
  // the answer is 1, the place of class 2. With no match the result is S_FALSE and the index -1.
  const Case cases[] = {
      {{Filled(3)}, S_OK, 0},
      {{Filled(9), Filled(1)}, S_OK, 1},
      {{Filled(9), Filled(2), Filled(1)}, S_OK, 1},
      {{Filled(9), Filled(0x77)}, S_FALSE, -1},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so an index left unwritten would show.
    int32_t index = 42;
    std::vector<cfxID> ids = c.ids;
    EXPECT_EQ(leaf->IsType(uint32_t(ids.size()), ids.data(), &index), c.result);
    EXPECT_EQ(index, c.index);
  }
  int32_t index = 0;
  EXPECT_EQ(leaf->IsType(0, nullptr, &index), E_POINTER);
  IcfxMetaAttribute* meta = nullptr;
  // Only class 1 defines 70, so the search has to climb from 3 through 2, which has no
  // meta-attributes.
  ASSERT_EQ(leaf->GetMetaAttribute(70, &meta), S_OK);
  wchar_t* name = nullptr;
  meta->GetName(&name);
  EXPECT_EQ(std::wstring(name), L"inherited");
  cfxFree(name);
  meta->Release();
  EXPECT_EQ(leaf->GetMetaAttribute(71, &meta), CFX_E_NOATTRIBUTE);
  IcfxClass* base = nullptr;
  ASSERT_EQ(leaf->GetBaseClass(&base), S_OK);
  ASSERT_EQ(base->GetName(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"Middle");
  cfxFree(name);
  base->Release();
  IcfxClass* root = host.Get(1);
  // Set to something other than null first, so the check below proves that GetBaseClass clears it
  // for a root. The pointer is only borrowed here; root keeps the one reference to release.
  base = root;
  EXPECT_EQ(root->GetBaseClass(&base), S_FALSE);
  EXPECT_EQ(base, nullptr);
  root->Release();
  leaf->Release();
}

TEST_F(Schema, ACycleOfBaseClassesEnds) {
  // Class 1 now names 3 as its base, which closes the ring 3, 2, 1, 3. It is set before any proxy
  // exists, so no stale mark is needed.
  host.buffers[Filled(1)] = ClassBytes().Head(1, 1, u"Root", 3, 1).U32(0).U32(0).bytes;
  IcfxClass* leaf = host.Get(3);
  cfxID unrelated = Filled(0x77);
  int32_t index = 0;
  // Neither the class ID nor the meta-attribute asked for exists in the ring, so both searches go
  // all the way round. That the calls return at all is the main check: a walk without a stop would
  // hang the test.
  EXPECT_EQ(leaf->IsType(1, &unrelated, &index), S_FALSE);
  IcfxMetaAttribute* meta = nullptr;
  EXPECT_EQ(leaf->GetMetaAttribute(71, &meta), CFX_E_NOATTRIBUTE);
  leaf->Release();
}

TEST_F(Schema, DisconnectionMakesItStaleAndTheNextUseReloads) {
  IcfxClass* leaf = host.Get(3);
  // Taken while the class still has six values, and read only after the reload at the end.
  IcfxEnumAttributeID* before = nullptr;
  ASSERT_EQ(leaf->EnumAttributes(&before), S_OK);
  const int reloads = host.reloads;
  host.connected = false;
  int32_t i = 0;
  EXPECT_EQ(leaf->GetI32(1, &i), CFX_E_DISCONNECTED);
  // Connection is checked before the arguments: the null pointers here and below answer
  // CFX_E_DISCONNECTED, and E_POINTER appears only once the host is connected again.
  EXPECT_EQ(leaf->GetI32(1, nullptr), CFX_E_DISCONNECTED);
  EXPECT_EQ(leaf->EnumAttributes(nullptr), CFX_E_DISCONNECTED);
  EXPECT_EQ(leaf->IsType(0, nullptr, nullptr), CFX_E_DISCONNECTED);
  EXPECT_EQ(leaf->GetBlob(1, nullptr), CFX_E_DISCONNECTED);
  EXPECT_EQ(leaf->GetReference(1, nullptr), CFX_E_DISCONNECTED);
  EXPECT_EQ(leaf->GetReferenceArray(1, 1, nullptr, nullptr), CFX_E_DISCONNECTED);
  host.connected = true;
  // The null argument is refused without a reload. Had this call loaded the class, it would have
  // taken the old buffer, and the read below would give -7 or the reload count would be off by
  // one.
  EXPECT_EQ(leaf->EnumAttributes(nullptr), E_POINTER);
  host.buffers[Filled(3)] = ClassBytes().Head(1, 3, u"Leaf", 2, 3).U32(0).U32(1).I32Entry(1, 11).bytes;
  // Nothing in this test sets the stale bit: the calls refused while disconnected did. The first
  // read after that loads the new buffer, once, and the second read finds the class current and
  // leaves the reload count alone.
  EXPECT_EQ(leaf->GetI32(1, &i), S_OK);
  EXPECT_EQ(i, 11);
  EXPECT_EQ(host.reloads, reloads + 1);
  EXPECT_EQ(leaf->GetI32(1, &i), S_OK);
  EXPECT_EQ(host.reloads, reloads + 1);
  cfxAttributeID got[8] = {};
  uint32_t fetched = 0;
  // Eight were asked for and six came, hence S_FALSE. The class now has just value 1, so the
  // enumerator must walk its own list of IDs, not the proxy's current values.
  EXPECT_EQ(before->Next(8, got, &fetched), S_FALSE);
  EXPECT_EQ(IDs(got, got + fetched), (IDs{1, 2, 3, 4, 5, 6}));
  before->Release();
  leaf->Release();
}

TEST_F(Schema, AFailedReloadAnswersItsErrorAndMarksTheClassGone) {
  IcfxClass* leaf = host.Get(3);
  auto* proxy = static_cast<CcfxClientClass*>(leaf);
  proxy->SetStateBits(kcfxProxyStale);
  // Version 2 makes the body refuse the buffer, so the reload fails although the host finds one.
  host.buffers[Filled(3)] = ClassBytes().Head(2, 3, u"Leaf", 2, 3).U32(0).U32(0).bytes;
  int32_t i = 0;
  EXPECT_EQ(leaf->GetI32(1, &i), CFX_E_INVALIDOBJECT);
  EXPECT_TRUE(proxy->IsGone());
  // The load error is answered once; after that the class counts as gone and a read finds no
  // attribute. Value 1 is not served any more, even though a refused buffer leaves the body's old
  // contents in place.
  EXPECT_EQ(leaf->GetI32(1, &i), CFX_E_NOATTRIBUTE);
  leaf->Release();
}

TEST_F(Schema, HoldsTheConfigurationOnlyWhileAnotherBesidesTheCacheHoldsIt) {
  IcfxClass* leaf = host.Get(3);  // the cache's reference and ours
  // One for the fixture and one taken by the proxy while somebody besides the cache holds it.
  EXPECT_EQ(host.count, 2u);
  leaf->AddRef();
  // A second outside reference adds nothing to the host: the proxy takes one hold for all of them,
  // not one each.
  EXPECT_EQ(host.count, 2u);
  leaf->Release();
  leaf->Release();  // the cache's alone
  // The last outside release gives the hold up. Without that, the cache's proxies and the
  // configuration would keep each other alive.
  EXPECT_EQ(host.count, 1u);
  // Using leaf after our last Release works only because the proxies map still has its reference.
  auto* proxy = static_cast<CcfxClientClass*>(leaf);
  EXPECT_EQ(proxy->ReferenceCount(), 1u);
  EXPECT_NE(proxy->StateBits() & kcfxProxyUnpinned, 0u);
  // A release too many while the cache holds it leaves it alive for the cache.
  EXPECT_EQ(leaf->Release(), 1u);
  EXPECT_EQ(proxy->ReferenceCount(), 1u);
}

// Class 4: reference array 0xEEC00001 over targets 0x41, 0x42, 0x43, and a
// temporary one (not sent yet) 0xEEC00002.
TEST_F(Schema, ReferenceArraysEnumerateTheirTargetsAsStored) {
  ClassBytes refs;
  // Reference arrays are sent as ID, kind byte, item count and items. Here three targets follow,
  // each as a target ID, a second ID and a number; the last two are zero in this test.
  refs.Head(1, 4, u"Refs", 0, 4).U32(0).U32(2).U32(0xEEC00001).Byte(12).U32(3);
  for (uint8_t target : {0x41, 0x42, 0x43}) refs.Guid(target).Guid(0).U32(0);
  // The count 0xffffffff stands in place of a real one and no items follow it, so it must not be
  // read as a length.
  refs.U32(0xEEC00002).Byte(12).U32(0xffffffffu);
  host.buffers[Filled(4)] = refs.bytes;
  IcfxClass* klass = host.Get(4);
  IcfxEnumID* walk = nullptr;
  ASSERT_EQ(klass->GetReferenceArrayAsEnum(nullptr, 0xEEC00001, &walk), S_OK);
  cfxID got[4] = {};
  uint32_t fetched = 0;
  // Neither refused call moves the position: the next good call still gives the first target,
  // 0x41.
  EXPECT_EQ(walk->Next(0, got, &fetched), E_INVALIDARG);
  EXPECT_EQ(walk->Next(1, nullptr, &fetched), E_POINTER);
  ASSERT_EQ(walk->Next(1, got, &fetched), S_OK);
  EXPECT_TRUE(IsFilled(got[0], 0x41));
  IcfxEnumID* clone = nullptr;
  // The clone starts where the original stands, at position 1, and moves on its own from there.
  ASSERT_EQ(walk->Clone(&clone), S_OK);
  // The class reloaded with nothing: both walk what they were made over.
  host.buffers[Filled(4)] = ClassBytes().Head(1, 4, u"Refs", 0, 4).U32(0).U32(0).bytes;
  static_cast<CcfxClientClass*>(klass)->SetStateBits(kcfxProxyStale);
  IcfxEnumID* after = nullptr;
  EXPECT_EQ(klass->GetReferenceArrayAsEnum(nullptr, 0xEEC00001, &after), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(after, nullptr);
  // Four asked for, two left: 0x42 and 0x43 come with S_FALSE. They are still there after the
  // reload emptied the class, because the enumerator keeps its own targets.
  EXPECT_EQ(clone->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_TRUE(IsFilled(got[1], 0x43));
  struct Skip {
    uint32_t count;
    HRESULT result;
    uint32_t nextFetched;
  };
  // From position 1 of 3: one short of the end, exactly the rest, past it.
  for (const Skip& k : {Skip{1, S_OK, 1}, Skip{2, S_FALSE, 0}, Skip{9, S_FALSE, 0}}) {
    // Each round starts again at position 1, since the rounds before moved the same enumerator.
    walk->Reset();
    walk->Skip(1);
    // Skipping 1 from position 1 stops at 2 and leaves one target. Skipping 2 lands exactly on the
    // end, 3, and already answers S_FALSE, the same as skipping 9, which stops at the end too.
    EXPECT_EQ(walk->Skip(k.count), k.result) << k.count;
    walk->Next(4, got, &fetched);
    EXPECT_EQ(fetched, k.nextFetched) << k.count;
  }
  clone->Release();
  walk->Release();
  klass->Release();
}

TEST_F(Schema, AReferenceArrayNotSentYetWalksNothing) {
  ClassBytes refs;
  // Value 1 is a plain number, there to show the type mismatch next to the array without items.
  refs.Head(1, 4, u"Refs", 0, 4).U32(0).U32(2).I32Entry(1, 0).U32(0xEEC00002).Byte(12).U32(0xffffffffu);
  host.buffers[Filled(4)] = refs.bytes;
  IcfxClass* klass = host.Get(4);
  IcfxEnumID* walk = nullptr;
  EXPECT_EQ(klass->GetReferenceArrayAsEnum(nullptr, 1, &walk), CFX_E_TYPEMISMATCH);
  // An array that was not sent gives a working enumerator and no error; the caller learns from the
  // first Next, with S_FALSE and 0 fetched, that there is nothing to walk.
  ASSERT_EQ(klass->GetReferenceArrayAsEnum(nullptr, 0xEEC00002, &walk), S_OK);
  cfxID got{};
  uint32_t fetched = 9;
  EXPECT_EQ(walk->Next(1, &got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  walk->Release();
  klass->Release();
}

// Eight threads take and drop references and read while another marks the
// class stale (so it reloads) and reads its count as the cache's trim does.
TEST_F(Schema, ReadsCountsAndReloadsOnManyThreads) {
  // This reference is kept for the whole run, so the count never falls to the cache's alone and
  // the proxy keeps its hold on the host while the readers come and go.
  IcfxClass* leaf = host.Get(3);
  auto* proxy = static_cast<CcfxClientClass*>(leaf);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        leaf->AddRef();
        int32_t v = 0;
        EXPECT_EQ(leaf->GetI32(1, &v), S_OK);
        // Each reload reads the same unchanged buffer, so -7 is right whether a read came before
        // or after one. Any other value would mean that a half-replaced class was seen.
        EXPECT_EQ(v, -7);
        IcfxEnumAttributeID* walk = nullptr;
        if (leaf->EnumAttributes(&walk) == S_OK) walk->Release();
        leaf->Release();
      }
    });
  }
  std::thread marker([&] {
    while (!stop.load()) {
      // The lock covers both the mark and the count and is dropped after each round, so that the
      // readers get their turn.
      zk::qal::osdep::RecursiveMutexLock held(host.lock);
      proxy->SetStateBits(kcfxProxyStale);
      // At least the cache's reference and the test's own; the readers can only add to these.
      EXPECT_GE(proxy->ReferenceCount(), 2u);
    }
  });
  // The readers are joined before stop is set, so the marking goes on for as long as any of them
  // runs.
  for (std::thread& reader : readers) reader.join();
  stop = true;
  marker.join();
  // Back to two exactly: a lost or doubled step in the counting would leave another number here.
  EXPECT_EQ(proxy->ReferenceCount(), 2u);
  EXPECT_EQ(host.count.load(), 2u);
  leaf->Release();
  EXPECT_EQ(host.count.load(), 1u);
}

}  // namespace
