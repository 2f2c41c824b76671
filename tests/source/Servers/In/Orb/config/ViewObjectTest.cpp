// The expert view's objects, classes and enumerators: what they answer, what they
// wrap and unwrap, which calls take the quantum, and what they refuse.
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/config/CcfxCfgObject.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

using zk::qal::osdep::GetCurrentThreadID;

// Fixture with three view objects: device and other are made with CreateID's default class, bus
// with the PCI bus class. The fixture owns one reference to each of them, and a test that obtains
// further objects releases those itself. The foreign object implements the interface without
// coming from the view, so it serves as input the view has to refuse.
class ViewObjectTest : public LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    // Made through the configuration: the quantum stays free.
    ASSERT_EQ(view->GetObject(CreateID(), &device), S_OK);
    ASSERT_EQ(view->GetObject(CreateID(kPCIBusID), &bus), S_OK);
    ASSERT_EQ(view->GetObject(CreateID(), &other), S_OK);
  }
  void TearDown() override {
    // The pointers start as null and SetUp stops at its first failed ASSERT, so some may never
    // have been filled in.
    for (IcfxObject* object : {device, bus, other})
      if (object != nullptr) object->Release();
    // A test may end with the quantum still held, because changing an object takes it and
    // releasing the object does not give it back. Reverting here frees it and drops the
    // uncommitted changes before the base fixture is torn down.
    view->Revert();
    LockTest::TearDown();
  }
  // Tells a view object from others by asking for IID_CcfxIppObject. The reference gained by the
  // query is released at once, so the caller's count is unchanged, and null simply counts as not
  // being a view object.
  bool IsView(IUnknown* object) {
    void* out = nullptr;
    if (object == nullptr || FAILED(object->QueryInterface(IID_CcfxIppObject, &out))) return false;
    static_cast<IUnknown*>(out)->Release();
    return true;
  }
  // Compares IDs and not pointers, so a wrapper handed out by a later call still matches the one
  // the fixture holds.
  bool SameObject(IcfxObject* a, IcfxObject* b) { return cfxIsEqualGuid(IdOf(a), IdOf(b)); }
  // True only when the calling thread is the owner; a quantum held by some other thread counts as
  // not held here.
  bool HoldsQuantum() { return QuantumLockTestAccess::Owner(*lock) == GetCurrentThreadID(); }
  // The IDs the device's "Dependencies" hold, read through the configuration.
  std::vector<cfxID> Dependencies() {
    // Going through the configuration's own object keeps the view's array calls out of the check.
    // It also shows that a change made through the view is stored before the view commits: the
    // callers expect to see it right after the setter returns.
    IcfxObject* own = nullptr;
    EXPECT_EQ(config->GetObject(IdOf(device), &own), S_OK);
    // Eight slots are ample, since the tests here store two dependencies at most.
    IcfxObject* items[8] = {};
    uint32_t count = 0;
    own->GetReferenceArray(kDependenciesTag, 8, items, &count);
    std::vector<cfxID> ids;
    for (uint32_t i = 0; i < count; ++i) {
      ids.push_back(IdOf(items[i]));
      // Each item comes with a reference of its own, so it is released once its ID has been
      // copied.
      items[i]->Release();
    }
    own->Release();
    return ids;
  }

  IcfxObject* device = nullptr;
  IcfxObject* bus = nullptr;
  IcfxObject* other = nullptr;
  ForeignObject foreign;
};

TEST_F(ViewObjectTest, AnswersItsInterfacesButNoIdentityOfTheLayersBelow) {
  void* out = nullptr;
  const struct {
    IID iid;
    HRESULT expected;
  } table[] = {
      {IID_IUnknown, S_OK},           {IID_IcfxObject, S_OK},         {IID_IcfxObject2, S_OK},
      {IID_CcfxIppObject, S_OK},      {IID_IcfxFastObject, S_OK},     {IID_IcfxFastObject2, S_OK},
      {IID_IcfxObject3, S_OK},        {IID_CcfxCfgObject, E_NOINTERFACE}, {IID_CcfxOrbObject, E_NOINTERFACE},
      {IID_IcfxRootObject, E_NOINTERFACE}, {IID_IcfxClass, E_NOINTERFACE},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << std::hex << row.iid.Data1);
    // Preset so that a null found after a refused query must have been written by the call itself.
    out = kUntouched;
    EXPECT_EQ(device->QueryInterface(row.iid, &out), row.expected);
    if (row.expected == S_OK) {
      // A successful query adds a reference; without this release the device would outlive
      // TearDown.
      static_cast<IUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(device->QueryInterface(IID_IcfxObject, nullptr), E_POINTER);
  // The configuration and its objects do not take view objects for their own.
  IcfxObject* own = nullptr;
  // The same ID yields two different objects, one from the configuration and one from the view.
  // The configuration's object must refuse the view's bus as a target, whatever error code it
  // picks.
  ASSERT_EQ(config->GetObject(IdOf(device), &own), S_OK);
  EXPECT_NE(own->SetReference(kBusTag, bus), S_OK);
  own->Release();
  EXPECT_FALSE(HoldsQuantum());
}

// Runs the rows in order on shared state, so their sequence matters. The empty reference is read
// before it is set, and the array goes from two entries to one and back to two. Each lambda folds
// the check of its output into the result, so comparing one HRESULT covers both the answer and the
// data.
TEST_F(ViewObjectTest, EachKindOfOperation) {
  // Only kLocking changes what the loop expects of the quantum. The other four kinds share one
  // check, that the call leaves it as it was, and differ just in why.
  enum class Kind { kRead, kLocking, kWrapping, kSelf, kRefused };
  IcfxFastObject* fast = nullptr;
  ASSERT_EQ(device->QueryInterface(IID_IcfxFastObject, reinterpret_cast<void**>(&fast)), S_OK);
  const struct {
    const char* name;
    Kind kind;
    std::function<HRESULT()> call;
    HRESULT expected;
  } table[] = {
      {"GetID", Kind::kRead,
       [&] {
         cfxID id{};
         const HRESULT result = device->GetID(&id);
         // A wrong output turns into E_UNEXPECTED, which no row expects, so it fails the
         // comparison in the loop.
         return cfxIsNilGuid(id) ? E_UNEXPECTED : result;
       },
       S_OK},
      {"GetU32", Kind::kRead,
       [&] {
         uint32_t group = 0;
         const HRESULT result = device->GetU32(kGroupTag, &group);
         // Expects the group's initial value of 1, so this row has to come before the SetU32 row
         // that stores 9.
         return group == 1 ? result : E_UNEXPECTED;
       },
       S_OK},
      {"SetAccess", Kind::kRead, [&] { return device->SetAccess(0); }, E_NOTIMPL},  // the stored object's answer
      {"GetStorage", Kind::kSelf,
       [&] {
         IcfxStorage* storageSeen = nullptr;
         const HRESULT result = device->GetStorage(&storageSeen);
         if (storageSeen != nullptr) storageSeen->Release();
         // Only the address is compared, after the reference has been released. The cast selects
         // the interface pointer that GetStorage hands out, since the view can be reached through
         // more than one base.
         return storageSeen == static_cast<IcfxConfiguration*>(view) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"IcfxFastObject::GetReference", Kind::kRefused,
       [&] {
         IcfxObject* target = nullptr;
         return fast->GetReference(kBusTag, CoreClassGuid(kPCIBusID), &target);
       },
       E_NOTIMPL},
      {"GetReference of an empty reference", Kind::kWrapping,
       [&] {
         // An empty reference is a success code with a null object, so callers have to test the
         // pointer and not just FAILED.
         IcfxObject* target = kUntouched;
         const HRESULT result = device->GetReference(kBusTag, &target);
         return target == nullptr ? result : E_UNEXPECTED;
       },
       S_FALSE},
      {"SetU32", Kind::kLocking, [&] { return device->SetU32(kGroupTag, 9); }, S_OK},
      {"SetReference with a view object", Kind::kLocking, [&] { return device->SetReference(kBusTag, bus); }, S_OK},
      {"GetReference", Kind::kWrapping,
       [&] {
         IcfxObject* target = nullptr;
         const HRESULT result = device->GetReference(kBusTag, &target);
         // The target must be both wrapped and the right one: a bare configuration object with the
         // bus's ID would fail IsView.
         const bool right = IsView(target) && SameObject(target, bus);
         if (target != nullptr) target->Release();
         return right ? result : E_UNEXPECTED;
       },
       S_OK},
      {"SetReference with null clears it", Kind::kLocking,
       [&] {
         HRESULT result = device->SetReference(kBusTag, nullptr);
         IcfxObject* target = kUntouched;
         // The answer of SetReference is kept aside and returned only if reading back confirms
         // that the reference is empty.
         return device->GetReference(kBusTag, &target) == S_FALSE && target == nullptr ? result : E_UNEXPECTED;
       },
       S_OK},
      {"SetReferenceArray", Kind::kLocking,
       [&] {
         // The order counts: the rows below expect bus at index 1, and the class filter has to
         // skip an entry before reaching it.
         IcfxObject* items[2] = {other, bus};
         HRESULT result = device->SetReferenceArray(kDependenciesTag, 2, items);
         const std::vector<cfxID> ids = Dependencies();
         return ids.size() == 2 && cfxIsEqualGuid(ids[0], IdOf(other)) ? result : E_UNEXPECTED;
       },
       S_OK},
      {"GetReferenceArray, capacity far beyond what it holds", Kind::kWrapping,
       [&] {
         IcfxObject* items[2] = {};
         uint32_t count = 0;
         // The capacity is a claim, not a size to allocate: 0x40000000 pointers of 8 bytes would
         // be 8 GiB, and with 4-byte pointers the product wraps to 0 in 32 bits. The call has to
         // work from the two entries stored, which is also why two slots are enough here.
         const HRESULT result = device->GetReferenceArray(kDependenciesTag, 0x40000000, items, &count);
         const bool right = count == 2 && IsView(items[0]) && SameObject(items[1], bus);
         for (IcfxObject* item : items)
           if (item != nullptr) item->Release();
         return right ? result : E_UNEXPECTED;
       },
       S_OK},
      {"GetReferenceArray, size query", Kind::kWrapping,
       [&] {
         uint32_t count = 0;
         // A null array is accepted only together with capacity 0, which asks for the count. The
         // next test passes null with capacity 2 and gets E_POINTER.
         const HRESULT result = device->GetReferenceArray(kDependenciesTag, 0, nullptr, &count);
         return count == 2 ? result : E_UNEXPECTED;
       },
       S_OK},
      {"IcfxFastObject::GetReferenceArray by class", Kind::kWrapping,
       [&] {
         IcfxObject* items[2] = {};
         uint32_t count = 0;
         // The stored array is other, bus. Filtering by the PCI bus class gives count 1, with bus
         // moved up to slot 0 and no gap left for the entry skipped.
         const HRESULT result = fast->GetReferenceArray(kDependenciesTag, 2, CoreClassGuid(kPCIBusID), items, &count);
         const bool right = count == 1 && IsView(items[0]) && SameObject(items[0], bus);
         for (IcfxObject* item : items)
           if (item != nullptr) item->Release();
         return right ? result : E_UNEXPECTED;
       },
       CFX_S_NOOBJECT},  // the device in the array is left out
      {"RemoveFromReferenceArray", Kind::kLocking,
       [&] {
         const HRESULT result = device->RemoveFromReferenceArray(kDependenciesTag, bus);
         return Dependencies().size() == 1 ? result : E_UNEXPECTED;
       },
       S_OK},
      {"AddToReferenceArray", Kind::kLocking,
       [&] {
         const HRESULT result = device->AddToReferenceArray(kDependenciesTag, bus);
         return Dependencies().size() == 2 ? result : E_UNEXPECTED;
       },
       S_OK},
      {"GetClass", Kind::kWrapping,
       [&] {
         IcfxClass* made = nullptr;
         const HRESULT result = device->GetClass(&made);
         IcfxStorage* seen = nullptr;
         // A class has no ID to compare, so its wrapping is shown by the storage it names: the
         // view, not the configuration below.
         if (made != nullptr) made->GetStorage(&seen);
         const bool right = seen == static_cast<IcfxConfiguration*>(view);
         if (seen != nullptr) seen->Release();
         if (made != nullptr) made->Release();
         return right ? result : E_UNEXPECTED;
       },
       S_OK},
      {"Clone2", Kind::kWrapping,
       [&] {
         IcfxObject* copy = nullptr;
         const HRESULT result = static_cast<IcfxObject2*>(device)->Clone2(0, &copy);
         // The copy must have an ID of its own, otherwise it would be the device under another
         // wrapper.
         const bool right = IsView(copy) && !SameObject(copy, device);
         if (copy != nullptr) copy->Release();
         return right ? result : E_UNEXPECTED;
       },
       S_OK},
      {"Commit of the object", Kind::kLocking, [&] { return device->Commit(nullptr); }, S_OK},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Sampled before each row because the state carries over. Once SetU32 has run the quantum
    // stays held, so the later rows that do not lock are checked for leaving it held.
    const bool before = HoldsQuantum();
    EXPECT_EQ(row.call(), row.expected);
    if (row.kind == Kind::kLocking)
      EXPECT_TRUE(HoldsQuantum()) << "only the view's Commit and Revert give it back";
    else
      EXPECT_EQ(HoldsQuantum(), before);
  }
  fast->Release();
  // Every row has run by now with the quantum kept since the first change; one Revert is enough to
  // free it, however many calls locked.
  EXPECT_EQ(view->Revert(), S_OK);
  EXPECT_TRUE(Free());
}

TEST_F(ViewObjectTest, ObjectsHandedInMustBeViewObjects) {
  IcfxObject* own = nullptr;
  // This object has the bus's ID but is not a view object, so its refusal below rests on the kind
  // of object and not on its identity.
  ASSERT_EQ(config->GetObject(IdOf(bus), &own), S_OK);
  // Set beforehand, so that the end of the test can show that no refused call cleared or replaced
  // it.
  ASSERT_EQ(device->SetReference(kBusTag, bus), S_OK);
  // In both arrays a valid element comes before the bad one. A call that stored elements as it
  // checked them would leave other behind, and the empty dependencies at the end rule that out.
  IcfxObject* items[2] = {other, nullptr};
  IcfxObject* foreignItems[2] = {other, &foreign};
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } table[] = {
      {"SetReference, foreign", [&] { return device->SetReference(kBusTag, &foreign); }, E_NOINTERFACE},
      {"SetReference, a configuration object", [&] { return device->SetReference(kBusTag, own); }, E_NOINTERFACE},
      {"AddToReferenceArray, null", [&] { return device->AddToReferenceArray(kDependenciesTag, nullptr); }, E_POINTER},
      {"AddToReferenceArray, foreign", [&] { return device->AddToReferenceArray(kDependenciesTag, &foreign); },
       E_NOINTERFACE},
      {"RemoveFromReferenceArray, foreign",
       [&] { return device->RemoveFromReferenceArray(kDependenciesTag, &foreign); }, E_NOINTERFACE},
      {"SetReferenceArray, null array", [&] { return device->SetReferenceArray(kDependenciesTag, 2, nullptr); },
       E_POINTER},
      {"SetReferenceArray, a null element", [&] { return device->SetReferenceArray(kDependenciesTag, 2, items); },
       E_INVALIDARG},
      {"SetReferenceArray, a foreign element",
       [&] { return device->SetReferenceArray(kDependenciesTag, 2, foreignItems); }, E_NOINTERFACE},
      {"GetReference, null out", [&] { return device->GetReference(kBusTag, nullptr); }, E_POINTER},
      {"GetReferenceArray, null out",
       [&] {
         uint32_t count = 0;
         return device->GetReferenceArray(kDependenciesTag, 2, nullptr, &count);
       },
       E_POINTER},
      {"Clone, null out", [&] { return device->Clone(0, nullptr); }, E_POINTER},
      {"GetStorage, null out", [&] { return device->GetStorage(nullptr); }, E_POINTER},
      {"GetClass, null out", [&] { return device->GetClass(nullptr); }, E_POINTER},
  };
  const bool before = HoldsQuantum();
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_EQ(HoldsQuantum(), before) << "nothing taken";
  }
  IcfxObject* target = nullptr;
  ASSERT_EQ(device->GetReference(kBusTag, &target), S_OK) << "the reference is still there";
  EXPECT_TRUE(SameObject(target, bus));
  target->Release();
  EXPECT_TRUE(Dependencies().empty());
  own->Release();
  // Back at its initial single reference: no refused call kept one.
  EXPECT_EQ(foreign.refs, 1u);
}

// Every changing call on a view's class answers E_FAIL, even with null arguments that would earn
// E_POINTER on an object, while the reading calls work and lead back to the view.
TEST_F(ViewObjectTest, ViewClassesReadButRefuseEveryChange) {
  IcfxClass* viewClass = nullptr;
  ASSERT_EQ(device->GetClass(&viewClass), S_OK);
  IcfxObject* made = nullptr;
  uint32_t word = 0;
  // The calls run while the array is being filled, in the order written, so all of them have been
  // made before the first result is checked.
  const HRESULT refused[] = {
      viewClass->Commit(nullptr),
      viewClass->Revert(),
      viewClass->SetI32(kGroupTag, 1),
      viewClass->SetU32(kGroupTag, 1),
      viewClass->SetF64(kGroupTag, 1),
      viewClass->SetGuid(kGroupTag, GUID{}),
      viewClass->SetString(kGroupTag, L"x"),
      viewClass->SetBlob(kGroupTag, nullptr),
      viewClass->SetReference(kBusTag, bus),
      viewClass->SetI32Array(kGroupTag, 0, nullptr),
      viewClass->SetU32Array(kGroupTag, 0, nullptr),
      viewClass->SetF64Array(kGroupTag, 0, nullptr),
      viewClass->SetGuidArray(kGroupTag, 0, nullptr),
      viewClass->SetStringArray(kGroupTag, 0, nullptr),
      viewClass->SetReferenceArray(kDependenciesTag, 0, nullptr),
      viewClass->AddToReferenceArray(kDependenciesTag, bus),
      viewClass->RemoveFromReferenceArray(kDependenciesTag, bus),
      viewClass->Clone(0, &made),
      viewClass->SetAccess(0),
  };
  // The row number is the position in the list above, counted from 0; row 17, for example, is
  // Clone.
  for (size_t i = 0; i < std::size(refused); ++i) EXPECT_EQ(refused[i], E_FAIL) << "row " << i;
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(HoldsQuantum());

  wchar_t* name = nullptr;
  ASSERT_EQ(viewClass->GetName(&name), S_OK);
  EXPECT_STREQ(name, L"Device");
  // The name is a copy that belongs to the caller and goes back through cfxFree.
  cfxFree(name);
  EXPECT_EQ(viewClass->GetAccess(&word), S_OK);
  IcfxStorage* seen = nullptr;
  ASSERT_EQ(viewClass->GetStorage(&seen), S_OK);
  EXPECT_EQ(seen, static_cast<IcfxConfiguration*>(view));
  seen->Release();
  IcfxClass* base = nullptr;
  const HRESULT based = viewClass->GetBaseClass(&base);
  EXPECT_EQ(based, S_OK);
  // Guards the calls below when the expectation above has failed, since EXPECT lets the test go
  // on.
  if (base != nullptr) {
    ASSERT_EQ(base->GetStorage(&seen), S_OK) << "the base class is a view class too";
    EXPECT_EQ(seen, static_cast<IcfxConfiguration*>(view));
    seen->Release();
    base->Release();
  }
  void* out = kUntouched;
  // The class does not pass for a view object, so IsView is false for it.
  EXPECT_EQ(viewClass->QueryInterface(IID_CcfxIppObject, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  viewClass->Release();
}

// The query matches the fixture's two devices. The steps follow the position of two enumerators:
// the original takes one, the copy takes the rest, then the original goes on from where it stood.
TEST_F(ViewObjectTest, EnumeratorsWrapWhatTheyYieldAndCloneIndependently) {
  IcfxQuery* query = nullptr;
  ASSERT_EQ(view->CreateObjectQuery(CoreClassGuid(kDeviceID), 0, 0, &query), S_OK);
  IcfxEnumObject* objects = nullptr;
  ASSERT_EQ(static_cast<IcfxFastStorage*>(view)->EnumObjects(query, &objects), S_OK);
  // The enumerator is used from here on without the caller's reference to the query.
  query->Release();
  IcfxObject* got[3] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(objects->Next(0, got, &fetched), E_INVALIDARG);
  EXPECT_EQ(objects->Next(1, nullptr, &fetched), E_POINTER);
  ASSERT_EQ(objects->Next(1, got, &fetched), S_OK);
  ASSERT_EQ(fetched, 1u);
  EXPECT_TRUE(IsView(got[0]));
  const cfxID first = IdOf(got[0]);
  got[0]->Release();

  IcfxEnumObject* copy = nullptr;
  ASSERT_EQ(objects->Clone(&copy), S_OK);
  // The copy starts where the original stood, after one of two devices. Asked for three it
  // delivers the one left, and S_FALSE reports the shortfall, so fetched and not the request says
  // how many slots are filled.
  EXPECT_EQ(copy->Next(3, got, &fetched), S_FALSE) << "one device after the first";
  ASSERT_EQ(fetched, 1u);
  EXPECT_TRUE(IsView(got[0]));
  EXPECT_FALSE(cfxIsEqualGuid(IdOf(got[0]), first));
  got[0]->Release();
  // The fetched count may be null when a single item is asked for.
  EXPECT_EQ(objects->Next(1, got, nullptr), S_OK) << "the original has not moved";
  got[0]->Release();
  // Both devices have been taken from the original by now, so the Skip that follows can succeed
  // only because Reset went back to the start.
  EXPECT_EQ(objects->Reset(), S_OK);
  EXPECT_EQ(objects->Skip(1), S_OK);
  void* out = nullptr;
  EXPECT_EQ(objects->QueryInterface(IID_IcfxEnumObjectBiDirectional, &out), E_NOINTERFACE);
  copy->Release();
  objects->Release();
}

}  // namespace
}  // namespace cfxtest
