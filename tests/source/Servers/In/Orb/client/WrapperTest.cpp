// The client's object, class, blob and enumerator wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientBlob.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientClass.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/NextCounts.h"

namespace cfxtest {
namespace {

// Real objects: one no expert claims, and one the test expert library's object
// expert claims (a smart object).
const struct RealObject {
  const char* name;
  int32_t classID;
  // What IsClaimed must answer for a wrapper over this kind. Tests assert it before going on, so a
  // mistake in the expert set-up shows up as such and not as a wrapper failure.
  bool claimed;
} kRealObjects[] = {{"unclaimed", kDeviceID, false}, {"claimed by an expert", kPCIBusID, true}};

// Trades the caller's reference for one on the concrete wrapper, so the count is the same
// afterwards and the caller still owes one Release. The void pointer goes back through IcfxObject2
// first because that is the interface QueryInterface is taken to have stored; a direct cast to the
// class would skip the adjustment from base to derived.
CcfxInProcessClientObject* AsClientObject(IcfxObject* object) {
  void* out = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_CcfxInProcessClientObject, &out), S_OK);
  object->Release();
  return static_cast<CcfxInProcessClientObject*>(static_cast<IcfxObject2*>(out));
}

// The facade, the client interfaces and the expert script used below come from the base fixture.
// Each wrapper handed to a test carries one reference that the test must release.
class WrapperTest : public ClientTest {
 protected:
  // A wrapper over a fresh layered object whose class has kOwn and kClassOnly.
  IcfxObject* Layered(LayeredObject** inner = nullptr) {
    // The first argument is the tag a layer answers reads with: 1 means the object itself was
    // asked, 2 its class. kClassOnly is missing from the object's list, so only the class can
    // answer it.
    auto* klass = new LayeredObject(2, {kOwn, kClassOnly});
    auto* object = new LayeredObject(1, {kOwn}, klass);
    klass->Release();
    CcfxInProcessClientObject* wrapper = nullptr;
    EXPECT_EQ(facade->TransformInternalToExternal(object, &wrapper), S_OK);
    // Lent without a reference of its own: the pointer is good only while the returned wrapper
    // lives.
    if (inner != nullptr) *inner = object;
    // From here the wrapper alone keeps the layered object alive, so releasing the wrapper ends
    // both.
    object->Release();
    return static_cast<IcfxObject2*>(wrapper);
  }
};

// ---- Objects

// Where each getter reads: the tag of the layer that answered, or the failure.
TEST_F(WrapperTest, GettersReadClassAttributesFromTheClass) {
  IcfxObject* object = Layered();
  using Getter = std::function<HRESULT(cfxAttributeID, int32_t*)>;
  // Each entry reduces its getter to one shape, a result and an int32 tag, so that a single loop
  // can check every type against the same expectations.
  const std::pair<const char*, Getter> getters[] = {
      {"GetI32", [&](cfxAttributeID id, int32_t* tag) { return object->GetI32(id, tag); }},
      {"GetU32", [&](cfxAttributeID id, int32_t* tag) {
         return object->GetU32(id, reinterpret_cast<uint32_t*>(tag));
       }},
      {"GetF64", [&](cfxAttributeID id, int32_t* tag) {
         // Starting at zero matters: when the read fails the tag becomes 0, which is what the
         // kNeither row expects.
         double value = 0;
         const HRESULT result = object->GetF64(id, &value);
         *tag = static_cast<int32_t>(value);
         return result;
       }},
      {"GetGuid", [&](cfxAttributeID id, int32_t* tag) {
         GUID value{};
         const HRESULT result = object->GetGuid(id, &value);
         *tag = static_cast<int32_t>(value.Data1);
         return result;
       }},
      {"GetString", [&](cfxAttributeID id, int32_t* tag) {
         wchar_t* value = nullptr;
         const HRESULT result = object->GetString(id, &value);
         // The layer's tag arrives as decimal text, so "2" becomes 2. A failed read leaves the
         // pointer null and the tag at 0.
         if (value != nullptr) *tag = std::stoi(value);
         cfxFree(value);
         return result;
       }},
      {"GetI32Array", [&](cfxAttributeID id, int32_t* tag) {
         // With a count of 0 and no buffer this is a size query, and the tag comes back through
         // the fetched count. The other array getters below do the same, so none needs a buffer.
         return object->GetI32Array(id, 0, nullptr, reinterpret_cast<uint32_t*>(tag));
       }},
      {"GetU32Array", [&](cfxAttributeID id, int32_t* tag) {
         return object->GetU32Array(id, 0, nullptr, reinterpret_cast<uint32_t*>(tag));
       }},
      {"GetF64Array", [&](cfxAttributeID id, int32_t* tag) {
         return object->GetF64Array(id, 0, nullptr, reinterpret_cast<uint32_t*>(tag));
       }},
      {"GetGuidArray", [&](cfxAttributeID id, int32_t* tag) {
         return object->GetGuidArray(id, 0, nullptr, reinterpret_cast<uint32_t*>(tag));
       }},
      {"GetStringArray", [&](cfxAttributeID id, int32_t* tag) {
         return object->GetStringArray(id, 0, nullptr, reinterpret_cast<uint32_t*>(tag));
       }},
  };
  // kOwn is on both layers' lists and must answer 1, which shows that the object wins over its
  // class. kClassOnly must answer 2, and kNeither must fail and leave the tag at 0.
  const struct {
    cfxAttributeID id;
    HRESULT result;
    int32_t tag;
  } cases[] = {{kOwn, S_OK, 1}, {kClassOnly, S_OK, 2}, {kNeither, CFX_E_NOATTRIBUTE, 0}};
  for (const auto& [name, get] : getters) {
    for (const auto& row : cases) {
      int32_t tag = 0;
      EXPECT_EQ(get(row.id, &tag), row.result) << name << " of " << row.id;
      EXPECT_EQ(tag, row.tag) << name << " of " << row.id;
    }
  }
  object->Release();
}

// The facade keeps one class-attribute set per class: objects of two classes with
// the same lists but different objects' own lists, wrapped in turn on one facade,
// each read kClassOnly from where their own class says.
TEST_F(WrapperTest, ClassAttributesAreKeptPerClass) {
  // The two classes have equal tags and equal lists, so only their identity tells them apart. A
  // set looked up by content would mix them up.
  auto* first = new LayeredObject(2, {kOwn, kClassOnly});
  auto* second = new LayeredObject(2, {kOwn, kClassOnly});
  // For rows of the first class kClassOnly is missing from the object, so it reads 2 and refuses a
  // set. For rows of the second the object lists it too, so it reads 1 and takes the set.
  // Alternating the classes makes rows 2 and 3 find sets already kept from rows 0 and 1.
  const struct {
    LayeredObject* klass;
    std::vector<cfxAttributeID> own;
    int32_t tag;
    HRESULT set;
  } rows[] = {{first, {kOwn}, 2, CFX_E_READONLY},
              {second, {kOwn, kClassOnly}, 1, S_OK},
              {first, {kOwn}, 2, CFX_E_READONLY},
              {second, {kOwn, kClassOnly}, 1, S_OK}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    auto* inner = new LayeredObject(1, rows[i].own, rows[i].klass);
    CcfxInProcessClientObject* wrapper = nullptr;
    ASSERT_EQ(facade->TransformInternalToExternal(inner, &wrapper), S_OK);
    inner->Release();
    auto* object = static_cast<IcfxObject2*>(wrapper);
    int32_t tag = 0;
    EXPECT_EQ(object->GetI32(kClassOnly, &tag), S_OK);
    EXPECT_EQ(tag, rows[i].tag);
    EXPECT_EQ(object->SetI32(kClassOnly, 7), rows[i].set);
    object->Release();
  }
  // The sets accepted in rows 1 and 3 took the transaction lock, and releasing their wrappers did
  // not give it back. It has to be returned explicitly here.
  EXPECT_EQ(facade->ReleaseTransactionLock(kCfxNilID), S_OK);
  first->Release();
  second->Release();
}

// Over real objects, claimed or not, the attributes only the class has are the
// wrapper's class attributes: read from the class, refused to setters.
TEST_F(WrapperTest, RealObjectsDispatchWhatOnlyTheirClassHas) {
  // Takes over the enumerator and releases it. S_OK means a full chunk and anything else ends the
  // loop, but a short last chunk still counts as success and is kept: 20 attributes arrive as 16
  // with S_OK, then 4 with S_FALSE. The result is sorted because the binary search below depends
  // on it.
  const auto all = [](IcfxEnumAttributeID* attributes) {
    std::vector<cfxAttributeID> ids;
    cfxAttributeID chunk[16];
    uint32_t fetched = 0;
    HRESULT result = S_OK;
    do {
      result = attributes->Next(16, chunk, &fetched);
      if (SUCCEEDED(result)) ids.insert(ids.end(), chunk, chunk + std::min<uint32_t>(fetched, 16));
    } while (result == S_OK);
    attributes->Release();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  for (const RealObject& kind : kRealObjects) {
    SCOPED_TRACE(kind.name);
    CcfxInProcessClientObject* object = AsClientObject(Wrapped(NewObject(kind.classID)));
    IcfxObject* self = static_cast<IcfxObject2*>(object);
    ASSERT_EQ(IsClaimed(self), kind.claimed);
    IcfxClass* klass = nullptr;
    ASSERT_EQ(self->GetClass(&klass), S_OK);
    IcfxEnumAttributeID* enumerated = nullptr;
    ASSERT_EQ(self->EnumAttributes(&enumerated), S_OK);
    const std::vector<cfxAttributeID> own = all(enumerated);
    ASSERT_EQ(klass->EnumAttributes(&enumerated), S_OK);
    const std::vector<cfxAttributeID> ofClass = all(enumerated);
    ASSERT_FALSE(own.empty());
    // Counts what the loop really compared, so that a class without attributes of its own cannot
    // let the test pass on nothing.
    int classOnlyCount = 0;
    for (cfxAttributeID id : ofClass) {
      // The expected answer is worked out from the two enumerations alone, independently of the
      // wrapper's own set: on the class's list but not on the object's.
      const bool classOnly = !std::binary_search(own.begin(), own.end(), id);
      EXPECT_EQ(object->IsClassAttribute(id), classOnly) << id;
      if (!classOnly) continue;
      ++classOnlyCount;
      wchar_t* fromObject = nullptr;
      wchar_t* fromClass = nullptr;
      // The results are compared with each other and not with S_OK, since an attribute need not be
      // readable as a string. Both sides then have to fail alike.
      EXPECT_EQ(self->GetString(id, &fromObject), klass->GetString(id, &fromClass)) << id;
      if (fromObject != nullptr && fromClass != nullptr) {
        EXPECT_STREQ(fromObject, fromClass) << id;
      }
      cfxFree(fromObject);
      cfxFree(fromClass);
      EXPECT_EQ(self->SetString(id, L"x"), CFX_E_READONLY) << id;
    }
    EXPECT_GT(classOnlyCount, 0) << "nothing to dispatch to the class";
    // Covers the ids that object and class share as well: an attribute the object has itself is
    // never a class attribute.
    for (cfxAttributeID id : own) EXPECT_FALSE(object->IsClassAttribute(id)) << id;
    // Neither the reads nor the refused SetString calls may have taken the transaction lock.
    EXPECT_TRUE(cfxIsNilGuid(Holder()));
    klass->Release();
    self->Release();
  }
}

// Setters on a class attribute, or through a read-only wrapper, are refused before
// the lock: nothing is written and no other writer is held off.
TEST_F(WrapperTest, RefusedSettersTouchNeitherTheObjectNorTheLock) {
  GUID guid{};
  int32_t i32s[1] = {};
  uint32_t u32s[1] = {};
  double f64s[1] = {};
  wchar_t* strings[1] = {nullptr};
  using Setter = std::function<HRESULT(IcfxObject*, cfxAttributeID)>;
  // The eleven setters tried on each wrapper. The captured buffers hold one element, matching the
  // count of 1 passed, so the calls that do go through at the end get valid arguments.
  const std::pair<const char*, Setter> setters[] = {
      {"SetI32", [](IcfxObject* o, cfxAttributeID id) { return o->SetI32(id, 1); }},
      {"SetU32", [](IcfxObject* o, cfxAttributeID id) { return o->SetU32(id, 1); }},
      {"SetF64", [](IcfxObject* o, cfxAttributeID id) { return o->SetF64(id, 1); }},
      {"SetGuid", [&](IcfxObject* o, cfxAttributeID id) { return o->SetGuid(id, guid); }},
      {"SetString", [](IcfxObject* o, cfxAttributeID id) { return o->SetString(id, L"x"); }},
      {"SetBlob", [](IcfxObject* o, cfxAttributeID id) { return o->SetBlob(id, nullptr); }},
      {"SetI32Array", [&](IcfxObject* o, cfxAttributeID id) { return o->SetI32Array(id, 1, i32s); }},
      {"SetU32Array", [&](IcfxObject* o, cfxAttributeID id) { return o->SetU32Array(id, 1, u32s); }},
      {"SetF64Array", [&](IcfxObject* o, cfxAttributeID id) { return o->SetF64Array(id, 1, f64s); }},
      {"SetGuidArray", [&](IcfxObject* o, cfxAttributeID id) { return o->SetGuidArray(id, 1, &guid); }},
      {"SetStringArray", [&](IcfxObject* o, cfxAttributeID id) { return o->SetStringArray(id, 1, strings); }},
  };
  LayeredObject* inner = nullptr;
  IcfxObject* object = Layered(&inner);
  IcfxObject* readOnly = Layered();
  // AsClientObject swaps one reference for another, so readOnly still owns exactly one and is
  // released as usual at the end.
  AsClientObject(readOnly)->SetReadOnly();
  CcfxInProcessClientObject* claimed = AsClientObject(Wrapped(NewObject(kPCIBusID)));
  claimed->SetReadOnly();
  IcfxObject* claimedReadOnly = static_cast<IcfxObject2*>(claimed);
  for (const auto& [name, set] : setters) {
    EXPECT_EQ(set(object, kClassOnly), CFX_E_READONLY) << name;
    EXPECT_EQ(set(readOnly, kOwn), CFX_E_READONLY) << name;
    EXPECT_EQ(set(claimedReadOnly, kGroupTag), CFX_E_READONLY) << name;
    // Checked after every setter and not once at the end, so a failure names the setter that
    // slipped through.
    EXPECT_EQ(inner->changes, 0) << name;
    EXPECT_TRUE(cfxIsNilGuid(Holder())) << name;
  }
  EXPECT_EQ(script.Count(catalogue::kObjectPciBus, "AttributeSet"), 0) << "the expert heard of a refused set";
  claimedReadOnly->Release();
  EXPECT_EQ(readOnly->SetAccess(1), E_NOTIMPL) << "forwarded, not refused";
  // The accepted sets come last because a single one takes the lock, after which the nil-holder
  // checks above could no longer hold. Eleven setters give the eleven changes counted next.
  for (const auto& [name, set] : setters) EXPECT_EQ(set(object, kOwn), S_OK) << name;
  EXPECT_EQ(inner->changes, 11);
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID())) << "a change holds the lock in the facade's name";
  readOnly->Release();
  object->Release();
}

// Being read-only belongs to a wrapper and not to the object under it, so clones of a read-only
// original must accept sets. Whether an expert claims the object, on the other hand, must carry
// over.
TEST_F(WrapperTest, ClonesAreNewWritableWrappers) {
  for (const RealObject& kind : kRealObjects) {
    SCOPED_TRACE(kind.name);
    CcfxInProcessClientObject* original = AsClientObject(Wrapped(NewObject(kind.classID)));
    original->SetReadOnly();
    IcfxObject* self = static_cast<IcfxObject2*>(original);
    ASSERT_EQ(IsClaimed(self), kind.claimed);
    IcfxObject3* third = nullptr;
    ASSERT_EQ(self->QueryInterface(IID_IcfxObject3, reinterpret_cast<void**>(&third)), S_OK);
    // The three cloning calls sit on different interfaces. Each entry passes its out pointer
    // straight on, so the loop can also hand in null and expect E_POINTER.
    const std::pair<const char*, std::function<HRESULT(IcfxObject**)>> clones[] = {
        {"Clone", [&](IcfxObject** out) { return self->Clone(7, out); }},
        {"Clone2", [&](IcfxObject** out) { return original->Clone2(1, out); }},
        {"Clone3", [&](IcfxObject** out) { return third->Clone3(1, 0, out); }},
    };
    for (const auto& [name, clone] : clones) {
      IcfxObject* made = nullptr;
      ASSERT_EQ(clone(&made), S_OK) << name;
      ASSERT_TRUE(IsClientObject(made)) << name;
      EXPECT_EQ(IsClaimed(made), kind.claimed) << name;
      // A clone is a separate object with its own id, not a second wrapper over the original.
      EXPECT_FALSE(cfxIsEqualGuid(IdOf(made), IdOf(self))) << name;
      EXPECT_EQ(made->SetU32(kGroupTag, 9), S_OK) << name << ": writable";
      EXPECT_EQ(clone(nullptr), E_POINTER) << name;
      made->Release();
    }
    // The sets through the clones took the lock, and it stays with the facade although those
    // clones are already released.
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
    third->Release();
    self->Release();
  }
}

// Sets through the wrapper of a claimed object reach its expert; one the expert
// refuses changes nothing and gives the lock back, unless an earlier change of the
// facade still needs it or the caller took the lock itself.
TEST_F(WrapperTest, AnExpertsRefusalChangesNothingAndHoldsNobodyOff) {
  using expertscript::Action;
  using catalogue::kObjectPciBus;
  IcfxObject* object = Wrapped(NewObject(kPCIBusID));
  ASSERT_TRUE(IsClaimed(object));
  // Later values are written relative to this one, so the test does not depend on the group a new
  // object starts with.
  uint32_t before = 0;
  ASSERT_EQ(object->GetU32(kGroupTag, &before), S_OK);
  // The scripted answer stays in force until it is replaced, so each phase below switches it
  // before its set.
  const auto refuse = [&](bool on) {
    script.SetStep(kObjectPciBus, "AttributeSet", {Action::kAnswer, on ? E_ACCESSDENIED : S_OK});
  };
  // Reads back through the wrapper, so every call also reaches the expert and adds to the
  // AttributeRead count checked at the end.
  const auto group = [&] {
    uint32_t value = 0;
    EXPECT_EQ(object->GetU32(kGroupTag, &value), S_OK);
    return value;
  };
  // First case: no earlier change stands, so the lock taken for the refused set has to be given
  // back.
  refuse(true);
  EXPECT_EQ(object->SetU32(kGroupTag, before + 1), E_ACCESSDENIED);
  EXPECT_EQ(group(), before);
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "a refused first change kept the lock";
  // Second case: one accepted change (before + 2) comes first. The refusal of before + 3 must then
  // leave both that value and the lock in place.
  refuse(false);
  ASSERT_EQ(object->SetU32(kGroupTag, before + 2), S_OK);
  refuse(true);
  EXPECT_EQ(object->SetU32(kGroupTag, before + 3), E_ACCESSDENIED);
  EXPECT_EQ(group(), before + 2);
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID())) << "the accepted change still needs the lock";
  // Third case: the lock of the accepted change is dropped first, then taken by an explicit call.
  // That call is then the only reason left for the lock to outlast the refusal.
  ASSERT_EQ(facade->ReleaseTransactionLock(kCfxNilID), S_OK);
  ASSERT_EQ(facade->GetTransactionLock(kCfxNilID), S_OK);
  EXPECT_EQ(object->SetU32(kGroupTag, before + 4), E_ACCESSDENIED);
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID())) << "a lock the caller took itself stays";
  // The sets of before + 1 to before + 4, refused or not, all reached the expert. The reads are
  // the first GetU32 and two calls of group, hence at least three.
  EXPECT_EQ(script.Count(kObjectPciBus, "AttributeSet"), 4);
  EXPECT_GE(script.Count(kObjectPciBus, "AttributeRead"), 3) << "reads reach the expert too";
  object->Release();
}

TEST_F(WrapperTest, AnObjectHandsOutTheFacadeAndNewClassWrappers) {
  for (const RealObject& kind : kRealObjects) {
    SCOPED_TRACE(kind.name);
    IcfxObject* object = Wrapped(NewObject(kind.classID));
    IcfxStorage* storage = nullptr;
    ASSERT_EQ(object->GetStorage(&storage), S_OK);
    // The facade itself comes back, not a wrapper around the storage, and with a reference that
    // must be released.
    EXPECT_EQ(storage, static_cast<IcfxStorage*>(client));
    storage->Release();
    IcfxClass* first = nullptr;
    IcfxClass* second = nullptr;
    ASSERT_EQ(object->GetClass(&first), S_OK);
    ASSERT_EQ(object->GetClass(&second), S_OK);
    // Each GetClass on an object makes another wrapper, so comparing pointers does not tell
    // whether two objects share a class.
    EXPECT_NE(first, second);
    EXPECT_EQ(object->GetClass(nullptr), E_POINTER);
    IcfxClass* itself = nullptr;
    // A class wrapper is its own class: the same pointer comes back with one more reference, so
    // the count is 2 for first and itself together.
    ASSERT_EQ(first->GetClass(&itself), S_OK);
    EXPECT_EQ(itself, first);
    EXPECT_EQ(References(first), 2u);
    itself->Release();
    first->Release();
    second->Release();
    // Every interface of the wrapper shares one count.
    IcfxFastObject* fastObject = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject, reinterpret_cast<void**>(&fastObject)), S_OK);
    EXPECT_EQ(References(object), 2u);
    EXPECT_EQ(fastObject->Release(), 1u);
    object->Release();
  }
}

// ---- Classes

TEST_F(WrapperTest, AClassIsReadOnlyAndCallsNothingToRefuse) {
  IcfxClass* klass = nullptr;
  ASSERT_EQ(client->GetClass(CoreClassGuid(kDeviceID), &klass), S_OK);
  GUID guid{};
  // The null pointers, and the counts of 5 without a buffer, are deliberate: the refusal has to
  // come before any argument is looked at. GetStorage is a getter but is refused with the same
  // code.
  const std::pair<const char*, std::function<HRESULT()>> refused[] = {
      {"SetI32", [&] { return klass->SetI32(1, 1); }},
      {"SetU32", [&] { return klass->SetU32(1, 1); }},
      {"SetF64", [&] { return klass->SetF64(1, 1); }},
      {"SetGuid", [&] { return klass->SetGuid(1, guid); }},
      {"SetString", [&] { return klass->SetString(1, nullptr); }},
      {"SetBlob", [&] { return klass->SetBlob(1, nullptr); }},
      {"SetReference", [&] { return klass->SetReference(1, nullptr); }},
      {"SetI32Array", [&] { return klass->SetI32Array(1, 5, nullptr); }},
      {"SetU32Array", [&] { return klass->SetU32Array(1, 5, nullptr); }},
      {"SetF64Array", [&] { return klass->SetF64Array(1, 5, nullptr); }},
      {"SetGuidArray", [&] { return klass->SetGuidArray(1, 5, nullptr); }},
      {"SetStringArray", [&] { return klass->SetStringArray(1, 5, nullptr); }},
      {"SetReferenceArray", [&] { return klass->SetReferenceArray(1, 5, nullptr); }},
      {"GetStorage", [&] {
         IcfxStorage* storage = nullptr;
         return klass->GetStorage(&storage);
       }},
  };
  for (const auto& [name, call] : refused) EXPECT_EQ(call(), CFX_E_READONLY) << name;
  // These two answer E_FAIL where the other changes answer CFX_E_READONLY, so they cannot join the
  // table.
  EXPECT_EQ(klass->AddToReferenceArray(1, nullptr), E_FAIL);
  EXPECT_EQ(klass->RemoveFromReferenceArray(1, nullptr), E_FAIL);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  // A non-null start value shows that the failed query clears the out pointer and does not merely
  // leave it alone.
  void* extended = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(klass->QueryInterface(IID_IcfxClassEx, &extended), E_NOINTERFACE);
  EXPECT_EQ(extended, nullptr);
  cfxID id{};
  EXPECT_EQ(klass->GetID(&id), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(id, CoreClassGuid(kDeviceID)));
  IcfxClass* base = nullptr;
  // A class may have no base, in which case only the null check after this block applies.
  if (SUCCEEDED(klass->GetBaseClass(&base)) && base != nullptr) {
    IcfxClass* itself = nullptr;
    ASSERT_EQ(base->GetClass(&itself), S_OK);
    // Only a class wrapper answers GetClass with itself, so this tells a wrapped base from a bare
    // one.
    EXPECT_EQ(itself, base) << "a class wrapper";
    itself->Release();
    base->Release();
  }
  EXPECT_EQ(klass->GetBaseClass(nullptr), E_POINTER);
  klass->Release();
}

// What a class hands out of its references and blobs is read-only.
TEST_F(WrapperTest, ReferencesAndBlobsOfAClassAreReadOnly) {
  auto* inner = new LayeredObject(2, {kOwn});
  IcfxObject* targets[2] = {Create(kConfiguredID), Create(kConfiguredID)};
  // The order counts: GetReference is expected to give the first entry, and the array call both.
  for (IcfxObject* target : targets) inner->references.push_back(StoredOf(target));
  inner->bytes = {4, 5, 6};
  auto* klass = new CcfxInProcessClientClass(facade, inner);
  inner->Release();

  IcfxObject* reference = nullptr;
  ASSERT_EQ(klass->GetReference(kOwn, &reference), S_OK);
  ASSERT_TRUE(IsClientObject(reference));
  EXPECT_TRUE(cfxIsEqualGuid(IdOf(reference), IdOf(targets[0])));
  uint32_t group = 0;
  EXPECT_EQ(reference->GetU32(kGroupTag, &group), S_OK);
  // The read just before succeeds, so it is the reference's read-only state that refuses here and
  // not a missing attribute. The class passes that state on to what it hands out.
  EXPECT_EQ(reference->SetU32(kGroupTag, 3), CFX_E_READONLY);
  reference->Release();
  EXPECT_EQ(klass->GetReference(kOwn, nullptr), E_POINTER);

  IcfxObject* many[64] = {};
  uint32_t fetched = 0;
  // A count of 0 with no buffer asks for the size. The same null buffer with a count of 4, further
  // down, is an error.
  EXPECT_EQ(klass->GetReferenceArray(kOwn, 0, nullptr, &fetched), S_OK) << "the size query is forwarded";
  EXPECT_EQ(fetched, 2u);
  // The count claims far more than the 64 slots of the array, which works only because no more
  // than the two references held are written. Allocating for the count asked would take about 16
  // GB of pointers on a 64-bit build.
  ASSERT_EQ(klass->GetReferenceArray(kOwn, 0x7FFFFFFF, many, &fetched), S_OK) << "sized by what the class holds";
  ASSERT_EQ(fetched, 2u);
  for (uint32_t i = 0; i < fetched; ++i) {
    // The swap in AsClientObject leaves the count unchanged, so the next line can convert the same
    // pointer again and release the one reference it holds.
    EXPECT_TRUE(AsClientObject(many[i])->IsReadOnly());
    static_cast<IcfxObject2*>(AsClientObject(many[i]))->Release();
  }
  EXPECT_EQ(klass->GetReferenceArray(kOwn, 4, nullptr, &fetched), E_POINTER);

  IcfxBlob* blob = nullptr;
  ASSERT_EQ(klass->GetBlob(kOwn, &blob), S_OK);
  // Filled with 7 so that the 4 read back later shows two things at once: the refused writes left
  // the class's bytes alone, and GetBytes really filled the buffer.
  unsigned char bytes[3] = {7, 7, 7};
  EXPECT_EQ(blob->SetBytes(3, bytes), CFX_E_READONLY);
  EXPECT_EQ(blob->AppendBytes(3, bytes), CFX_E_READONLY);
  ASSERT_EQ(blob->GetBytes(3, bytes, &fetched), S_OK);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  void* object = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(blob->QueryInterface(IID_IcfxObject, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  blob->Release();
  klass->Release();
  for (IcfxObject* target : targets) target->Release();
}

// The counterpart of the class blob above: a blob from a writable object passes writes on to the
// object's stored bytes and takes the transaction lock in the facade's name.
TEST_F(WrapperTest, AnObjectsBlobIsWritableUnderTheLock) {
  // The test keeps its own reference until the end, because it looks into the fake's attributes
  // after writing through the blob.
  auto* fake = new FakeObject();
  fake->attributes[5].bytes = {1};
  CcfxInProcessClientObject* wrapper = nullptr;
  ASSERT_EQ(facade->TransformInternalToExternal(fake, &wrapper), S_OK);
  IcfxBlob* blob = nullptr;
  ASSERT_EQ(static_cast<IcfxObject2*>(wrapper)->GetBlob(5, &blob), S_OK);
  unsigned char bytes[2] = {8, 9};
  EXPECT_EQ(blob->SetBytes(2, bytes), S_OK);
  EXPECT_EQ(fake->attributes[5].bytes, (std::vector<unsigned char>{8, 9}));
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
  EXPECT_EQ(static_cast<IcfxObject2*>(wrapper)->GetBlob(5, nullptr), E_POINTER);
  blob->Release();
  fake->Release();
  static_cast<IcfxObject2*>(wrapper)->Release();
}

// ---- Enumerators

TEST_F(WrapperTest, ObjectEnumeratorsFetchWhatIsThereWhateverTheCount) {
  for (const RealObject& kind : kRealObjects) {
    // Three objects of each of the two kinds, hence at least six in the enumeration and exactly
    // three claimed. The total is left open so that other objects in the storage do no harm.
    for (int i = 0; i < 3; ++i) NewObject(kind.classID);
  }
  IcfxEnumObject* all = nullptr;
  ASSERT_EQ(clientFast->EnumObjects(nullptr, &all), S_OK);
  IcfxObject* objects[64] = {};
  uint32_t fetched = 99;
  EXPECT_EQ(all->Next(0, objects, &fetched), E_INVALIDARG);
  EXPECT_EQ(all->Next(1, nullptr, &fetched), E_POINTER);
  // A count far beyond what is there allocates by what is there.
  EXPECT_EQ(all->Next(0x7FFFFFFF, objects, &fetched), S_FALSE);
  ASSERT_GE(fetched, 6u);
  // Keeps the loop below inside the 64 slots of the array, and leaves the later Next(64) asking
  // for more than there is, so it has to answer S_FALSE.
  ASSERT_LT(fetched, 64u);
  const uint32_t total = fetched;
  uint32_t claimed = 0;
  for (uint32_t i = 0; i < total; ++i) {
    claimed += IsClaimed(objects[i]) ? 1 : 0;
    EXPECT_FALSE(AsClientObject(objects[i])->IsReadOnly());
    static_cast<IcfxObject2*>(AsClientObject(objects[i]))->Release();
  }
  EXPECT_EQ(claimed, 3u) << "the claimed objects come as smart objects";
  EXPECT_EQ(all->Next(1, objects, &fetched), S_FALSE) << "the end";
  EXPECT_EQ(fetched, 0u);

  // Clones move independently; a null fetched count is allowed.
  ASSERT_EQ(all->Reset(), S_OK);
  IcfxEnumObject* clone = nullptr;
  // Cloned at the start, before the original runs to its end. The clone must still deliver an
  // object afterwards, which a shared position would prevent.
  ASSERT_EQ(all->Clone(&clone), S_OK);
  EXPECT_EQ(all->Next(64, objects, &fetched), S_FALSE);
  EXPECT_EQ(fetched, total);
  for (uint32_t i = 0; i < fetched; ++i) objects[i]->Release();
  ASSERT_EQ(clone->Next(1, objects, nullptr), S_OK) << "still at the start";
  objects[0]->Release();
  EXPECT_EQ(all->Clone(nullptr), E_POINTER);
  clone->Release();
  all->Release();
}

TEST_F(WrapperTest, ObjectEnumeratorsServeAnyCountFromWhatIsThere) {
  // Alternates the kinds, 150 of each, so claimed and unclaimed objects are mixed within a single
  // fetch.
  for (int i = 0; i < 300; ++i) NewObject(i % 2 == 0 ? kDeviceID : kPCIBusID);
  const auto open = [](IcfxFastStorage* through) {
    IcfxEnumObject* objects = nullptr;
    EXPECT_EQ(through->EnumObjects(nullptr, &objects), S_OK);
    return objects;
  };
  // The ids listed through the other storage interface, in their order, are the yardstick for what
  // the client's enumerators must deliver.
  IcfxEnumObject* reference = open(fast);
  const std::vector<cfxID> expected = IdsOf(reference);
  reference->Release();
  // A new enumerator is opened on demand, so no count starts from where another stopped. The last
  // argument accepts an object only if it is a client wrapper; it merely borrows the object and
  // releases the reference its own query added.
  ExpectNextAtEveryCount([&] { return open(clientFast); }, expected, [](IcfxObject* each) {
    void* wrapper = nullptr;
    if (each->QueryInterface(IID_CcfxInProcessClientObject, &wrapper) != S_OK) return false;
    static_cast<IcfxObject2*>(wrapper)->Release();
    return true;
  });
}

TEST_F(WrapperTest, IdEnumeratorsGuardAndForward) {
  IcfxQuery* query = nullptr;
  ASSERT_EQ(client->CreateClassQuery(CoreClassGuid(kDeviceID), 1, 0, &query), S_OK);
  IcfxEnumID* classes = nullptr;
  ASSERT_EQ(client->EnumClasses(query, &classes), S_OK);
  // The enumerator has to work on without the test's reference to the query.
  query->Release();
  cfxID ids[4] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(classes->Next(0, ids, &fetched), E_INVALIDARG);
  EXPECT_EQ(classes->Next(1, nullptr, &fetched), E_POINTER);
  IcfxEnumID* clone = nullptr;
  // Cloned before the first Next, so both must deliver the same first id, although the original
  // has moved on by the time the clone is asked.
  ASSERT_EQ(classes->Clone(&clone), S_OK);
  ASSERT_TRUE(SUCCEEDED(classes->Next(1, ids, &fetched)));
  cfxID again{};
  ASSERT_TRUE(SUCCEEDED(clone->Next(1, &again, &fetched)));
  EXPECT_TRUE(cfxIsEqualGuid(ids[0], again)) << "the clone kept its own position";
  clone->Release();
  classes->Release();

  // Over nothing, every operation but the three of IUnknown fails.
  auto* empty = new CcfxInProcessClientEnumID(nullptr);
  auto* emptyObjects = new CcfxInProcessClientEnumObject(facade, nullptr);
  IcfxObject* object = nullptr;
  IcfxEnumObject* objectClone = nullptr;
  // The initializers run from left to right, four calls on the id enumerator and five on the
  // object one. The clone variable was released above and serves only as an out slot here; as
  // Clone fails, nothing new needs releasing.
  const HRESULT answers[] = {empty->Next(1, ids, &fetched), empty->Skip(1), empty->Reset(), empty->Clone(&clone),
                             emptyObjects->Next(1, &object, &fetched), emptyObjects->Skip(1), emptyObjects->Reset(),
                             emptyObjects->Clone(&objectClone), emptyObjects->SkipBack(1)};
  for (HRESULT answer : answers) EXPECT_EQ(answer, E_FAIL);
  empty->Release();
  emptyObjects->Release();
}

}  // namespace
}  // namespace cfxtest
