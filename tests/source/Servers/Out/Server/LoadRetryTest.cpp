// When the service's load is tried again: only failures that can pass, after
// pauses that double to a ceiling, and never past a bound in all.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/cfxLoadRetry.h"

namespace svrtest {
namespace {

using std::chrono::milliseconds;

TEST(LoadRetry, OnlyAFailureThatCanPassIsTriedAgainAndNeverPastTheBound) {
  const struct {
    HRESULT failure;
    bool passes;
  } table[] = {
      {CFX_E_READONLYFILE, true}, {CFX_E_SERVERBUSY, true},      {E_FAIL, true},
      {CFX_E_DATABASE, false},    {CFX_E_INCOMPATIBLESCHEMA, false}, {CFX_E_DISKFULL, false},
      {E_OUTOFMEMORY, false},     {E_INVALIDARG, false},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message() << std::hex << row.failure);
    CfxLoadRetry retry;
    std::vector<milliseconds> pauses;
    while (const std::optional<milliseconds> pause = retry.After(row.failure)) pauses.push_back(*pause);
    if (!row.passes) {
      EXPECT_TRUE(pauses.empty());
      continue;
    }
    std::vector<milliseconds> expected = {milliseconds(250), milliseconds(500), milliseconds(1000),
                                          milliseconds(2000)};
    expected.resize(18, milliseconds(4000));  // 59.75 s of pauses: one more would pass a minute
    EXPECT_EQ(pauses, expected);
    EXPECT_FALSE(retry.After(row.failure)) << "a retry that gave up stays given up";
  }
}

}  // namespace
}  // namespace svrtest
