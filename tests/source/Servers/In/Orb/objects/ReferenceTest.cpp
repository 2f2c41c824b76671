// References and reference arrays of stored objects over a storage and a real
// database: what reads find, what writes store and record, and what they refuse.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/schema/OrbGuid.h"
#include "source/Common/CcfxChange.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Servers/In/Orb/objects/CcfxOrbDictionary.h"
#include "support/Tracer.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// The external form of the tag, which the array calls below are given and which recorded changes
// hold. SetIDReferenceArray is given the tag itself.
const cfxAttributeID kDependencies = cfxAttributeIDInternalToExternal(kDependenciesTag);

// Keeps the records and stored objects a test makes, and reads back both what an object holds and
// what change the storage has pending for it.
class ReferenceTest : public StorageTest {
 protected:
  void TearDown() override {
    // The pending list holds the objects it recorded changes of.
    StorageTestAccess::Pending(*storage)->Clear();
    // Objects are released before the records they were made over, and both before the base
    // class's TearDown.
    for (CcfxOrbObject* object : objects) object->Release();
    objects.clear();
    records.clear();
    StorageTest::TearDown();
  }

  // A new record of the class and a stored object over it, both kept by the test.
  CcfxOrbObject* Make(int32_t classID = kDeviceID) {
    // The record gets its class GUID before the storage is asked for an object over it.
    records.push_back(AddRecord(classID));
    const GUID classGuid = CoreClassGuid(classID);
    EOrbGuid value;
    std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
    records.back()->setValue(CcfxOrbStorage::kClassIDTag, kOrbGuidType, &value);
    CcfxOrbObject* object = nullptr;
    EXPECT_EQ(storage->InternalGetObject(records.back()->getID(), &object), S_OK);
    // The list takes over the reference from InternalGetObject and TearDown releases it, so a test
    // must not release what Make returns.
    objects.push_back(object);
    return object;
  }
  // Names the path to IcfxObject through IcfxObjectWithOrbID, so every caller passes the same
  // interface pointer.
  static IcfxObject* Itf(CcfxOrbObject* object) { return static_cast<IcfxObjectWithOrbID*>(object); }
  static GUID Id(IcfxObject* object) {
    GUID id{};
    EXPECT_EQ(object->GetID(&id), S_OK);
    return id;
  }
  // The raw bytes of the GUID, used for comparison only. The length is passed because a GUID may
  // contain zero bytes.
  static std::string Text(const GUID& id) { return std::string(reinterpret_cast<const char*>(&id), sizeof id); }
  static std::vector<int32_t> IDs(CcfxOrbObject* object) {
    // Room for 16 IDs, more than any test here stores; the vector is then cut to the count
    // returned.
    std::vector<int32_t> ids(16);
    uint32_t count = 0;
    int32_t* buffer = ids.data();
    EXPECT_EQ(object->GetIDArray(kDependencies, 16, &buffer, &count), S_OK);
    ids.resize(count);
    return ids;
  }

  // The attribute's (old, new) values recorded for the object, or null.
  const CcfxModifyObjectChange* Modify(CcfxOrbObject* object) {
    // Changes are keyed by the object's GUID. The pointer returned belongs to the pending list, so
    // it must not be used after ClearPending.
    const auto& modifies = StorageTestAccess::Pending(*storage)->Modifies();
    const auto found = modifies.find(Id(Itf(object)));
    return found == modifies.end() ? nullptr : static_cast<const CcfxModifyObjectChange*>(found->second.get());
  }
  void ClearPending() { ASSERT_EQ(StorageTestAccess::Pending(*storage)->Clear(), S_OK); }
  // The GUIDs of a reference array value.
  static std::vector<std::string> Targets(const cfxValue& value) {
    EXPECT_EQ(value.type, cfxReferenceArrayType);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < value.payload.referenceArray.count; ++i)
      out.push_back(Text(value.payload.referenceArray.items[i].id));
    return out;
  }

  std::vector<TOrbSwizzler<COrbPersistBase>> records;
  std::vector<CcfxOrbObject*> objects;
};

// What happens to a target after the reference to it is set: nothing, removal from the database,
// or being marked temporary.
enum Spoil { kKeep, kDelete, kTemporary };

// An unset reference and one to a dictionary record both answer S_FALSE, while a deleted or
// temporary target answers CFX_E_NOOBJECT. The caller gets an object only with S_OK.
TEST_F(ReferenceTest, ReadingAReferenceFindsLiveTargetsOnly) {
  const struct {
    const char* name;
    int32_t targetClass;  // 0: no target
    Spoil spoil;
    HRESULT expected;
  } cases[] = {
      {"unset", 0, kKeep, S_FALSE},
      {"live", kPCIBusID, kKeep, S_OK},
      {"deleted", kPCIBusID, kDelete, CFX_E_NOOBJECT},
      {"temporary", kPCIBusID, kTemporary, CFX_E_NOOBJECT},
      {"dictionary record", kOrbDictionaryClassID, kKeep, S_FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CcfxOrbObject* device = Make();
    GUID targetGuid{};
    if (c.targetClass != 0) {
      TOrbSwizzler<COrbPersistBase> target = AddRecord(c.targetClass, &targetGuid);
      // The reference is made while the target is still live, and only then is the target spoiled,
      // so the record is left pointing at something that has gone.
      ASSERT_TRUE(device->GetRecord()->adopt(kBusTag, target));
      if (c.spoil == kDelete) database->removeObject(target, true);
      if (c.spoil == kTemporary) target->setTemporary(true);
      Commit();
      // Read afresh: the reference holds only the target's ID.
      records.clear();
    }
    CcfxOrbObject* reread = nullptr;
    ASSERT_EQ(storage->InternalGetObject(device->GetRecord()->getID(), &reread), S_OK);
    // This lookup returned a reference of its own, so it is kept for TearDown like the one from
    // Make.
    objects.push_back(reread);
    // Starts as a non-null marker that is never dereferenced, so the null check below proves that
    // GetReference cleared it.
    IcfxObject* out = reinterpret_cast<IcfxObject*>(1);
    EXPECT_EQ(reread->GetReference(kBusTag, &out), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(Text(Id(out)), Text(targetGuid));
      out->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // The attribute is unset on this new object, yet the missing out pointer decides the answer:
  // E_POINTER, not S_FALSE.
  EXPECT_EQ(Make()->GetReference(kBusTag, nullptr), E_POINTER);
}

// The steps build on each other: unset, first, still first after a refusal, second, then unset
// again. The change recorded for "second" therefore has first as its old value.
TEST_F(ReferenceTest, SettingAReferenceRecordsOldAndNewByGuid) {
  CcfxOrbObject* device = Make();
  CcfxOrbObject* first = Make(kPCIBusID);
  CcfxOrbObject* second = Make(kPCIBusID);
  // Drops whatever making the objects recorded, so that Modify sees only what SetReference does.
  ClearPending();

  // (target given, answer, GUID held afterwards, recorded old, recorded new); nil = none.
  FakeObject* foreign = new FakeObject(Letter('F'));
  const struct {
    const char* name;
    IcfxObject* target;
    HRESULT expected;
    CcfxOrbObject* holds;
    CcfxOrbObject* recordedOld;
    CcfxOrbObject* recordedNew;
    bool recorded;
  } steps[] = {
      {"first", Itf(first), S_OK, first, nullptr, first, true},
      {"another implementation", foreign, CFX_E_INVALIDOBJECT, first, nullptr, nullptr, false},
      {"second", Itf(second), S_OK, second, first, second, true},
      {"cleared", nullptr, S_OK, nullptr, second, nullptr, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(device->SetReference(kBusTag, step.target), step.expected);
    IcfxObject* held = nullptr;
    // Read back after refused sets too: the foreign object must leave first in place.
    const HRESULT read = device->GetReference(kBusTag, &held);
    if (step.holds == nullptr) {
      EXPECT_EQ(read, S_FALSE);
    } else {
      ASSERT_EQ(read, S_OK);
      EXPECT_EQ(Text(Id(held)), Text(Id(Itf(step.holds))));
      held->Release();
    }
    const CcfxModifyObjectChange* modify = Modify(device);
    if (!step.recorded) {
      EXPECT_EQ(modify, nullptr) << "a refused set was recorded";
      // Nothing was recorded, so there is nothing to clear before the next step.
      continue;
    }
    ASSERT_NE(modify, nullptr);
    ASSERT_EQ(modify->AttributeIDs().size(), 1u);
    ASSERT_EQ(modify->NewValues()[0].type, cfxReferenceType);
    const GUID nil{};
    // No target is recorded as a reference with the nil GUID, not as a missing value, so both
    // payloads can be read in every recorded step.
    const GUID expectOld = step.recordedOld != nullptr ? Id(Itf(step.recordedOld)) : nil;
    const GUID expectNew = step.recordedNew != nullptr ? Id(Itf(step.recordedNew)) : nil;
    EXPECT_EQ(Text(modify->OldValues()[0].payload.reference->id), Text(expectOld));
    EXPECT_EQ(Text(modify->NewValues()[0].payload.reference->id), Text(expectNew));
    ClearPending();
  }
  // Not in the objects list, so it is released here, after the last step that could use it.
  foreign->Release();
}

// Four targets are stored and the third is then removed. Reads close the gap and report it with
// CFX_S_NOOBJECT, but only if they get that far: capacity 2 stops after positions 0 and 1 and
// answers S_OK.
TEST_F(ReferenceTest, ReadingAnArrayGivesTheObjectsThatExist) {
  CcfxOrbObject* holder = Make();
  std::vector<int32_t> ids;
  std::vector<GUID> guids;
  std::vector<TOrbSwizzler<COrbPersistBase>> targets;
  for (int32_t classID : {kPCIBusID, kDeviceID, kPCIBusID, kDeviceID}) {
    GUID guid;
    targets.push_back(AddRecord(classID, &guid));
    ids.push_back(targets.back()->getID());
    guids.push_back(guid);
  }
  // Writes the IDs while all four records exist, so the removal below leaves the third ID in the
  // array without a record.
  SetDependencies(holder->GetRecord(), ids);
  database->removeObject(targets[2], true);  // the third target is gone

  const GUID deviceClass = CoreClassGuid(kDeviceID);
  const struct {
    const char* name;
    uint32_t capacity;
    const GUID* classFilter;
    HRESULT expected;
    std::vector<int> targets;  // positions in ids
  } cases[] = {
      {"capacity 0 counts", 0, nullptr, S_OK, {}},
      {"smaller", 2, nullptr, S_OK, {0, 1}},
      {"all, one gone", 4, nullptr, CFX_S_NOOBJECT, {0, 1, 3}},
      {"larger than the array", 1000, nullptr, CFX_S_NOOBJECT, {0, 1, 3}},
      {"devices only", 4, &deviceClass, CFX_S_NOOBJECT, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 0 still gets one slot, because data() of an empty vector may be null and a null
    // array is a different case, tested at the end.
    std::vector<IcfxObject*> out(c.capacity == 0 ? 1 : c.capacity, nullptr);
    // A value no case expects, so a count left unwritten shows up.
    uint32_t count = 77;
    const HRESULT hr = c.classFilter != nullptr
                           ? holder->GetReferenceArray(kDependencies, c.capacity, *c.classFilter, out.data(), &count)
                           : holder->GetReferenceArray(kDependencies, c.capacity, out.data(), &count);
    EXPECT_EQ(hr, c.expected);
    if (c.capacity == 0) {
      // Counting does not look at the targets: the removed one is included, giving 4 where a full
      // read gives 3.
      EXPECT_EQ(count, 4u);
      continue;
    }
    // Must stop the test on a mismatch, since the loop uses count to index c.targets.
    ASSERT_EQ(count, c.targets.size());
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(Text(Id(out[i])), Text(guids[c.targets[i]]));
      // Each object returned carries a reference that the caller has to release.
      out[i]->Release();
    }
  }

  // As an enumerator: the same objects' IDs.
  IcfxEnumID* ids_ = nullptr;
  ASSERT_EQ(holder->GetReferenceArrayAsEnum(nullptr, kDependencies, &ids_), CFX_S_NOOBJECT);
  GUID got[4];
  uint32_t fetched = 0;
  // Four are asked for and three exist, so Next answers S_FALSE with fetched at 3. The last GUID
  // is that of the fourth target, which has moved up into the gap.
  EXPECT_EQ(ids_->Next(4, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_EQ(Text(got[2]), Text(guids[3]));
  ids_->Release();

  // An attribute that is not an array.
  IcfxObject* none[2] = {};
  // Starts at 5 to show that a type mismatch sets the count to zero.
  uint32_t count = 5;
  EXPECT_EQ(holder->GetReferenceArray(kBusTag, 2, none, &count), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(holder->GetArrayCount(kBusTag, &count), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(holder->SetReferenceArray(kBusTag, 0, nullptr), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(holder->GetReferenceArray(kDependencies, 2, nullptr, &count), E_POINTER);
}

// Checks each write three ways: its answer, the IDs then held, and the change recorded. A write
// that alters nothing still answers S_OK but records no change.
TEST_F(ReferenceTest, WritingAnArrayStoresAndRecordsByGuid) {
  CcfxOrbObject* holder = Make();
  CcfxOrbObject* a = Make(kPCIBusID);
  CcfxOrbObject* b = Make();
  CcfxOrbObject* c = Make();
  const auto id = [](CcfxOrbObject* o) { return o->GetRecord()->getID(); };
  const auto guid = [](CcfxOrbObject* o) { return Text(Id(Itf(o))); };
  ClearPending();

  // Refused: nothing stored, nothing recorded.
  FakeObject* foreign = new FakeObject(Letter('F'));
  IcfxObject* withNull[] = {Itf(a), nullptr};
  IcfxObject* withForeign[] = {Itf(a), foreign};
  // One bad item refuses the whole set, even though a comes first and is valid. A null item
  // answers E_INVALIDARG here, while a null passed to AddToReferenceArray answers E_POINTER.
  EXPECT_EQ(holder->SetReferenceArray(kDependencies, 2, withNull), E_INVALIDARG);
  EXPECT_EQ(holder->SetReferenceArray(kDependencies, 2, withForeign), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(holder->AddToReferenceArray(kDependencies, foreign), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(holder->AddToReferenceArray(kDependencies, nullptr), E_POINTER);
  EXPECT_EQ(IDs(holder), std::vector<int32_t>{});
  EXPECT_EQ(Modify(holder), nullptr);
  foreign->Release();

  // Each step starts from the array the one before left: empty, then a b, then a b c, and finally
  // a c. The order of the rows therefore matters.
  const struct {
    const char* name;
    std::function<HRESULT()> write;
    std::vector<CcfxOrbObject*> after;
    bool recorded;
  } steps[] = {
      {"set", [&] { IcfxObject* items[] = {Itf(a), Itf(b)}; return holder->SetReferenceArray(kDependencies, 2, items); },
       {a, b}, true},
      {"add present", [&] { return holder->AddToReferenceArray(kDependencies, Itf(a)); }, {a, b}, false},
      {"add new", [&] { return holder->AddToReferenceArray(kDependencies, Itf(c)); }, {a, b, c}, true},
      {"add repeated", [&] { return holder->AddToReferenceArray(kDependencies, Itf(c)); }, {a, b, c}, false},
      {"remove absent",
       [&] {
         // Making d inside the step cannot upset the check, because Modify looks up changes for
         // the holder's GUID only.
         CcfxOrbObject* d = Make();
         return holder->RemoveFromReferenceArray(kDependencies, Itf(d));
       },
       {a, b, c}, false},
      {"remove", [&] { return holder->RemoveFromReferenceArray(kDependencies, Itf(b)); }, {a, c}, true},
  };
  // The array as it stood after the last recorded write, which is the old value the next change
  // must show. It starts empty because the refused writes stored nothing.
  std::vector<CcfxOrbObject*> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.write(), S_OK);
    std::vector<int32_t> expectedIDs;
    std::vector<std::string> expectedGuids;
    for (CcfxOrbObject* o : step.after) {
      expectedIDs.push_back(id(o));
      expectedGuids.push_back(guid(o));
    }
    // Order counts as well as content: a new target goes to the end, and removing b leaves a
    // before c.
    EXPECT_EQ(IDs(holder), expectedIDs);
    const CcfxModifyObjectChange* modify = Modify(holder);
    if (!step.recorded) {
      EXPECT_EQ(modify, nullptr);
    } else {
      ASSERT_NE(modify, nullptr);
      ASSERT_EQ(modify->AttributeIDs().size(), 1u);
      EXPECT_EQ(modify->AttributeIDs()[0], kDependencies);
      std::vector<std::string> old;
      for (CcfxOrbObject* o : before) old.push_back(guid(o));
      EXPECT_EQ(Targets(modify->OldValues()[0]), old);
      EXPECT_EQ(Targets(modify->NewValues()[0]), expectedGuids);
      // Updated for recorded steps only; the others leave the array as it was.
      before = step.after;
    }
    ClearPending();
  }

  // An ID that no record has is left out of both the array and the record.
  ASSERT_EQ(holder->SetIDReferenceArray(kDependenciesTag, 2, std::vector<int32_t>{id(a), 999999}.data(), nullptr, 0,
                                        nullptr),
            S_OK);
  // The array held a and c before this call, so finding a alone also shows that the set replaces
  // the old references instead of adding to them.
  EXPECT_EQ(IDs(holder), std::vector<int32_t>{id(a)});
  ASSERT_NE(Modify(holder), nullptr);
  EXPECT_EQ(Targets(Modify(holder)->NewValues()[0]), std::vector<std::string>{guid(a)});
}

// With failures traced (category 0x2): a reference to a dictionary record, and an
// array whose current references cannot be read while it is set, write their lines;
// the unreadable array answers E_FAIL rather than being taken as empty.
TEST_F(ReferenceTest, FailuresAreTracedInTheirOwnWords) {
  CcfxOrbObject* device = Make();
  TOrbSwizzler<COrbPersistBase> dictionary = AddRecord(kOrbDictionaryClassID);
  ASSERT_TRUE(device->GetRecord()->adopt(kBusTag, dictionary));
  const int32_t pci = Make(kPCIBusID)->GetRecord()->getID();
  constexpr uint32_t kNoSuchArray = 0xE2C0C0FE;
  // Cleared after all the objects are made, so the last check sees only what the two failing calls
  // record.
  ClearPending();

  // Tracing starts after the setup, and capture before the first failing call, so the text holds
  // the lines of these calls.
  cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  IcfxObject* out = nullptr;
  EXPECT_EQ(device->GetReference(kBusTag, &out), S_FALSE);
  EXPECT_EQ(out, nullptr);
  // The ID passed is that of a real record, so the failure comes from the array and not from the
  // new reference.
  EXPECT_EQ(device->SetIDReferenceArray(kNoSuchArray, 1, &pci, nullptr, 0, nullptr), E_FAIL);
  const std::string trace = testing::internal::GetCapturedStderr();
  // Turned off again so that later tests run without tracing.
  cfTraceInitialize(0, 0, nullptr, 0);

  // Built at run time because the record IDs are not fixed; the attribute ID appears as the tag in
  // decimal.
  const std::string dictionaryLine = "CcfxOrbObject::InternalGetReference: object " +
                                     std::to_string(device->GetRecord()->getID()) + ", aid: " +
                                     std::to_string(kBusTag) + " is a reference to cfxOrbDictionary object " +
                                     std::to_string(dictionary->getID());
  EXPECT_NE(trace.find(dictionaryLine), std::string::npos) << trace;
  EXPECT_NE(trace.find("Failed to get existing reference array when setting new references"), std::string::npos)
      << trace;
  // Neither the dictionary reference nor the failed set leaves a change behind.
  EXPECT_EQ(Modify(device), nullptr);
}

// From a, b, a the removal of a leaves b, a: the later copy stays and the order is kept.
TEST_F(ReferenceTest, RemovingATwiceHeldTargetTakesTheFirstOnly) {
  CcfxOrbObject* holder = Make();
  CcfxOrbObject* a = Make(kPCIBusID);
  CcfxOrbObject* b = Make(kPCIBusID);
  const int32_t ia = a->GetRecord()->getID();
  const int32_t ib = b->GetRecord()->getID();
  // Written straight to the record, because AddToReferenceArray does not store a target that is
  // already present.
  SetDependencies(holder->GetRecord(), {ia, ib, ia});
  EXPECT_EQ(holder->RemoveFromReferenceArray(kDependencies, Itf(a)), S_OK);
  EXPECT_EQ(IDs(holder), (std::vector<int32_t>{ib, ia}));
}

}  // namespace
}  // namespace cfxtest
