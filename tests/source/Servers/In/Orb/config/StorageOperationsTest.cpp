// The configuration as a storage: what it passes through, what it wraps on the way
// out, what it refuses, and the import of objects through the experts.
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/objects/CcfxOrbObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/config/ImportSources.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using StorageOperationsTest = ConfigTest;

// A missing storage is tested before the arguments: AddObjectAsRemote and a null ID array answer
// E_FAIL here, while the same kind of call on a configuration with a storage gives E_NOTIMPL or
// E_POINTER. That order is what lets the table pass null and nil arguments throughout.
TEST_F(StorageOperationsTest, WithoutAStorageEveryOperationThatNeedsOneFails) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  IcfxConfiguration3* c = fresh;
  IcfxObject* object = kUntouched;
  wchar_t* text = nullptr;
  uint32_t u32 = 0;
  // Braced initialisers run from top to bottom, so all the calls have been made before the first
  // answer is checked, and one wrong answer does not hide the later ones. The row number in a
  // failure message counts from zero: row 0 is GetURL, row 9 is Revert. The casts to
  // IcfxFastStorage choose that interface's form of a method that both interfaces name.
  const HRESULT answers[] = {
      c->GetURL(&text),
      c->SetLocale(0),
      c->GetLocale(&u32),
      c->CreateClassQuery(kCfxNilID, 0, 0, nullptr),
      c->CreateObjectQuery(kCfxNilID, 0, 0, nullptr),
      c->GetClass(kCfxNilID, nullptr),
      c->EnumClasses(nullptr, nullptr),
      c->AddObserver(0, kCfxNilID, nullptr),
      c->RemoveObserver(nullptr),
      c->Revert(),
      c->ImportFromFile(L"x"),
      c->ReserveSpace(kCfxNilID, 1),
      c->CreateInstance(kCfxNilID, 1, &object),
      c->CreateInstances(kCfxNilID, 1, &object),
      c->AddObjectAsRemote(nullptr),
      c->RemoveObject(kCfxNilID, nullptr),
      c->RemoveObjects(1, nullptr),
      c->GetObject(kCfxNilID, &object),
      c->GetObjects(1, nullptr, &object),
      c->GetObjectU32Value(kCfxNilID, kGroupTag, &u32),
      c->EnumObjects(nullptr, static_cast<IcfxEnumID**>(nullptr)),
      c->AddIndex(kCfxNilID, 0),
      c->RemoveIndex(kCfxNilID, 0),
      c->UpdateIndices(),
      static_cast<IcfxFastStorage*>(fresh)->RemoveObjectByClass(kCfxNilID, kCfxNilID),
      static_cast<IcfxFastStorage*>(fresh)->RemoveObject(nullptr),
      static_cast<IcfxFastStorage*>(fresh)->RemoveObjects(0, nullptr),
      static_cast<IcfxFastStorage*>(fresh)->EnumObjects(nullptr, reinterpret_cast<IcfxEnumObject**>(&object)),
      fresh->GetObjectByID(1, &object),
      fresh->GetClassByID(42, nullptr),
      fresh->PurgeRemovedObjects(),
      fresh->EnumDependencies(nullptr),
      fresh->Operation5(kCfxNilID),
      fresh->GetDictionary(kCfxNilID, nullptr),
      fresh->GetClasses(kCfxNilID, nullptr),
  };
  for (size_t i = 0; i < std::size(answers); ++i) EXPECT_EQ(answers[i], E_FAIL) << "row " << i;
  EXPECT_EQ(object, nullptr) << "the enumeration clears its output";
  // The table has left the pointer null, so it goes back to the marker; otherwise the null check
  // below would pass even if GetObject wrote nothing.
  object = kUntouched;
  EXPECT_EQ(static_cast<IcfxFastStorage*>(fresh)->GetObject(kCfxNilID, kCfxNilID, &object), E_FAIL);
  EXPECT_EQ(object, nullptr);
  Destroy(fresh);
}

TEST_F(StorageOperationsTest, ObjectsComeOutWrappedOncePerCall) {
  IcfxObject* made = Create();
  ASSERT_TRUE(IsConfigurationObject(made));
  const cfxID id = IdOf(made);
  IcfxObject* first = nullptr;
  IcfxObject* second = nullptr;
  ASSERT_EQ(config->GetObject(id, &first), S_OK);
  ASSERT_EQ(config->GetObject(id, &second), S_OK);
  EXPECT_TRUE(IsConfigurationObject(first));
  // Both references are still held here, so two addresses mean two live wrappers and not one
  // address used again.
  EXPECT_NE(first, second) << "nothing caches the wrappers";
  IcfxObject* stored = StoredOf(first);
  IcfxObject* storedAgain = StoredOf(second);
  // The stored objects are compared by ID and not by pointer: the claim is that they name one
  // record, not that they are one C++ object.
  EXPECT_TRUE(cfxIsEqualGuid(IdOf(stored), IdOf(storedAgain))) << "both stand for the one record";
  EXPECT_FALSE(IsConfigurationObject(stored));

  IcfxObject* byID = nullptr;
  int32_t orbID = 0;
  // The numeric ID is read from the stored object below the wrapper, and GetObjectByID must lead
  // from it back to a wrapped object.
  ASSERT_EQ(static_cast<IcfxObjectWithOrbID*>(stored)->GetOrbID(&orbID), S_OK);
  ASSERT_EQ(configuration->GetObjectByID(orbID, &byID), S_OK);
  EXPECT_TRUE(IsConfigurationObject(byID));
  IcfxObject* fastOne = nullptr;
  ASSERT_EQ(fast->GetObject(id, CoreClassGuid(kDeviceID), &fastOne), S_OK);
  EXPECT_TRUE(IsConfigurationObject(fastOne));

  // Unknown IDs: the storage's failure, and a null output.
  IcfxObject* none = kUntouched;
  EXPECT_TRUE(FAILED(config->GetObject(kUnknownClass, &none)));
  EXPECT_EQ(none, nullptr);
  none = kUntouched;
  EXPECT_TRUE(FAILED(fast->GetObject(kUnknownClass, CoreClassGuid(kDeviceID), &none)));
  EXPECT_EQ(none, nullptr);
  none = kUntouched;
  EXPECT_TRUE(FAILED(configuration->GetObjectByID(987654, &none)));
  EXPECT_EQ(none, nullptr);
  // The ID is a valid one, so only the null output can cause this answer.
  EXPECT_EQ(config->GetObject(id, nullptr), E_POINTER);

  // Typed reads go through the object the configuration hands out.
  uint32_t group = 0;
  EXPECT_EQ(config->GetObjectU32Value(id, kGroupTag, &group), S_OK);
  EXPECT_EQ(group, 1u);
  EXPECT_TRUE(FAILED(config->GetObjectU32Value(kUnknownClass, kGroupTag, &group)));
  IcfxObject* bus = kUntouched;
  // A reference without a value is S_FALSE with a null output, not a failure. A caller that tests
  // only SUCCEEDED would go on to use a null pointer.
  EXPECT_EQ(config->GetObjectReferenceValue(id, kBusTag, &bus), S_FALSE);
  EXPECT_EQ(bus, nullptr);

  // Each successful read gave the caller a reference of its own, even where several stand for the
  // same record, so all seven are given back.
  for (IcfxObject* object : {made, first, second, stored, storedAgain, byID, fastOne}) object->Release();
}

TEST_F(StorageOperationsTest, ABatchReadNeverHandsOutHalfAResult) {
  IcfxObject* a = Create();
  IcfxObject* b = Create();
  // The unknown ID sits in the middle so that one call shows all three cases: slot 0 fetched and
  // taken back, slot 1 failed, slot 2 not reached.
  cfxID ids[3] = {IdOf(a), kUnknownClass, IdOf(b)};
  IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
  // The count is taken after both objects exist, so any difference after the failed batch comes
  // from the batch itself.
  const size_t alive = StorageTestAccess::Outbound(*storage);
  EXPECT_TRUE(FAILED(config->GetObjects(3, ids, out)));
  EXPECT_EQ(out[0], nullptr) << "what was fetched goes again";
  EXPECT_EQ(out[1], nullptr);
  EXPECT_EQ(out[2], kUntouched) << "what follows the failure is not touched";
  EXPECT_EQ(StorageTestAccess::Outbound(*storage), alive) << "the fetched object was not released";
  // An empty batch is S_FALSE here but S_OK in the fast form further down; callers that compare
  // with S_OK see the two differ.
  EXPECT_EQ(config->GetObjects(0, ids, out), S_FALSE);
  EXPECT_EQ(config->GetObjects(1, ids, nullptr), E_POINTER);
  // With the unknown ID replaced, the batch asks for a, b, b. A repeated ID is accepted, and each
  // slot holds a reference that must be released.
  ids[1] = IdOf(b);
  ASSERT_EQ(config->GetObjects(3, ids, out), S_OK);
  for (IcfxObject* object : out) {
    EXPECT_TRUE(IsConfigurationObject(object));
    object->Release();
  }

  // The fast form fills what it can.
  cfxID classes[3] = {CoreClassGuid(kDeviceID), CoreClassGuid(kDeviceID), CoreClassGuid(kDeviceID)};
  cfxID objects[3] = {IdOf(a), kUnknownClass, IdOf(b)};
  IcfxObject* filled[3] = {};
  // Two of the three are found, so the answer is S_FALSE and the missing one leaves null in its
  // own slot. Since S_FALSE counts as success, callers have to check each slot before using it.
  EXPECT_EQ(fast->GetObjects(3, objects, classes, filled), S_FALSE);
  EXPECT_TRUE(IsConfigurationObject(filled[0]));
  EXPECT_EQ(filled[1], nullptr);
  EXPECT_TRUE(IsConfigurationObject(filled[2]));
  filled[0]->Release();
  filled[2]->Release();
  cfxID unknown[2] = {kUnknownClass, kTestClass};
  // When nothing at all is found the fast form fails instead of answering S_FALSE. Slot 0 still
  // held the pointer released above, so the null check on it proves that the call clears the slot.
  EXPECT_TRUE(FAILED(fast->GetObjects(2, unknown, classes, filled)));
  EXPECT_EQ(filled[0], nullptr);
  EXPECT_EQ(filled[1], nullptr);
  EXPECT_EQ(fast->GetObjects(0, objects, classes, filled), S_OK);
  EXPECT_EQ(fast->GetObjects(1, nullptr, classes, filled), E_POINTER);
  a->Release();
  b->Release();
}

TEST_F(StorageOperationsTest, CreatingAndRemovingInBatches) {
  IcfxObject* out[3] = {kUntouched, kUntouched, kUntouched};
  // A count of zero still clears the first slot, and only that one: out[1] keeps the marker. The
  // array must therefore have room for one pointer even when nothing is asked for.
  EXPECT_EQ(config->CreateInstances(CoreClassGuid(kDeviceID), 0, out), S_FALSE);
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], kUntouched);
  out[0] = kUntouched;
  const size_t alive = StorageTestAccess::Outbound(*storage);
  EXPECT_TRUE(FAILED(config->CreateInstances(kUnknownClass, 3, out)));
  EXPECT_EQ(out[0], kUntouched) << "the caller's array is written only on success";
  EXPECT_EQ(StorageTestAccess::Outbound(*storage), alive);
  EXPECT_EQ(config->CreateInstances(CoreClassGuid(kDeviceID), 1, nullptr), E_POINTER);

  // The sample call names an unknown class, so no instance is created while the point is being
  // picked. Armed below, the point makes a request for a valid class fail with E_OUTOFMEMORY,
  // again with the caller's array unwritten.
  const std::string temporary = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationStorage.cpp", [&] {
    IcfxObject* none[2] = {};
    config->CreateInstances(kUnknownClass, 2, none);
  });
  orbtestpoints::ArmPoint(temporary);
  EXPECT_EQ(config->CreateInstances(CoreClassGuid(kDeviceID), 2, out), E_OUTOFMEMORY);
  // The point is disarmed before the batch of three below, which has to succeed.
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(out[0], kUntouched);

  ASSERT_EQ(config->CreateInstances(CoreClassGuid(kDeviceID), 3, out), S_OK);
  cfxID ids[3];
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(IsConfigurationObject(out[i]));
    // The IDs are copied out before the release, because they are all that the removals below have
    // to find the objects by.
    ids[i] = IdOf(out[i]);
    out[i]->Release();
  }
  EXPECT_FALSE(cfxIsEqualGuid(ids[0], ids[1]));

  EXPECT_EQ(config->RemoveObjects(0, ids), S_FALSE);
  // The count is looked at first, then the pointer, and only a well-formed batch reaches
  // E_NOTIMPL. The refused batch removes nothing: ids[0] and ids[1] are both still there for the
  // single removals that follow.
  EXPECT_EQ(config->RemoveObjects(2, ids), E_NOTIMPL);
  EXPECT_EQ(config->RemoveObjects(2, nullptr), E_POINTER);
  EXPECT_EQ(config->AddObjectAsRemote(nullptr), E_NOTIMPL);
  EXPECT_TRUE(SUCCEEDED(config->RemoveObject(ids[0], nullptr)));
  IcfxObject* gone = nullptr;
  EXPECT_TRUE(FAILED(config->GetObject(ids[0], &gone)));
  // A configuration object handed to the fast removal is the storage's to recognise.
  IcfxObject* second = nullptr;
  ASSERT_EQ(config->GetObject(ids[1], &second), S_OK);
  EXPECT_TRUE(SUCCEEDED(fast->RemoveObject(second)));
  // The reference taken by GetObject belongs to the test and is released even though the object
  // has been removed from the storage.
  second->Release();
}

TEST_F(StorageOperationsTest, OneExpertsRemovalsMayFailWithoutFailing) {
  // The ordinary failure code is measured and not written down, so the table can demand that the
  // very same code comes through when no expert, or another expert, is running.
  const HRESULT plain = config->RemoveObject(kUnknownClass, nullptr);
  ASSERT_TRUE(FAILED(plain));
  cfxComponent2 record{};
  record.type = kCfxResourceExpertComponent;
  record.id = kCfxLenientRemovalExpert;
  CcfxCfgComponent lenientRecord(record);
  record.id = kTestClass;
  CcfxCfgComponent otherRecord(record);
  // The two experts are built alike except for the ID in their records, so the different answers
  // in the table can only come from that ID.
  CcfxCfgResourceExpert lenient(nullptr, lenientRecord, 3, 0);
  CcfxCfgResourceExpert other(nullptr, otherRecord, 3, 0);
  const struct {
    CcfxCfgResourceExpert* running;
    HRESULT expected;
  } table[] = {{nullptr, plain}, {&other, plain}, {&lenient, S_FALSE}};
  for (const auto& row : table) {
    ConfigurationTestAccess::SetCurrentExpert(*configuration, row.running);
    EXPECT_EQ(config->RemoveObject(kUnknownClass, nullptr), row.expected);
  }
  // The last row left the lenient expert current, so this removal runs under it and shows that a
  // real success is not turned into S_FALSE.
  IcfxObject* object = Create();
  EXPECT_TRUE(SUCCEEDED(config->RemoveObject(IdOf(object), nullptr))) << "success stays success";
  // The experts live on this test's stack, so the configuration must let go of its pointer before
  // they go out of scope.
  ConfigurationTestAccess::SetCurrentExpert(*configuration, nullptr);
  object->Release();
}

TEST_F(StorageOperationsTest, ARevertWhileACommitAnExpertRunOrAnImportRunsUndoesNothing) {
  IcfxObject* object = Create();
  // The commit fixes group 1 as the state to return to; the 7 set next is the uncommitted change a
  // revert would undo.
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  ASSERT_EQ(object->SetU32(kGroupTag, 7), S_OK);
  for (int busy = 0; busy < 3; ++busy) {
    SCOPED_TRACE(busy);
    ConfigurationTestAccess::SetBusy(*configuration, busy, true);
    // A suppressed revert also answers S_OK, so the result does not tell the caller whether
    // anything was undone. Only the value read back does: it stays 7 in all three rounds.
    EXPECT_EQ(config->Revert(), S_OK);
    ConfigurationTestAccess::SetBusy(*configuration, busy, false);
    uint32_t group = 0;
    ASSERT_EQ(object->GetU32(kGroupTag, &group), S_OK);
    EXPECT_EQ(group, 7u) << "the work in progress was undone";
  }
  // With no flag set the same call brings the group back from 7 to 1, which shows that the flags,
  // and not a revert without effect, kept the 7 above.
  EXPECT_EQ(config->Revert(), S_OK);
  uint32_t group = 0;
  ASSERT_EQ(object->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(group, 1u);
  object->Release();
}

// A query that another configuration or a client proxy made is not the storage's own.
TEST_F(StorageOperationsTest, EnumeratingTakesOnlyTheStoragesOwnQueries) {
  IcfxObject* made[2] = {Create(), Create()};
  IcfxEnumObject* objects = nullptr;
  ForeignObject foreign;  // answers no query identity either
  // The object is no query, so only its IUnknown methods may be called through this pointer. The
  // storage has to ask for an identity before it uses any query method.
  EXPECT_EQ(fast->EnumObjects(reinterpret_cast<IcfxQuery*>(static_cast<IUnknown*>(&foreign)), &objects),
            CFX_E_INVALIDOBJECT);
  EXPECT_EQ(objects, nullptr);
  EXPECT_EQ(fast->EnumObjects(nullptr, nullptr), E_POINTER);

  IcfxQuery* query = nullptr;
  ASSERT_EQ(config->CreateObjectQuery(CoreClassGuid(kDeviceID), 1, 0, &query), S_OK);
  ASSERT_EQ(fast->EnumObjects(query, &objects), S_OK);
  int seen = 0;
  for (;;) {
    IcfxObject* next = nullptr;
    uint32_t fetched = 0;
    // Any answer but S_OK ends the loop, an error included; the count of two below is what catches
    // an enumeration that stops early.
    if (objects->Next(1, &next, &fetched) != S_OK) break;
    EXPECT_TRUE(IsConfigurationObject(next));
    next->Release();
    ++seen;
  }
  EXPECT_EQ(seen, 2);
  objects->Release();
  query->Release();
  // A null query is valid and gives an enumeration, unlike the null output refused above.
  ASSERT_EQ(fast->EnumObjects(nullptr, &objects), S_OK);
  objects->Release();
  // Back at one reference: whatever the refused call took on the foreign object while asking for
  // its identity has been given back.
  EXPECT_EQ(foreign.refs, 1u);
  for (IcfxObject* object : made) object->Release();
}

TEST_F(StorageOperationsTest, AWrapperThatCannotBeMadeIsReported) {
  const std::string wrapping = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationStorage.cpp", [&] {
    Create()->Release();
  });
  // The object is made before the point is armed, because Create returns a wrapper too and would
  // run into the same failure.
  IcfxObject* object = Create();
  orbtestpoints::ArmPoint(wrapping);
  IcfxObject* out = kUntouched;
  EXPECT_EQ(config->GetObject(IdOf(object), &out), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(out, nullptr);
  // Besides the returned code, lockdown has to be in force once the wrapping has failed.
  EXPECT_TRUE(cfxInLockdown());
  object->Release();
}

// ---- Import

// Objects whose dictionary the file has at a newer version than this installation
// are left out (S_FALSE); the others go to the experts through the expert view,
// which refuses them here, and the first failure is the answer.
TEST_F(StorageOperationsTest, AnImportLeavesOutNewerObjectsAndReportsTheFirstFailure) {
  IcfxObject* object = Create();
  IcfxObject* stored = StoredOf(object);
  // Version 5 in the file is newer than the registered dictionary, so those objects are left out
  // and the answer is S_FALSE. Versions 1 and 0 are not newer, and the import answers S_OK.
  const struct {
    uint32_t fileVersion;
    std::vector<int> order;  // 0: the newer object, 1: the importable one
    HRESULT expected;
  } table[] = {
      {5, {0}, S_FALSE},
      {5, {0, 0}, S_FALSE},
      {1, {1}, S_OK},
      {0, {1}, S_OK},  // a dictionary the file does not name is taken as version 0
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.fileVersion);
    std::vector<IcfxObject*> sequence(row.order.size(), stored);
    IcfxEnumObject* objects = Objects(sequence);
    // Row version 0 is expressed as an empty list, which is how a file that does not name the
    // dictionary looks to the import.
    IcfxEnumDictionaryDependency* dictionaries =
        Dictionaries(row.fileVersion == 0 ? std::vector<cfxDictionaryDependency>{}
                                          : std::vector<cfxDictionaryDependency>{{kCfxCoreDictionaryID, row.fileVersion, row.fileVersion}});
    EXPECT_EQ(configuration->ImportObjects(objects, dictionaries), row.expected);
    EXPECT_FALSE(ConfigurationTestAccess::ExpertsDisabled(*configuration)) << "the experts' state comes back";
    objects->Release();
    dictionaries->Release();
  }

  // The first failure is the result, whatever follows: here the expert view cannot
  // wrap the objects for the experts.
  IcfxEnumDictionaryDependency* older = Dictionaries({{kCfxCoreDictionaryID, 1, 1}});
  // Version 1 passes the version check, so the objects get as far as the wrapping, where the armed
  // point makes them fail. With a newer version they would be left out before that.
  const std::string wrapping = orbtestpoints::OnePoint("TestHookNT", "CcfxIppConfiguration.cpp", [&] {
    IcfxEnumObject* one = Objects({stored});
    configuration->ImportObjects(one, older);
    one->Release();
  });
  IcfxEnumObject* objects = Objects({stored, stored});
  orbtestpoints::ArmPoint(wrapping);
  EXPECT_EQ(configuration->ImportObjects(objects, older), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  objects->Release();
  older->Release();

  // A dictionary the registrar does not know fails the object's versions.
  registrar.components.clear();
  // Both start at 9 so that the 0 checked below must have been written by the call: the file's
  // version is set even though the call fails on the registered one.
  uint32_t fileVersion = 9, registeredVersion = 9;
  IcfxEnumDictionaryDependency* none = Dictionaries({});
  EXPECT_EQ(configuration->GetDictionaryVersions(stored, none, &fileVersion, &registeredVersion), CFX_E_NOTFOUND);
  EXPECT_EQ(fileVersion, 0u);
  none->Release();
  EXPECT_EQ(configuration->ImportObjects(nullptr, none), E_POINTER);
  // The in-process storage hands out nothing to import.
  EXPECT_EQ(config->ImportFromFile(L"/nonexistent"), E_FAIL);
  EXPECT_EQ(config->ImportFromFile(nullptr), E_POINTER);
  stored->Release();
  object->Release();
}

TEST_F(StorageOperationsTest, ThePassThroughsReachTheStorage) {
  IcfxClass* cls = nullptr;
  ASSERT_EQ(config->GetClass(CoreClassGuid(kDeviceID), &cls), S_OK);
  cls->Release();
  // The class is reached by its numeric ID here and by its GUID above; each call gives a
  // reference, released before the pointer is used again.
  ASSERT_EQ(configuration->GetClassByID(kDeviceID, &cls), S_OK);
  cls->Release();
  cfxID dictionary{};
  ASSERT_EQ(configuration->GetDictionary(CoreClassGuid(kDeviceID), &dictionary), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(dictionary, kCfxCoreDictionaryID));
  IcfxEnumDictionaryDependency* dependencies = nullptr;
  ASSERT_EQ(configuration->EnumDependencies(&dependencies), S_OK);
  dependencies->Release();
  EXPECT_EQ(configuration->Operation5(kCfxNilID), E_FAIL) << "the storage supports no dependency query";
  EXPECT_EQ(configuration->PurgeRemovedObjects(), S_OK);
  wchar_t* url = nullptr;
  ASSERT_EQ(config->GetURL(&url), S_OK);
  // Only the file name is looked for, so the test does not depend on the directory the storage was
  // created in.
  EXPECT_NE(std::wstring(url).find(L"storage.cfx"), std::wstring::npos);
  // The string is allocated for the caller, who frees it with cfxFree.
  cfxFree(url);
}

}  // namespace
}  // namespace cfxtest
