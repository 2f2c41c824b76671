// The configuration's registration of observers and notifiers, its atomic import of
// a file through the experts, and its export of what the experts allow, over a
// storage that can read and write files and the test expert library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/classmap/CcfxOrbClassMap.h"
#include "tests/source/Servers/In/Orb/config/ImportSources.h"
#include "tests/source/Servers/In/Orb/config/ImportingStorage.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"
#include "tests/source/Servers/In/Orb/storage/FailingFile.h"

namespace cfxtest {
namespace {

using namespace catalogue;

// An ID that no stored object has; the export test first makes sure that the storage fails to find
// it.
constexpr cfxID kUnknownID = {0x0badf00d, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
// A made-up address that is compared and never followed. A failed import must leave the caller's
// pointer at this value.
IcfxChangeList* const kListUntouched = reinterpret_cast<IcfxChangeList*>(0x1234);

// Fixture with two ways to attach: the inherited Attach, over a storage without file support, and
// AttachImporting, over a wrapper around the same storage that records what it is asked to import
// and export.
class ImportExportTest : public ExpertTest {
 protected:
  void TearDown() override {
    // The base fixture goes first, so that the configuration has let go of the storage before its
    // references are counted.
    ExpertTest::TearDown();
    // Null in tests that never called AttachImporting.
    if (importing) {
      EXPECT_EQ(importing->references, 1) << "storage references do not balance";
    }
  }

  // A configuration over the storage that reads and writes files.
  void AttachImporting() {
    importing = std::make_unique<ImportingStorage>(storage);
    // Starts as a failure, so the check below passes only if the constructor has reported success
    // through it.
    HRESULT made = E_FAIL;
    configuration = new CcfxCfgConfiguration(registrar, nullptr, 0, made);
    ASSERT_EQ(made, S_OK);
    // Set before the storage is attached, so the mode is already in force when SetStorage runs.
    configuration->SetMode(CcfxCfgConfiguration::kModeNoStartupRun);
    ASSERT_EQ(configuration->SetStorage(importing.get()), S_OK);
    config = configuration;
  }

  // Both device experts filter imports and exports; their answers to exports come
  // from `exportAnswers` by object (S_OK for the others).
  void ScriptDeviceExperts() {
    for (const GUID& component : {kDeviceA, kDeviceB}) {
      script.Script(component, expertscript::Scripted(S_OK, true, expertscript::kFilter | expertscript::kFilter2));
      // Replaces the plain answer for exports by a call to the function set below, so the answer
      // can differ from object to object.
      script.SetStep(component, "Export", {expertscript::Action::kChange, S_OK});
    }
    script.SetChange([this](IUnknown* subject) {
      cfxID id{};
      static_cast<IcfxObject*>(subject)->GetID(&id);
      // Looked up at each call, so a test can change exportAnswers after the experts have been
      // scripted.
      const auto found = exportAnswers.find(id);
      return found == exportAnswers.end() ? S_OK : found->second;
    });
  }

  // A new object made in the storage itself, pending; its ID.
  cfxID StoredObject(int32_t classID) {
    IcfxObject* object = nullptr;
    // Goes to the storage and not through the configuration, so a test can count the experts'
    // calls from the operation it is about.
    EXPECT_EQ(storage->CreateInstance(CoreClassGuid(classID), 1, &object), S_OK);
    const cfxID id = IdOf(object);
    object->Release();
    return id;
  }
  bool Exists(const cfxID& id) {
    IcfxObject* object = nullptr;
    // Any failure counts as not existing, whatever its code.
    if (FAILED(storage->GetObject(id, &object))) return false;
    object->Release();
    return true;
  }
  // A null query stands for every object. The order is the storage's own, and the export test
  // relies on it for the order it expects.
  std::vector<cfxID> AllObjects() {
    std::vector<cfxID> ids;
    IcfxEnumID* every = nullptr;
    EXPECT_EQ(storage->EnumObjects(nullptr, &every), S_OK);
    cfxID id{};
    uint32_t fetched = 0;
    while (every->Next(1, &id, &fetched) == S_OK) ids.push_back(id);
    every->Release();
    return ids;
  }
  HRESULT Import(BOOL inProcess, const wchar_t* file, IcfxChangeList** out) {
    // The out pointer is handed on as it is, null included, so the bad input rows can use this
    // helper too.
    return static_cast<IcfxAtomicImport*>(configuration)->AtomicImportFromFile(inProcess, file,
                                                                                reinterpret_cast<void**>(out));
  }
  // The storage's import hands out the stored object with the ID and names its
  // dictionary at `version`.
  void ImportsObject(cfxID id, uint32_t version) {
    // Only stored here and run during the import, so the object must still be in the storage under
    // this ID by then.
    importing->import = [this, id, version](IcfxEnumDictionaryDependency** dictionaries, IcfxEnumObject** objects) {
      IcfxObject* object = nullptr;
      EXPECT_EQ(storage->GetObject(id, &object), S_OK);
      *objects = Objects({object});
      if (object != nullptr) object->Release();
      *dictionaries = Dictionaries({{kCfxCoreDictionaryID, version, version}});
      return S_OK;
    };
  }
  // The core dictionary as registered at `version`.
  uint32_t RegisterCoreAt(uint32_t version) {
    // An import compares the file's dictionary version with this one to choose between the
    // experts' calls.
    registrar->versions[kCfxCoreDictionaryID] = version;
    return version;
  }

  std::unique_ptr<ImportingStorage> importing;
  // Keyed by object ID; an object without an entry is allowed.
  std::map<cfxID, HRESULT, cfxIDLess> exportAnswers;
};

// Turns IDs into text, so that a failed comparison prints readable values.
std::vector<std::string> Names(const std::vector<cfxID>& ids) {
  std::vector<std::string> names;
  for (const cfxID& id : ids) names.push_back(GuidString(id));
  return names;
}

// ---- Registration

TEST_F(ImportExportTest, NotifiersAndObserversAreHeldOncePerAdditionAndTheStorageRegistersOnce) {
  HRESULT made = E_FAIL;
  // Has no storage, unlike the fixture's configuration, which shows which registrations depend on
  // one.
  CcfxCfgConfiguration* fresh = new CcfxCfgConfiguration(registrar, nullptr, 0, made);
  ASSERT_EQ(made, S_OK);
  FakeNotifier first, second;
  EXPECT_EQ(static_cast<IcfxChangeListSource*>(fresh)->AddNotifier(&first), E_FAIL) << "without a storage";
  // Still the test's own reference: the refused call kept nothing.
  EXPECT_EQ(first.refs, 1u);
  FakeObserver observer;
  EXPECT_EQ(fresh->AddConfigurationObserver(&observer), S_OK) << "needs no storage";
  EXPECT_EQ(fresh->AddConfigurationObserver(&observer), S_OK);
  EXPECT_EQ(fresh->AddConfigurationObserver(nullptr), E_POINTER);
  // The observer's own reference and one for each of the two additions; the null one added
  // nothing.
  EXPECT_EQ(observer.refs, 3u);
  EXPECT_EQ(fresh->RemoveConfigurationObserver(&observer), S_OK);
  EXPECT_EQ(fresh->RemoveConfigurationObserver(&observer), S_OK);
  // Two additions were undone by two removals, so the third finds nothing to remove.
  EXPECT_EQ(fresh->RemoveConfigurationObserver(&observer), E_FAIL);
  // Gives up whatever references construction left, until the configuration is gone. The cast
  // names one base to call Release through.
  while (static_cast<IcfxConfiguration3*>(fresh)->Release() > 0) {
  }

  Attach();
  auto* source = static_cast<IcfxChangeListSource*>(configuration);
  EXPECT_EQ(source->AddNotifier(nullptr), E_POINTER);
  ASSERT_EQ(source->AddNotifier(&first), S_OK);
  ASSERT_EQ(source->AddNotifier(&second), S_OK);
  // One reference is the fixture's and one the storage's registration. The second notifier adds
  // none, because the configuration registers once for all its notifiers.
  EXPECT_EQ(ConfigurationTestAccess::References(*configuration), 2) << "the registration keeps it alive";
  Create(kDeviceID)->Release();
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  // The commit's delivery is not finished when Commit returns, so the test waits for both
  // notifiers to have heard it.
  ASSERT_TRUE(WaitUntil([&] { return first.heard == 1 && second.heard == 1; }));
  // Removing the last returns once the storage has let go: every delivery is done.
  EXPECT_EQ(source->RemoveNotifier(&first), S_OK);
  EXPECT_EQ(source->RemoveNotifier(&second), S_OK);
  // Checked after the removals, when no delivery can still be on its way. One commit heard twice
  // would mean two registrations.
  EXPECT_EQ(second.heard, 1) << "the configuration was registered twice";
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(second.refs, 1u);
}

TEST_F(ImportExportTest, ANotifierThatCannotBeKeptLeavesNoRegistration) {
  Attach();
  auto* source = static_cast<IcfxChangeListSource*>(configuration);
  FakeNotifier probe, refused;
  // Adds a harmless notifier to learn the allocation point that keeping one passes through.
  const std::string keeping = orbtestpoints::OnePoint("TestHook", "CcfxCfgConfigurationImport.cpp", [&] {
    ASSERT_EQ(source->AddNotifier(&probe), S_OK);
  });
  // Takes the probe out again, so the armed call starts with no notifier, as the recorded one did.
  ASSERT_EQ(source->RemoveNotifier(&probe), S_OK);
  orbtestpoints::ArmPoint(keeping);
  EXPECT_EQ(source->AddNotifier(&refused), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_TRUE(orbtestpoints::TakeLockdown());
  EXPECT_EQ(refused.refs, 1u);
  EXPECT_EQ(ConfigurationTestAccess::Notifiers(*configuration), 0u);
  EXPECT_EQ(ConfigurationTestAccess::References(*configuration), 2) << "the storage still holds the configuration";
}

// ---- Export

TEST_F(ImportExportTest, ExportPassesOnTheObjectsTheExpertsAllow) {
  AttachImporting();
  ScriptDeviceExperts();
  const cfxID allowed = StoredObject(kDeviceID);
  const cfxID refused = StoredObject(kDeviceID);
  const cfxID lone = StoredObject(kMeasurementID);
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  // Refused by S_FALSE, a success code: it leaves the object out without making the export fail.
  exportAnswers[refused] = S_FALSE;
  IcfxObject* probe = nullptr;
  // The storage's own code for an unknown ID is taken here, because the export is expected to pass
  // it on unchanged.
  const HRESULT notFound = storage->GetObject(kUnknownID, &probe);
  ASSERT_TRUE(FAILED(notFound));

  // Built from what the storage really holds, so objects that were there before the test are
  // expected as well.
  std::vector<cfxID> everyAllowed;
  for (const cfxID& id : AllObjects())
    if (!cfxIsEqualGuid(id, refused)) everyAllowed.push_back(id);
  struct Row {
    const char* what;
    std::vector<cfxID> ids;
    HRESULT result;
    std::vector<cfxID> exported;  // empty: the storage is not asked
  };
  // Refused objects drop out and the rest keep their order: lone, refused, allowed is exported as
  // lone, allowed. If nothing is left the answer is S_FALSE and no file is written. With the
  // unknown ID in the middle, lone is not exported either.
  const Row rows[] = {
      {"by IDs, in order", {lone, refused, allowed}, S_OK, {lone, allowed}},
      {"every one refused", {refused}, S_FALSE, {}},
      {"an unknown ID ends it", {lone, kUnknownID, allowed}, notFound, {}},
      {"count 0: every object", {}, S_OK, everyAllowed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    importing->exports = 0;
    script.ClearCalls(kDeviceA);
    std::vector<cfxID> ids = row.ids;
    // An empty list is passed as count 0 with a null array, which asks for the whole configuration
    // and is not a bad input.
    EXPECT_EQ(config->ExportToFile(static_cast<uint32_t>(ids.size()), ids.empty() ? nullptr : ids.data(), L"out.cfx"),
              row.result);
    EXPECT_EQ(importing->exports, row.exported.empty() ? 0 : 1);
    if (!row.exported.empty()) {
      EXPECT_EQ(Names(importing->exported), Names(row.exported));
      EXPECT_EQ(importing->exportedFile, L"out.cfx");
    }
  }

  // All objects: every one is asked, and the first failure is the result although
  // later objects are allowed.
  exportAnswers[allowed] = E_ACCESSDENIED;
  exportAnswers[refused] = S_OK;
  importing->exports = 0;
  script.ClearCalls(kDeviceA);
  EXPECT_EQ(config->ExportToFile(0, nullptr, L"out.cfx"), E_ACCESSDENIED);
  // Both devices made here were put to the expert, although one of them had failed. At least,
  // because the storage may hold other devices.
  EXPECT_GE(script.Count(kDeviceA, "Export"), 2) << "the loop ended at the failure";
  EXPECT_EQ(importing->exports, 0);

  // Bad inputs change nothing.
  cfxID one[] = {lone};
  EXPECT_EQ(config->ExportToFile(1, one, nullptr), E_POINTER);
  EXPECT_EQ(config->ExportToFile(1, nullptr, L"out.cfx"), E_POINTER);
  EXPECT_EQ(importing->exports, 0);
  Detach();
  Attach();
  // The configuration now sits directly on the fixture's storage, without the wrapper that could
  // write files.
  EXPECT_EQ(config->ExportToFile(1, one, L"out.cfx"), E_FAIL) << "the in-process storage writes no file";
  EXPECT_EQ(configuration->DependencyQuery(0), E_FAIL) << "nor answers the dependency query";
}

// ---- Import

TEST_F(ImportExportTest, AnImportPassesTheExpertsByDictionaryVersionAndHandsTheChangesBack) {
  AttachImporting();
  ScriptDeviceExperts();
  const uint32_t version = RegisterCoreAt(3);
  const wchar_t* const file = L"/import/configuration-one.cfx";
  struct Row {
    const char* what;
    uint32_t fileVersion;
    BOOL inProcess;
    int imports, oldImports;
  };
  // With version 3 registered, a file at 4 is left out and no expert is asked, one at 3 goes to
  // Import, and one at 2 goes to ImportOld.
  const Row rows[] = {
      {"newer: left out", version + 1, 1, 0, 0},
      {"equal", version, 0, 1, 0},
      {"older", version - 1, 1, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script.ClearCalls(kDeviceA);
    const cfxID id = StoredObject(kDeviceID);
    ImportsObject(id, row.fileVersion);
    IcfxChangeList* list = nullptr;
    // A file with a newer dictionary is no error: the import succeeds and a change list is still
    // handed out.
    ASSERT_EQ(Import(row.inProcess, file, &list), S_OK);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(script.Count(kDeviceA, "Import"), row.imports);
    EXPECT_EQ(script.Count(kDeviceA, "ImportOld"), row.oldImports);
    EXPECT_EQ(list->HasChanges(), S_OK) << "the import's changes are the caller's";
    cfxChangeSource source{};
    ASSERT_EQ(list->GetInfo(&source), S_OK);
    // The kind follows the inProcess argument, so rows with both values are needed.
    EXPECT_EQ(source.kind, row.inProcess ? 8u : 7u);
    // The name in the change source is cut to 15 characters, here "/import/configu", while the
    // storage gets the full path.
    EXPECT_EQ(std::wstring(source.name), std::wstring(file, 15));
    list->Release();
    EXPECT_EQ(importing->imported.back(), file);
    // No import may leave the configuration's experts disabled, or later changes would go past
    // them.
    EXPECT_FALSE(ConfigurationTestAccess::ExpertsDisabled(*configuration));
  }
}

TEST_F(ImportExportTest, AFailedImportLeavesNothingPendingAndTheOutputUntouched) {
  AttachImporting();
  ScriptDeviceExperts();
  const uint32_t version = RegisterCoreAt(3);
  struct Row {
    const char* what;
    HRESULT read;  // the storage's answer to the import
    bool expertAgrees;
    bool handsOver;
    HRESULT result;
    bool pendingKept;
  };
  // What matters is whether the read succeeded. Once it has, any later failure reverts the
  // storage, so the pending object disappears. If the read itself failed, nothing is reverted and
  // what was pending before stays pending.
  const Row rows[] = {
      {"an expert refuses: reverted", S_OK, false, true, E_ACCESSDENIED, false},
      {"the file cannot be read: nothing to undo", E_INVALIDARG, true, true, E_INVALIDARG, true},
      {"the changes cannot be handed over: reverted", S_OK, true, false, E_NOINTERFACE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    script.SetStep(kDeviceA, "Import", {expertscript::Action::kAnswer, row.expertAgrees ? S_OK : E_ACCESSDENIED});
    // When false, the wrapper cannot give its changes away, so the import fails after the experts
    // have agreed.
    importing->handsOver = row.handsOver;
    const cfxID id = StoredObject(kDeviceID);
    ImportsObject(id, version);
    // Has to follow ImportsObject, which sets the same function. It refers to this row and is
    // replaced in the next round.
    if (FAILED(row.read)) importing->import = [&](IcfxEnumDictionaryDependency**, IcfxEnumObject**) { return row.read; };
    IcfxChangeList* list = kListUntouched;
    EXPECT_EQ(Import(1, L"in.cfx", &list), row.result);
    EXPECT_EQ(list, kListUntouched);
    EXPECT_EQ(Exists(id), row.pendingKept);
    // Clears what the row left pending, above all the object kept by the failed read, before the
    // next row.
    ASSERT_EQ(storage->Revert(), S_OK);
  }

  // Bad inputs: the storage is not asked.
  importing->imported.clear();
  IcfxChangeList* list = kListUntouched;
  EXPECT_EQ(Import(1, nullptr, &list), E_POINTER);
  EXPECT_EQ(Import(1, L"in.cfx", nullptr), E_POINTER);
  EXPECT_TRUE(importing->imported.empty());
  Detach();
  Attach();
  EXPECT_EQ(Import(1, L"in.cfx", &list), E_FAIL) << "the in-process storage imports nothing";
  EXPECT_EQ(list, kListUntouched);
  Detach();
  HRESULT made = E_FAIL;
  configuration = new CcfxCfgConfiguration(registrar, nullptr, 0, made);
  ASSERT_EQ(made, S_OK);
  config = configuration;
  EXPECT_EQ(Import(1, L"in.cfx", &list), E_FAIL) << "without a storage";
}

// Both run over a whole configuration: 20,000 objects, 100,000 with CFX_LONG_TESTS.
// Every tenth is a device, whose experts take its import and refuse its export.
TEST_F(ImportExportTest, ImportAndExportRunOverAWholeConfiguration) {
  AttachImporting();
  ScriptDeviceExperts();
  // Only the first device expert refuses. One refusal is enough, although the other still allows
  // the object.
  script.SetStep(kDeviceA, "Export", {expertscript::Action::kAnswer, S_FALSE});
  const int total = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000;
  const uint32_t version = RegisterCoreAt(3);
  // Counted before anything is made, since the export will also contain what the storage already
  // held.
  const size_t before = AllObjects().size();
  std::vector<IcfxObject*> made;
  made.reserve(total);
  for (int i = 0; i < total; ++i) {
    IcfxObject* object = nullptr;
    // Every tenth object, from i = 0, is a device: 2,000 of 20,000.
    ASSERT_EQ(storage->CreateInstance(CoreClassGuid(i % 10 == 0 ? kDeviceID : kMeasurementID), 1, &object), S_OK);
    made.push_back(object);
  }
  importing->import = [&](IcfxEnumDictionaryDependency** dictionaries, IcfxEnumObject** objects) {
    *objects = Objects(made);
    *dictionaries = Dictionaries({{kCfxCoreDictionaryID, version, version}});
    return S_OK;
  };
  IcfxChangeList* list = nullptr;
  ASSERT_EQ(Import(0, L"whole.cfx", &list), S_OK);
  EXPECT_EQ(script.Count(kDeviceA, "Import"), total / 10);
  EXPECT_EQ(list->HasChanges(), S_OK);
  list->Release();
  // The references are kept until here because the import's function hands these objects out.
  for (IcfxObject* object : made) object->Release();

  EXPECT_EQ(config->ExportToFile(0, nullptr, L"whole.cfx"), S_OK);
  // With 20,000 made and 2,000 devices refused, 18,000 are exported on top of those that were
  // there before.
  EXPECT_EQ(importing->exported.size(), before + total - total / 10);
}

// The storage's hand-over commits the import's changes: a full disk at a write of
// the file fails the import, and nothing of it stays pending to go out with the
// next commit.
TEST_F(ImportExportTest, AFullDiskAtTheHandOverFailsTheImportAndLeavesNothingPending) {
  AttachImporting();
  ScriptDeviceExperts();
  const cfxID id = StoredObject(kDeviceID);
  ImportsObject(id, RegisterCoreAt(3));
  IcfxChangeList* list = kListUntouched;
  {
    // Lives only in this block, so the checks and the tear-down after it write to a working file
    // again.
    FailingFile full(std::filesystem::path(path).filename().string(), OrbFileOp::kWrite);
    EXPECT_EQ(Import(1, L"in.cfx", &list), CFX_E_DISKFULL);
    // Shows that a write really was made to fail, so the error above comes from the file.
    EXPECT_GE(full.failed, 1);
  }
  EXPECT_EQ(list, kListUntouched);
  EXPECT_FALSE(Exists(id)) << "the failed import's object is still pending";
}

// A thread whose quantum a managed thread took over is refused at once: the file is
// not read.
TEST_F(ImportExportTest, AnImportRefusedTheQuantumLockDoesNothing) {
  AttachImporting();
  CcfxQuantumLock* lock = ConfigurationTestAccess::QuantumLock(*configuration);
  QuantumLockTestAccess::SetSlice(*lock, 5);
  // The test's thread takes the quantum first, so that it can lose it to the other thread.
  ASSERT_EQ(lock->QLock(), S_OK);
  constexpr cfxID kHolder = {0x11, 0x22, 0x33, {1, 1, 1, 1, 1, 1, 1, 1}};
  std::promise<void> tookOver, release;
  std::thread managed([&] {
    configuration->GetTransactionLock(kHolder);
    lock->QLock();
    tookOver.set_value();
    // Waits with a limit, so the thread goes on to release its locks even if the signal never
    // comes.
    release.get_future().wait_for(kDeadline);
    lock->QUnlock();
    configuration->ReleaseTransactionLock(kHolder);
  });
  // Also limited: a takeover that does not happen fails the test here without blocking this wait
  // for good.
  const bool over = tookOver.get_future().wait_for(kDeadline) == std::future_status::ready;
  EXPECT_TRUE(over) << "the managed thread did not take the lock over";
  // A condition and not an ASSERT, because leaving the function early would destroy a thread that
  // has not been joined, which ends the program.
  if (over) {
    IcfxChangeList* list = kListUntouched;
    EXPECT_EQ(Import(1, L"in.cfx", &list), CFX_E_LOCKDENIED);
    // The quantum is asked for before the storage, so the refused import has not even opened the
    // file.
    EXPECT_TRUE(importing->imported.empty());
    EXPECT_EQ(list, kListUntouched);
  }
  release.set_value();
  managed.join();
}

}  // namespace
}  // namespace cfxtest
