// Attaching a storage: observers asked first, the registrar told, the experts'
// start-up passes; and the change-list notifiers the configuration passes each
// committed list on to.
#include <future>
#include <thread>

#include "support/Lockdown.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using AttachTest = ConfigTest;

constexpr HRESULT kVeto = static_cast<HRESULT>(0x80070005u);

std::wstring UrlOf(IcfxStorage* attached) {
  wchar_t* url = nullptr;
  EXPECT_EQ(attached->GetURL(&url), S_OK);
  std::wstring text = url != nullptr ? url : L"";
  cfxFree(url);
  return text;
}

TEST_F(AttachTest, AnObserverVetoesTheAttachBeforeAnythingChangesAndAThrowerHasNoSay) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  FakeObserver agrees, throws(S_OK, true), vetoes(kVeto), after;
  for (FakeObserver* observer : {&agrees, &throws, &vetoes, &after})
    ASSERT_EQ(fresh->AddConfigurationObserver(observer), S_OK);
  registrar.paths.clear();

  EXPECT_EQ(fresh->SetStorage(storage), kVeto);
  EXPECT_EQ(agrees.changing, 1);
  EXPECT_EQ(throws.changing, 1) << "a throwing observer is passed over, not the end";
  EXPECT_EQ(vetoes.changing, 1);
  EXPECT_EQ(after.changing, 0) << "the first veto ends the attach";
  EXPECT_EQ(agrees.offered, static_cast<IcfxStorage*>(storage));
  EXPECT_TRUE(registrar.paths.empty()) << "the registrar learns no path of a vetoed storage";
  EXPECT_EQ(ConfigurationTestAccess::Storage(*fresh), nullptr);
  EXPECT_EQ(static_cast<IcfxConfiguration3*>(fresh)->GetURL(nullptr), E_FAIL);
  EXPECT_EQ(agrees.changed, 0);

  EXPECT_EQ(fresh->RemoveConfigurationObserver(&vetoes), S_OK);
  EXPECT_EQ(fresh->RemoveConfigurationObserver(&vetoes), E_FAIL);
  EXPECT_EQ(fresh->RemoveConfigurationObserver(nullptr), E_POINTER);
  EXPECT_EQ(vetoes.refs, 1u);
  EXPECT_EQ(fresh->SetStorage(storage), S_OK);
  for (FakeObserver* observer : {&agrees, &throws, &after}) {
    EXPECT_EQ(observer->changed, 1);
  }
  ASSERT_EQ(registrar.paths.size(), 1u);
  EXPECT_EQ(registrar.paths[0], UrlOf(storage));
  EXPECT_EQ(ConfigurationTestAccess::Storage(*fresh), static_cast<IcfxStorage*>(storage));
  Destroy(fresh);
  for (FakeObserver* observer : {&agrees, &throws, &vetoes, &after}) EXPECT_EQ(observer->refs, 1u);
}

TEST_F(AttachTest, TheAttachStopsAtEachEarlierFailure) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  EXPECT_EQ(fresh->SetStorage(nullptr), E_POINTER);
  registrar.setConfigFileAnswer = kVeto;
  EXPECT_EQ(fresh->SetStorage(storage), kVeto);
  EXPECT_EQ(ConfigurationTestAccess::Storage(*fresh), nullptr);
  registrar.setConfigFileAnswer = S_OK;

  // Copying the observers to call them outside the lock needs memory.
  const std::string copying = orbtestpoints::OnePoint("TestHook", "CcfxCfgConfigurationAttach.cpp", [&] {
    EXPECT_EQ(fresh->SetStorage(storage), S_OK);
  });
  CcfxCfgConfiguration* second = MakeConfiguration();
  orbtestpoints::ArmPoint(copying);
  EXPECT_EQ(second->SetStorage(storage), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(ConfigurationTestAccess::Storage(*second), nullptr);
  EXPECT_TRUE(cfxInLockdown());
  Destroy(second);
  Destroy(fresh);
}

TEST_F(AttachTest, TheModeWordDecidesWhetherTheExpertsStayEnabled) {
  const struct {
    uint32_t mode;
    BOOL offline;
    bool disabled;
  } table[] = {
      {0, 0, false},
      {CcfxCfgConfiguration::kModeNoStartupRun, 0, false},
      {CcfxCfgConfiguration::kModeExpertsStayDisabled, 0, true},
      {CcfxCfgConfiguration::kModeExpertsStayDisabled | CcfxCfgConfiguration::kModeNoStartupRun, 0, true},
      // An offline configuration starts no expert and leaves the flag as it was made.
      {CcfxCfgConfiguration::kModeExpertsStayDisabled, 1, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << "mode " << row.mode << " offline " << row.offline);
    CcfxCfgConfiguration* fresh = MakeConfiguration(row.offline);
    fresh->SetMode(row.mode);
    EXPECT_EQ(fresh->SetStorage(storage), S_OK);
    EXPECT_EQ(ConfigurationTestAccess::ExpertsDisabled(*fresh), row.disabled);
    Destroy(fresh);
  }
}

// The heap-buffer test points of the schema passes that a SetStorage reaches.
std::vector<std::string> HeapPoints(CcfxCfgConfiguration* configuration, CcfxOrbStorage* storage) {
  std::vector<std::string> found;
  for (const std::string& point :
       orbtestpoints::PointsReached("TestHookNT", [&] { EXPECT_EQ(configuration->SetStorage(storage), S_OK); }))
    if (point.find("CcfxCfgConfigurationAttach.cpp") != std::string::npos) found.push_back(point);
  return found;
}

// The schema-change records come in a buffer of 100 on the stack; only more need a
// heap buffer, whose allocation can fail without failing the attach. The passes
// give the quantum lock back.
TEST_F(AttachTest, MoreThanAHundredSchemaRecordsAreReadIntoAHeapBuffer) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  std::vector<_cfxStorageUpgrade> upgrades(101, _cfxStorageUpgrade{kCfxCoreDictionaryID, 1, 2});
  ASSERT_EQ(storage->SetUpgradeInfo(100, upgrades.data()), S_OK);
  EXPECT_TRUE(HeapPoints(fresh, storage).empty());

  ASSERT_EQ(storage->SetUpgradeInfo(101, upgrades.data()), S_OK);
  StorageTestAccess::SetDowngradeInfo(
      *storage, std::vector<_cfxStorageDowngrade>(101, _cfxStorageDowngrade{kCfxCoreDictionaryID, 2, 1}));
  const std::vector<std::string> heap = HeapPoints(fresh, storage);
  ASSERT_EQ(heap.size(), 1u) << "one heap buffer site serves both passes";
  orbtestpoints::ArmPoint(heap[0]);
  EXPECT_EQ(fresh->SetStorage(storage), S_OK);
  EXPECT_EQ(orbtestpoints::Reached(heap[0]), 2u) << "the upgrade and the downgrade pass";
  orbtestpoints::ArmPoint("none");
  EXPECT_TRUE(cfxInLockdown());

  // Another thread's attach takes the quantum, which no pass may have kept.
  std::promise<void> attached;
  std::thread other([&] {
    EXPECT_EQ(fresh->SetStorage(storage), S_OK);
    attached.set_value();
  });
  if (attached.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    other.detach();
    FAIL() << "a pass kept the quantum lock";
  }
  other.join();
  Destroy(fresh);
}

// ---- Change-list notifiers

// Makes one change through the configuration and commits it in the storage.
void CommitOneChange(IcfxConfiguration3* config, CcfxOrbStorage* storage) {
  IcfxObject* object = nullptr;
  ASSERT_EQ(config->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
  object->Release();
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
}

// Lets every list committed so far be delivered and dropped: a probe hears one more
// commit, and its removal, which the observer thread applies only after that
// delivery pass, returns once the storage has let go.
void Drain(CcfxCfgConfiguration* configuration, CcfxOrbStorage* storage) {
  FakeNotifier probe;
  ASSERT_EQ(static_cast<IcfxChangeListSource*>(configuration)->AddNotifier(&probe), S_OK);
  CommitOneChange(configuration, storage);
  EXPECT_TRUE(WaitUntil([&] { return probe.heard == 1; }));
  EXPECT_EQ(static_cast<IcfxChangeListSource*>(configuration)->RemoveNotifier(&probe), S_OK);
}

TEST_F(AttachTest, ACommittedListReachesEveryNotifierOnTheObserverThread) {
  FakeNotifier first, second;
  const int32_t before = ConfigurationTestAccess::References(*configuration);
  ASSERT_EQ(static_cast<IcfxChangeListSource*>(configuration)->AddNotifier(&first), S_OK);
  ASSERT_EQ(static_cast<IcfxChangeListSource*>(configuration)->AddNotifier(&second), S_OK);
  EXPECT_EQ(ConfigurationTestAccess::References(*configuration), before) << "the registration keeps it alive";

  CommitOneChange(config, storage);
  ASSERT_TRUE(WaitUntil([&] { return first.heard == 1 && second.heard == 1; })) << "the list did not arrive";
  for (FakeNotifier* notifier : {&first, &second}) {
    ASSERT_EQ(notifier->Threads().size(), 1u);
    EXPECT_NE(notifier->Threads()[0], std::this_thread::get_id()) << "delivered on the committing thread";
  }

  // One of two goes: the configuration stays registered and the other still hears.
  auto* source = static_cast<IcfxChangeListSource*>(configuration);
  EXPECT_EQ(source->RemoveNotifier(&first), S_OK);
  EXPECT_EQ(first.refs, 1u);
  CommitOneChange(config, storage);
  ASSERT_TRUE(WaitUntil([&] { return second.heard == 2; }));
  EXPECT_EQ(first.heard, 1);

  // The last goes: the call returns once the storage has let go of the configuration.
  EXPECT_EQ(source->RemoveNotifier(&second), S_OK);
  EXPECT_EQ(ConfigurationTestAccess::References(*configuration), before);
  EXPECT_EQ(source->RemoveNotifier(&second), E_FAIL);
  EXPECT_EQ(source->RemoveNotifier(nullptr), E_POINTER);
  EXPECT_EQ(ConfigurationTestAccess::Notifiers(*configuration), 0u);
  Drain(configuration, storage);
  EXPECT_EQ(second.heard, 2);
  EXPECT_EQ(second.refs, 1u);
}

// A notifier that removes itself (or another) while it is told, as a client's facade
// does when its last reference goes inside a callback.
class RemovingNotifier final : public IcfxChangeListNotifier {
 public:
  RemovingNotifier(IcfxChangeListSource* source, IcfxChangeListNotifier* removed) : source_(source), removed_(removed) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT NotifyChanges(IcfxChangeList*) override {
    ++heard;
    if (answer == E_UNEXPECTED) answer = source_->RemoveNotifier(removed_ != nullptr ? removed_ : this);
    return S_OK;
  }
  std::atomic<uint32_t> refs{1};
  std::atomic<int> heard{0};
  std::atomic<HRESULT> answer{E_UNEXPECTED};

 private:
  IcfxChangeListSource* source_;
  IcfxChangeListNotifier* removed_;
};

// The removal asked during a delivery answers S_OK and holds: the list's other
// notifiers still hear it, nobody hears a later list twice, and the configuration's
// count and the notifiers' are as before.
TEST_F(AttachTest, ANotifierRemovedDuringADeliveryIsGoneAndTheRegistrationBalanced) {
  auto* source = static_cast<IcfxChangeListSource*>(configuration);
  const int32_t before = ConfigurationTestAccess::References(*configuration);
  const struct {
    const char* what;
    bool beside;
    bool removesTheOther;
  } table[] = {
      {"the only notifier removes itself", false, false},
      {"one of two removes itself", true, false},
      {"one removes the other, told after it", true, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    FakeNotifier other;
    RemovingNotifier remover(source, row.removesTheOther ? &other : nullptr);
    ASSERT_EQ(source->AddNotifier(&remover), S_OK);
    if (row.beside) {
      ASSERT_EQ(source->AddNotifier(&other), S_OK);
    }
    CommitOneChange(config, storage);
    ASSERT_TRUE(WaitUntil([&] { return remover.answer != E_UNEXPECTED; }));
    EXPECT_EQ(remover.answer, S_OK);
    Drain(configuration, storage);
    // The first list reached both; a notifier still there heard the drain's as well.
    EXPECT_EQ(other.heard, !row.beside ? 0 : row.removesTheOther ? 1 : 2) << "a notifier missed a list or heard one twice";
    EXPECT_EQ(remover.refs, row.removesTheOther ? 2u : 1u);
    EXPECT_EQ(other.refs, row.beside && !row.removesTheOther ? 2u : 1u);

    // Once a registration is in place again (the first drain), a later list and the
    // drain's reach who is left exactly once each.
    FakeNotifier later;
    ASSERT_EQ(source->AddNotifier(&later), S_OK);
    Drain(configuration, storage);
    const int heard = later.heard;
    CommitOneChange(config, storage);
    // The drain's probe must not take this list for its own.
    EXPECT_TRUE(WaitUntil([&] { return later.heard == heard + 1; }));
    Drain(configuration, storage);
    EXPECT_EQ(later.heard, heard + 2);
    EXPECT_EQ(remover.heard, row.removesTheOther ? 5 : 1);
    for (IcfxChangeListNotifier* left : {static_cast<IcfxChangeListNotifier*>(&later),
                                         static_cast<IcfxChangeListNotifier*>(&remover),
                                         static_cast<IcfxChangeListNotifier*>(&other)})
      source->RemoveNotifier(left);
    EXPECT_EQ(ConfigurationTestAccess::Notifiers(*configuration), 0u);
    EXPECT_EQ(ConfigurationTestAccess::References(*configuration), before) << "a reference leaked";
    EXPECT_EQ(remover.refs, 1u);
    EXPECT_EQ(later.refs, 1u);
  }
}

// Attaching a storage again moves the configuration's registration: the old storage
// keeps none, and the notifiers hear each later list once.
TEST_F(AttachTest, AttachingAgainMovesTheNotifierRegistration) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  ASSERT_EQ(fresh->SetStorage(storage), S_OK);
  const int32_t before = ConfigurationTestAccess::References(*fresh);
  FakeNotifier notifier;
  auto* source = static_cast<IcfxChangeListSource*>(fresh);
  ASSERT_EQ(source->AddNotifier(&notifier), S_OK);
  ASSERT_EQ(fresh->SetStorage(storage), S_OK);
  EXPECT_EQ(ConfigurationTestAccess::References(*fresh), before);
  Drain(configuration, storage);
  const int heard = notifier.heard;
  CommitOneChange(config, storage);
  EXPECT_TRUE(WaitUntil([&] { return notifier.heard == heard + 1; }));
  Drain(configuration, storage);
  // The commit's list and the drain's, each once.
  EXPECT_EQ(notifier.heard, heard + 2) << "a list was heard twice, or not at all";
  EXPECT_EQ(source->RemoveNotifier(&notifier), S_OK);
  EXPECT_EQ(ConfigurationTestAccess::References(*fresh), before);
  Destroy(fresh);
  Drain(configuration, storage);  // under ASan a call into the freed configuration ends the test
  EXPECT_EQ(notifier.heard, heard + 2);
}

// A configuration destroyed while registered takes its registration with it: the
// storage never calls a configuration that is gone.
TEST_F(AttachTest, ADestroyedConfigurationLeavesNoRegistrationBehind) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  ASSERT_EQ(fresh->SetStorage(storage), S_OK);
  FakeNotifier notifier;
  ASSERT_EQ(static_cast<IcfxChangeListSource*>(fresh)->AddNotifier(&notifier), S_OK);
  Destroy(fresh);
  EXPECT_EQ(notifier.refs, 1u);
  Drain(configuration, storage);  // under ASan a call into the freed configuration ends the test
  EXPECT_EQ(notifier.heard, 0);

  CcfxCfgConfiguration* unattached = MakeConfiguration();
  EXPECT_EQ(static_cast<IcfxChangeListSource*>(unattached)->RemoveNotifier(&notifier), E_FAIL);
  Destroy(unattached);
}

}  // namespace
}  // namespace cfxtest
