#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "tests/zk/qal/osdep/ChildProcess.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

namespace test = zk::qal::osdep::test;
using zk::qal::String;
using zk::qal::osdep::NamedEvent;

// Reports run in child processes: the reporter keeps the lockdown event open
// until it exits, which would leak into the other tests of this process.
// Exit status 0 when the report behaved, 2 when it wrote anything, 3 when the
// event is not set afterwards in the reporting process itself.
TEST(LockdownChild, Report) {
  const char* check = std::getenv("CFX_LOCKDOWN_CHECK");
  if (check == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cfxReportAllocationFailure("HRESULT CX::Grow(u32)");
  const bool quiet = testing::internal::GetCapturedStdout().empty() && testing::internal::GetCapturedStderr().empty();
  int status = quiet ? 0 : 2;
  if (status == 0 && std::string_view(check) == "set" && !NamedEvent(String(kLockdownEventName), true, false).isSet())
    status = 3;
  std::exit(status);  // runs the exit handlers, which close the event the reporter kept
}

int Report(const char* check) {
  return test::WaitFor(test::StartSelf("LockdownChild.Report", {{"CFX_LOCKDOWN_CHECK", check}}));
}

TEST(Lockdown, AFailureInOneProcessIsSeenInAnother) {
  NamedEvent lockdown(String(kLockdownEventName), true, false);
  EXPECT_FALSE(lockdown.isSet());
  EXPECT_EQ(Report("set"), 0) << "with tracing off: sets the event, writes nothing";
  EXPECT_TRUE(lockdown.isSet());
}

TEST(Lockdown, TheReportOutlivesTheReportersOwnObject) {
  EXPECT_EQ(Report("set"), 0);
}

TEST(Lockdown, AnEventOpenedWithTheOtherModeDoesNotEscape) {
  NamedEvent wrongMode(String(kLockdownEventName), false, false);
  EXPECT_EQ(Report("none"), 0) << "the refused open is not thrown out of the reporter";
  EXPECT_FALSE(wrongMode.isSet());
}

TEST(TimingScope, StaysOffAndPrintsNothing) {
  EXPECT_FALSE(cfxIsTimingEnabled());
  CcfxTimingScope scope;
  scope.function = "F";
  scope.component = "C";
  scope.description = "D";
  scope.enabled = 1;
  testing::internal::CaptureStdout();
  for (uint8_t xml : {0, 1}) {
    scope.xml = xml;
    scope.Start();
    scope.Stop();
  }
  cfxTimingPrint(&scope, "text");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(scope.total, 0.0);
  EXPECT_EQ(scope.count, 0u);
  EXPECT_EQ(scope.running, nullptr);
  EXPECT_FALSE(cfxIsTimingEnabled());
}

}  // namespace
