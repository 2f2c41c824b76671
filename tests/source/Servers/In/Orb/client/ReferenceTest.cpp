// References through the client's object wrapper: every object read out comes as a
// new wrapper, every object handed in must be a wrapper and reaches the server
// unwrapped; what the wrapper refuses changes nothing and takes no lock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"

namespace cfxtest {
namespace {

// Checks how references between objects pass through a client wrapper in both directions. The
// fixture builds a device with a bus and two dependencies through the server and keeps only their
// IDs, so each test opens its own wrappers. Reads are judged by the wrappers they return; writes
// are judged by ServerBus and ServerDependencies, which ask the server directly. Same compares by
// length and order, so {bus, other} does not match {other, bus}. References that come from a class
// are tested on a hand-built layered object instead of the device.
bool Same(const std::vector<cfxID>& ids, std::initializer_list<cfxID> expected) {
  if (ids.size() != expected.size()) return false;
  size_t i = 0;
  for (const cfxID& id : expected)
    if (!cfxIsEqualGuid(ids[i++], id)) return false;
  return true;
}

// Holds IDs and no object references, so there is nothing for the fixture to release and a test
// cannot use a stale object.
class ReferenceTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // A device whose bus is `bus` and whose dependencies are `bus` and `other`,
    // written through the server.
    IcfxObject* made[3] = {Create(), Create(), Create()};
    ASSERT_EQ(made[0]->SetReference(kBusTag, made[1]), S_OK);
    IcfxObject* dependencies[2] = {made[1], made[2]};
    ASSERT_EQ(made[0]->SetReferenceArray(kDependenciesTag, 2, dependencies), S_OK);
    device = IdOf(made[0]);
    bus = IdOf(made[1]);
    other = IdOf(made[2]);
    // The IDs are taken before this; the device's references to the other two do not depend on
    // these pointers.
    for (IcfxObject* each : made) each->Release();
  }

  // The IDs the server holds in the device's dependencies.
  std::vector<cfxID> ServerDependencies() {
    IcfxObject* object = nullptr;
    EXPECT_EQ(config->GetObject(device, &object), S_OK);
    IcfxObject* read[8] = {};
    uint32_t fetched = 0;
    // Any success code will do, as `fetched` says how many slots are valid. After the array was
    // emptied it is 0 and the list comes back empty.
    EXPECT_TRUE(SUCCEEDED(object->GetReferenceArray(kDependenciesTag, 8, read, &fetched)));
    std::vector<cfxID> ids;
    for (uint32_t i = 0; i < fetched; ++i) {
      ids.push_back(IdOf(read[i]));
      // A wrapper stored in the server would mean that a write passed its argument on without
      // unwrapping it.
      EXPECT_FALSE(IsClientObject(read[i])) << "the server holds a wrapper";
      read[i]->Release();
    }
    object->Release();
    return ids;
  }

  // Returns the nil ID when the read gives anything but S_OK, which is how the tests see a cleared
  // bus.
  cfxID ServerBus() {
    IcfxObject* object = nullptr;
    EXPECT_EQ(config->GetObject(device, &object), S_OK);
    IcfxObject* target = nullptr;
    const HRESULT read = object->GetReference(kBusTag, &target);
    // The device can go before the target is used, because the target was handed out with a
    // reference of its own.
    object->Release();
    cfxID id{};
    if (read == S_OK) id = IdOf(target);
    if (target != nullptr) target->Release();
    return id;
  }

  cfxID device{}, bus{}, other{};
};

// Each read form hands out new writable wrappers over the objects referenced.
TEST_F(ReferenceTest, ReadsHandOutNewWritableWrappers) {
  IcfxObject* object = Wrapped(device);
  IcfxFastObject2* fastObject = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject2, reinterpret_cast<void**>(&fastObject)), S_OK);
  const cfxID anyClass = kCfxNilID;
  using Read = std::function<HRESULT(std::vector<IcfxObject*>&)>;
  // Builds the read for one of the two array forms. `filtered` is captured by value because the
  // returned function runs after this parameter is gone; the rest is captured by reference and
  // outlives the table.
  const auto array = [&](bool filtered) {
    return [&, filtered](std::vector<IcfxObject*>& out) {
      // Each slot starts with a marker, so a slot written beyond the two fetched entries shows up.
      // The 99 below likewise shows that the count was really set.
      IcfxObject* read[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
      uint32_t fetched = 99;
      // A capacity far beyond what the attribute holds is sized by what it holds.
      const HRESULT result = filtered
                                 ? fastObject->GetReferenceArray(kDependenciesTag, 0x7FFFFFFF, anyClass, read, &fetched)
                                 : object->GetReferenceArray(kDependenciesTag, 0x7FFFFFFF, read, &fetched);
      EXPECT_EQ(fetched, 2u);
      EXPECT_EQ(read[2], kUntouched) << "written past what was fetched";
      // Only the fetched slots are copied; the markers behind them are not objects and must not be
      // released.
      out.assign(read, read + fetched);
      return result;
    };
  };
  const std::pair<const char*, Read> reads[] = {
      {"GetReference",
       [&](std::vector<IcfxObject*>& out) {
         out.resize(1);
         return object->GetReference(kBusTag, &out[0]);
       }},
      {"GetReference with a class",
       [&](std::vector<IcfxObject*>& out) {
         out.resize(1);
         return fastObject->GetReference(kBusTag, CoreClassGuid(kPCIBusID), &out[0]);  // not applied
       }},
      {"GetReferenceArray", array(false)},
      {"GetReferenceArray with a class", array(true)},
  };
  // Matched to the table above by row index, so both must keep the same order.
  const std::vector<cfxID> expected[] = {{bus}, {bus}, {bus, other}, {bus, other}};
  for (size_t row = 0; row < std::size(reads); ++row) {
    const auto& [name, read] = reads[row];
    std::vector<IcfxObject*> first, second;
    ASSERT_EQ(read(first), S_OK) << name;
    // Both sets are held at the same time, so two wrappers cannot share an address merely because
    // the first was already freed.
    ASSERT_EQ(read(second), S_OK) << name;
    ASSERT_EQ(first.size(), expected[row].size()) << name;
    for (size_t i = 0; i < first.size(); ++i) {
      ASSERT_TRUE(IsClientObject(first[i])) << name;
      EXPECT_NE(first[i], second[i]) << name << ": every read makes a new wrapper";
      EXPECT_TRUE(cfxIsEqualGuid(IdOf(first[i]), expected[row][i])) << name << " " << i;
      EXPECT_EQ(first[i]->SetU32(kGroupTag, 5), S_OK) << name << ": writable";
      first[i]->Release();
      second[i]->Release();
    }
  }

  // The count alone, in both forms; the class form does not filter it.
  uint32_t count = 0;
  // A capacity of 0 allows a null array and turns the call into a query for the size.
  EXPECT_EQ(object->GetReferenceArray(kDependenciesTag, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);
  count = 0;
  EXPECT_EQ(fastObject->GetReferenceArray(kDependenciesTag, 0, CoreClassGuid(kPCIBusID), nullptr, &count), S_OK);
  EXPECT_EQ(count, 2u);

  // Enumerations come as ID enumerator wrappers over the same objects.
  IcfxEnumID* enums[2] = {};
  ASSERT_EQ(object->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, &enums[0]), S_OK);
  ASSERT_EQ(fastObject->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, anyClass, &enums[1]), S_OK);
  for (IcfxEnumID* each : enums) {
    ASSERT_NE(each, nullptr);
    cfxID ids[4] = {};
    uint32_t fetched = 0;
    // Four are asked for and two exist, so the result is S_FALSE with a count of 2, and only the
    // first two IDs are valid.
    EXPECT_EQ(each->Next(4, ids, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_TRUE(cfxIsEqualGuid(ids[0], bus));
    EXPECT_TRUE(cfxIsEqualGuid(ids[1], other));
    each->Release();
  }

  // Nothing referenced: S_FALSE and a null output.
  IcfxObject* none = Wrapped(other);
  // The marker makes the null check meaningful: the call itself has to clear the output.
  IcfxObject* target = kUntouched;
  EXPECT_EQ(none->GetReference(kBusTag, &target), S_FALSE);
  EXPECT_EQ(target, nullptr);
  none->Release();
  fastObject->Release();
  object->Release();
}

// Outputs the caller did not give, and array reads without an array.
TEST_F(ReferenceTest, NullOutputsAreRefused) {
  IcfxObject* object = Wrapped(device);
  IcfxFastObject2* fastObject = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject2, reinterpret_cast<void**>(&fastObject)), S_OK);
  IcfxObject* read[2] = {};
  uint32_t fetched = 0;
  // The calls run while this table is being built, and only their results are kept for the loop.
  const std::pair<const char*, HRESULT> calls[] = {
      {"GetReference", object->GetReference(kBusTag, nullptr)},
      {"GetReference with a class", fastObject->GetReference(kBusTag, kCfxNilID, nullptr)},
      {"GetReferenceArray without an array", object->GetReferenceArray(kDependenciesTag, 2, nullptr, &fetched)},
      {"GetReferenceArray without a count", object->GetReferenceArray(kDependenciesTag, 2, read, nullptr)},
      {"GetReferenceArray with a class, no array",
       fastObject->GetReferenceArray(kDependenciesTag, 2, kCfxNilID, nullptr, &fetched)},
      {"GetReferenceArrayAsEnum", object->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, nullptr)},
      {"GetReferenceArrayAsEnum with a class",
       fastObject->GetReferenceArrayAsEnum(nullptr, kDependenciesTag, kCfxNilID, nullptr)},
  };
  for (const auto& [name, result] : calls) EXPECT_EQ(result, E_POINTER) << name;
  // The call without a count was given this array and must refuse before it fills a slot, or a
  // wrapper would be handed out that nobody releases.
  EXPECT_EQ(read[0], nullptr);
  fastObject->Release();
  object->Release();
}

// Only wrappers go in; whatever is refused leaves the server's references as they
// were and takes no lock.
TEST_F(ReferenceTest, WritesTakeOnlyWrappersAndRefuseAllOrNothing) {
  IcfxObject* object = Wrapped(device);
  IcfxObject* otherWrapper = Wrapped(other);
  // Comes straight from the server, so it names a real stored object and is still refused for not
  // being a wrapper.
  IcfxObject* serverObject = nullptr;
  ASSERT_EQ(config->GetObject(other, &serverObject), S_OK);
  ForeignObject foreign;
  // Wraps the bus and is then marked read-only, which serves both the refused edits and the later
  // check that such a wrapper can still be referenced.
  IcfxObject* readOnly = Wrapped(bus);
  void* found = nullptr;
  ASSERT_EQ(readOnly->QueryInterface(IID_CcfxInProcessClientObject, &found), S_OK);
  // The void pointer is first taken as IcfxObject2 and only then cast down. With several bases, a
  // direct cast from void* to the class could give a wrong address.
  static_cast<CcfxInProcessClientObject*>(static_cast<IcfxObject2*>(found))->SetReadOnly();
  // Gives back the reference that QueryInterface added; the wrapper lives on through `readOnly`.
  static_cast<IcfxObject2*>(static_cast<CcfxInProcessClientObject*>(static_cast<IcfxObject2*>(found)))->Release();

  // The good entry comes first, so a write that applied entries one by one would already have
  // changed the server before it met the bad one.
  IcfxObject* withServerObject[2] = {otherWrapper, serverObject};
  IcfxObject* withNull[2] = {otherWrapper, nullptr};
  // Kept as functions, unlike the table of results in the test before, so that the lock can be
  // looked at after each single call.
  const std::pair<const char*, std::function<HRESULT()>> refused[] = {
      {"SetReference of a server object", [&] { return object->SetReference(kBusTag, serverObject); }},
      {"SetReference of a foreign object", [&] { return object->SetReference(kBusTag, &foreign); }},
      {"SetReferenceArray with a server object",
       [&] { return object->SetReferenceArray(kDependenciesTag, 2, withServerObject); }},
      {"SetReferenceArray with a null entry", [&] { return object->SetReferenceArray(kDependenciesTag, 2, withNull); }},
      {"AddToReferenceArray of a server object",
       [&] { return object->AddToReferenceArray(kDependenciesTag, serverObject); }},
      {"RemoveFromReferenceArray of a foreign object",
       [&] { return object->RemoveFromReferenceArray(kDependenciesTag, &foreign); }},
  };
  for (const auto& [name, call] : refused) {
    EXPECT_EQ(call(), E_INVALIDARG) << name;
    EXPECT_TRUE(cfxIsNilGuid(Holder())) << name << ": took the lock";
  }
  // Null is told apart from a wrong object here: E_POINTER and not E_INVALIDARG. For SetReference,
  // null is a valid argument.
  EXPECT_EQ(object->AddToReferenceArray(kDependenciesTag, nullptr), E_POINTER);
  EXPECT_EQ(object->RemoveFromReferenceArray(kDependenciesTag, nullptr), E_POINTER);
  EXPECT_EQ(readOnly->SetReference(kBusTag, otherWrapper), CFX_E_READONLY);
  EXPECT_EQ(readOnly->SetReferenceArray(kDependenciesTag, 1, &otherWrapper), CFX_E_READONLY);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  EXPECT_TRUE(cfxIsEqualGuid(ServerBus(), bus));
  EXPECT_TRUE(Same(ServerDependencies(), {bus, other}));
  // A refused object must not have been kept or left with an extra reference.
  EXPECT_EQ(foreign.refs, 1u);

  // Wrappers reach the server unwrapped, under the facade's lock.
  ASSERT_EQ(object->SetReference(kBusTag, otherWrapper), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(ServerBus(), other));
  // The first write that succeeds takes the lock; until here each refusal had to leave it free.
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
  ASSERT_EQ(object->SetReference(kBusTag, nullptr), S_OK) << "null clears";
  EXPECT_TRUE(cfxIsNilGuid(ServerBus()));
  ASSERT_EQ(object->RemoveFromReferenceArray(kDependenciesTag, otherWrapper), S_OK);
  EXPECT_TRUE(Same(ServerDependencies(), {bus}));
  // The removed entry is added at the end, so {bus, other} becomes {bus} and then {bus, other}
  // again.
  ASSERT_EQ(object->AddToReferenceArray(kDependenciesTag, otherWrapper), S_OK);
  EXPECT_TRUE(Same(ServerDependencies(), {bus, other}));
  // `readOnly` wraps the bus, so the expected order on the server is {other, bus}.
  IcfxObject* reversed[2] = {otherWrapper, readOnly};
  ASSERT_EQ(object->SetReferenceArray(kDependenciesTag, 2, reversed), S_OK) << "read-only wrappers may be referenced";
  EXPECT_TRUE(Same(ServerDependencies(), {other, bus}));
  ASSERT_EQ(object->SetReferenceArray(kDependenciesTag, 0, reversed), S_OK) << "count 0 empties";
  EXPECT_TRUE(ServerDependencies().empty());
  // The edits above were not committed; this drops them.
  EXPECT_EQ(client->Revert(), S_OK);

  readOnly->Release();
  serverObject->Release();
  otherWrapper->Release();
  object->Release();
}

// A reference that only the class has is read from the class, as read-only
// wrappers; the class refuses edits of it, and the fast forms need the inner
// object's fast interface.
TEST_F(ReferenceTest, ClassReferencesComeReadOnlyFromTheClass) {
  // The attribute is listed for this object alone. `inner` below gets an empty list and has this
  // one as its class, so a read of kClassOnly can only be answered by the class.
  auto* klass = new LayeredObject(2, {kClassOnly});
  IcfxObject* target = Create();
  klass->references.push_back(StoredOf(target));
  auto* inner = new LayeredObject(1, {}, klass);
  // The creator's reference goes as soon as `inner` is built, so from here on `inner` must keep
  // its class alive.
  klass->Release();
  CcfxInProcessClientObject* wrapper = nullptr;
  ASSERT_EQ(facade->TransformInternalToExternal(inner, &wrapper), S_OK);
  // The wrapper now holds the inner object; the local reference is no longer needed.
  inner->Release();
  IcfxObject* object = static_cast<IcfxObject2*>(wrapper);
  // A second view of the same wrapper without a reference of its own, so the single release
  // through `object` at the end covers both.
  IcfxFastObject2* fastObject = wrapper;

  IcfxObject* read = nullptr;
  IcfxObject* filtered = nullptr;
  ASSERT_EQ(object->GetReference(kClassOnly, &read), S_OK);
  ASSERT_EQ(fastObject->GetReference(kClassOnly, kCfxNilID, &filtered), S_OK);
  IcfxObject* many[2] = {};
  uint32_t fetched = 0;
  ASSERT_EQ(fastObject->GetReferenceArray(kClassOnly, 2, kCfxNilID, many, &fetched), S_OK);
  // Two slots were offered and the class has one reference, so many[1] stays null and only many[0]
  // is checked and released.
  ASSERT_EQ(fetched, 1u);
  for (IcfxObject* each : {read, filtered, many[0]}) {
    ASSERT_TRUE(IsClientObject(each));
    EXPECT_TRUE(cfxIsEqualGuid(IdOf(each), IdOf(target)));
    // The target is an ordinary object, so the refusal comes from how the wrapper was made: it was
    // reached through a class.
    EXPECT_EQ(each->SetU32(kGroupTag, 1), CFX_E_READONLY);
    each->Release();
  }

  // A class's reference enumeration that succeeds without an enumerator hands out
  // nothing rather than an empty wrapper.
  IcfxEnumID* enumerated = nullptr;
  EXPECT_EQ(object->GetReferenceArrayAsEnum(nullptr, kClassOnly, &enumerated), S_OK);
  EXPECT_EQ(enumerated, nullptr);

  EXPECT_EQ(object->SetReference(kClassOnly, nullptr), CFX_E_READONLY);
  EXPECT_EQ(object->SetReferenceArray(kClassOnly, 0, nullptr), CFX_E_READONLY);
  // `object` is a genuine wrapper, so E_FAIL cannot come from the argument check. Adding and
  // removing answer E_FAIL where the two setters answer CFX_E_READONLY.
  EXPECT_EQ(object->AddToReferenceArray(kClassOnly, object), E_FAIL);
  EXPECT_EQ(object->RemoveFromReferenceArray(kClassOnly, nullptr), E_FAIL) << "the class answers first";
  // Attribute 3 is not one the class lists, so the read goes on to the inner object, which does
  // not offer the fast interface.
  EXPECT_EQ(fastObject->GetReferenceArray(3, 2, kCfxNilID, many, &fetched), E_NOINTERFACE);
  EXPECT_EQ(fastObject->GetReferenceArrayAsEnum(nullptr, 3, kCfxNilID, &enumerated), E_NOINTERFACE);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  object->Release();
  target->Release();
}

// The class form of GetReference traces the plain read inside its own records.
TEST_F(ReferenceTest, TheClassFormTracesThePlainRead) {
  IcfxObject* object = Wrapped(device);
  IcfxFastObject* fastObject = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject, reinterpret_cast<void**>(&fastObject)), S_OK);
  IcfxObject* read = nullptr;
  std::vector<std::string> records = ApiRecords([&] { fastObject->GetReference(kBusTag, kCfxNilID, &read); });
  ASSERT_NE(read, nullptr);
  // The new wrapper's construction writes its own GetClass and EnumAttributes pairs.
  std::vector<std::string> outer;
  // Keeps the records of the two GetReference forms and drops those written while the new wrapper
  // was built.
  for (const std::string& record : records)
    if (record.find("GetReference") != std::string::npos) outer.push_back(record);
  // Two nested calls with one record on entry and one on return make four: class form in, plain
  // form in, plain form out, class form out.
  ASSERT_EQ(outer.size(), 4u);
  EXPECT_NE(outer[0].find("GetReference(cfxAttributeID, cfxID, IcfxObject**)"), std::string::npos) << outer[0];
  EXPECT_NE(outer[1].find("GetReference(cfxAttributeID, IcfxObject**)"), std::string::npos) << outer[1];
  EXPECT_EQ(outer[3][0], '<');
  read->Release();
  fastObject->Release();
  object->Release();
}

}  // namespace
}  // namespace cfxtest
