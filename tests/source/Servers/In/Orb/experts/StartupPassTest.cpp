// The resource experts' passes over the storage's schema changes when the
// configuration attaches it: every record to every expert, beyond what the
// first read holds; run also when mode 0x20 keeps experts off afterwards; not
// at all for an offline storage.
#include <gtest/gtest.h>

#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;

constexpr uint32_t kRecords = 101;

class StartupPassTest : public ExpertTest {
 protected:
  void SetUp() override {
    ExpertTest::SetUp();
    script.Script(kPlain, expertscript::Scripted(S_OK, true, expertscript::kEvery));
    std::vector<_cfxStorageUpgrade> upgrades(kRecords, _cfxStorageUpgrade{kLoose, 1, 2});
    ASSERT_EQ(storage->SetUpgradeInfo(kRecords, upgrades.data()), S_OK);
    StorageTestAccess::SetDowngradeInfo(*storage, std::vector<_cfxStorageDowngrade>(kRecords, {kLoose, 3, 2}));
  }
};

TEST_F(StartupPassTest, EveryRecordReachesEveryExpertOnline) {
  struct Case {
    const char* what;
    BOOL offline;
    uint32_t mode;
    int calls;
    bool disabledAfter;
  };
  const Case cases[] = {
      {"online", 0, CcfxCfgConfiguration::kModeNoStartupRun, int(kRecords), false},
      {"experts staying off", 0,
       CcfxCfgConfiguration::kModeExpertsStayDisabled | CcfxCfgConfiguration::kModeNoStartupRun, int(kRecords), true},
      {"offline", 1, CcfxCfgConfiguration::kModeNoStartupRun, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script.ClearCalls(kPlain);
    Attach(c.offline, c.mode);
    EXPECT_EQ(script.Count(kPlain, "Upgrade2"), c.calls);
    EXPECT_EQ(script.Count(kPlain, "Downgrade2"), c.calls);
    const std::vector<uint32_t> numbers = script.Seen(kPlain).numbers;
    if (c.calls != 0) {
      EXPECT_EQ(numbers.front(), 1u);
      EXPECT_EQ(numbers[1], 2u);
      EXPECT_EQ(numbers.back(), 2u);
    }
    EXPECT_EQ(ConfigurationTestAccess::ExpertsDisabled(*configuration), c.disabledAfter);
    Detach();
  }
}

}  // namespace
}  // namespace cfxtest
