// The storage's identity, life and the operations it does not support.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "source/Common/cfxMemory.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Asks for each interface in the table and compares the result, the pointer and the reference
// count. The rows marked false must give E_NOINTERFACE.
TEST_F(StorageTest, QueryInterfaceAnswersItsTableAndNothingElse) {
  struct Row {
    const char* name;
    IID iid;
    bool answered;
  } rows[] = {
      {"IUnknown", IID_IUnknown, true},
      {"IcfxStorage", IID_IcfxStorage, true},
      {"IcfxStorageForDowngrade", IID_IcfxStorageForDowngrade, true},
      {"IcfxFastStorage", IID_IcfxFastStorage, true},
      {"IcfxAtomicCommit", IID_IcfxAtomicCommit, true},
      {"IcfxChangeTarget", IID_IcfxChangeTarget, true},
      {"IcfxAsyncChangeNotifier", IID_IcfxAsyncChangeNotifier, true},
      {"IcfxStorageImport", IID_IcfxStorageImport, true},
      {"IcfxDictionaryDependencies", IID_IcfxDictionaryDependencies, true},
      {"IcfxDictionaryMapping", IID_IcfxDictionaryMapping, true},
      {"IcfxStorageUpgraded", IID_IcfxStorageUpgraded, true},
      {"IcfxStorageDowngraded", IID_IcfxStorageDowngraded, true},
      {"IcfxStorageRelease", IID_IcfxStorageRelease, true},
      {"IcfxChangeListSource", IID_IcfxChangeListSource, true},
      {"IcfxStorageImport2", IID_IcfxStorageImport2, true},
      {"IcfxInternalStorage", IID_IcfxInternalStorage, true},
      {"IcfxStorageInitialized", IID_IcfxStorageInitialized, true},
      {"CLSID_CcfxOrbStorage", CLSID_CcfxOrbStorage, true},
      {"IcfxChangeNotify", IID_IcfxChangeNotify, false},
      {"IPersistFile", IID_IPersistFile, false},
      {"IcfxObject", IID_IcfxObject, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts as a non-null value, so the null expected after a refusal must have been written by
    // the call itself.
    void* out = reinterpret_cast<void*>(0x1);
    ASSERT_EQ(storage->QueryInterface(row.iid, &out), row.answered ? S_OK : E_NOINTERFACE);
    if (!row.answered) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    // Every answer is the same object: releasing through it drops the count it added.
    auto* unknown = static_cast<IUnknown*>(out);
    // The fixture holds the only other reference: the query takes the count from 1 to 2, and this
    // release brings it back to 1.
    EXPECT_EQ(unknown->Release(), 1u);
  }
  void* out = nullptr;
  ASSERT_EQ(storage->QueryInterface(CLSID_CcfxOrbStorage, &out), S_OK);
  // The class's own CLSID must give exactly the IcfxStorage pointer, which a caller can cast back
  // to the storage.
  EXPECT_EQ(out, static_cast<IcfxStorage*>(storage));
  storage->Release();
  EXPECT_EQ(storage->QueryInterface(IID_IcfxStorage, nullptr), E_POINTER);
  GUID clsid{};
  EXPECT_EQ(storage->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(SameGuid(clsid, CLSID_CcfxOrbStorage));
  EXPECT_EQ(storage->AddRef(), 2u);
  EXPECT_EQ(storage->Release(), 1u);
}

TEST_F(StorageTest, UnsupportedOperationsAnswerTheirFixedResults) {
  // The storage's address serves only as a non-null argument. Nothing may be called through it as
  // an IcfxObject.
  IcfxObject* object = reinterpret_cast<IcfxObject*>(storage);
  EXPECT_EQ(storage->SetLocale(0), E_NOTIMPL);
  EXPECT_EQ(storage->GetLocale(nullptr), E_NOTIMPL);
  EXPECT_EQ(storage->ExportToFile(0, nullptr, L"x"), E_FAIL);
  EXPECT_EQ(storage->ReserveSpace(kCfxNilID, 1), E_NOTIMPL);
  // The null check comes before the refusal, so null and non-null arguments get different errors.
  EXPECT_EQ(storage->AddObjectAsRemote(nullptr), E_POINTER);
  EXPECT_EQ(storage->AddObjectAsRemote(object), E_NOTIMPL);
  EXPECT_EQ(storage->AddIndex(kCfxNilID, 0), E_NOTIMPL);
  EXPECT_EQ(storage->RemoveIndex(kCfxNilID, 0), E_NOTIMPL);
  EXPECT_EQ(storage->UpdateIndices(), E_NOTIMPL);
  EXPECT_EQ(storage->NotifyAddChildObjectChange(object), S_OK);
  EXPECT_EQ(storage->DependencyQuery(0), E_FAIL);
  EXPECT_EQ(storage->Operation5(kCfxNilID), E_FAIL);
  EXPECT_EQ(storage->SaveCompleted(L"x"), S_OK);
  EXPECT_EQ(storage->ImportFromFile2(L"x", nullptr, nullptr), E_FAIL);
  EXPECT_EQ(storage->ImportFromFile(L"x"), E_FAIL);
  // The values on both sides must answer false, which rules out a range or a mask that would take
  // in the neighbours.
  EXPECT_TRUE(CcfxOrbStorage::IsCopiedAttribute(0xE0C10002));
  EXPECT_FALSE(CcfxOrbStorage::IsCopiedAttribute(0xE0C10001));
  EXPECT_FALSE(CcfxOrbStorage::IsCopiedAttribute(0xE0C10003));
  EXPECT_FALSE(CcfxOrbStorage::IsNonNullGuid(kCfxNilID));
}

TEST_F(StorageTest, TheFileNameAndDirtinessComeFromTheDatabase) {
  wchar_t* url = nullptr;
  ASSERT_EQ(storage->GetURL(&url), S_OK);
  // The path is widened character by character, which is enough for a plain ASCII path. The caller
  // owns the returned string and frees it with cfxFree.
  EXPECT_EQ(std::wstring(url), std::wstring(path.begin(), path.end()));
  cfxFree(url);
  EXPECT_EQ(storage->GetCurFile(nullptr), E_POINTER);
  Commit();
  // S_FALSE means unchanged and S_OK means dirty. Both are success codes, so the exact value has
  // to be compared.
  EXPECT_EQ(storage->IsDirty(), S_FALSE);
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  // The object is let go before the next check, so the dirtiness comes from the uncommitted
  // creation and not from a held wrapper.
  object->Release();
  EXPECT_EQ(storage->IsDirty(), S_OK);

  // A name the engine would cut is refused before anything changes.
  const std::wstring longName(300, L'a');
  EXPECT_EQ(storage->Save(longName.c_str(), 1), E_INVALIDARG);
  // One slash and 254 letters make 255 characters, which is already too long.
  const std::wstring almost = L"/" + std::wstring(254, L'b');
  EXPECT_EQ(storage->Save(almost.c_str(), 1), E_INVALIDARG);
  EXPECT_EQ(storage->Save(nullptr, 1), E_POINTER);
  // Reads the name again to show that the refused saves left it as it was.
  ASSERT_EQ(storage->GetURL(&url), S_OK);
  EXPECT_EQ(std::wstring(url), std::wstring(path.begin(), path.end()));
  cfxFree(url);
}

TEST_F(StorageTest, ReleaseStorageClosesTheDatabaseWhileTheStorageLives) {
  EXPECT_EQ(storage->ReleaseStorage(), S_OK);
  // The fixture's own reference keeps the database object alive, so it can still be asked after
  // the storage has closed it. A second release must succeed with nothing left to close.
  EXPECT_FALSE(database->isOpen());
  EXPECT_EQ(storage->ReleaseStorage(), S_OK);
}

TEST_F(StorageTest, AttributeChangesOfObjectsAreRecordedInThePendingList) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  Commit();
  // Drops whatever the creation recorded, so that only the attribute change below can make the
  // object count as changed.
  StorageTestAccess::Pending(*storage)->Clear();
  // The attribute's default is 1, so 9 is a real change.
  ASSERT_EQ(object->SetU32(kGroupTag, 9), S_OK);
  EXPECT_EQ(StorageTestAccess::Pending(*storage)->IsObjectChanged(object), S_OK);
  // With no objects and no arrays given, the answer is S_FALSE and not an error.
  EXPECT_EQ(storage->OptimizeSetRefArrays(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr), S_FALSE);
  object->Release();
}

}  // namespace
}  // namespace cfxtest
