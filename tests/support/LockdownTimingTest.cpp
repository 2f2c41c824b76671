#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"
#include "tests/common/ChildProcess.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

namespace test = zk::qal::osdep::test;
using zk::qal::String;
using zk::qal::osdep::NamedEvent;

// Reports run in child processes: the reporter keeps the lockdown event open
// until it exits, which would leak into the other tests of this process.
// CFX_LOCKDOWN_CHECK "set": with tracing off nothing is written and the event
// is set afterwards in the reporting process itself; "traced": with failures
// traced to standard error, the one line, cut to its 255-byte buffer; "none":
// the report only returns. Exit status 0 when that held.
TEST(LockdownChild, Report) {
  const char* check = std::getenv("CFX_LOCKDOWN_CHECK");
  if (check == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  const std::string_view mode(check);
  const std::string signature = mode == "traced" ? std::string(300, 'x') : "HRESULT CX::Grow(u32)";
  if (mode == "traced") cfTraceInitialize(kCfTraceFailure, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  cfxReportAllocationFailure(signature.c_str());
  const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
  bool ok = true;
  if (mode == "set")
    ok = out.empty() && err.empty() && NamedEvent(String(kLockdownEventName), true, false).isSet();
  if (mode == "traced")
    ok = out.empty() && err == "  " + ("Memory allocation failure in " + signature).substr(0, 255) + "\n";
  std::exit(ok ? 0 : 1);  // runs the exit handlers, which close the event the reporter kept
}

int Report(const char* check) {
  return test::WaitFor(test::StartSelf("LockdownChild.Report", {{"CFX_LOCKDOWN_CHECK", check}}));
}

TEST(Lockdown, AFailureInOneProcessIsSeenInAnother) {
  NamedEvent lockdown(String(kLockdownEventName), true, false);
  EXPECT_FALSE(lockdown.isSet());
  EXPECT_EQ(Report("set"), 0);
  EXPECT_TRUE(lockdown.isSet());
}

TEST(Lockdown, TheReportOutlivesTheReportersOwnObject) {
  EXPECT_EQ(Report("set"), 0);
}

TEST(Lockdown, AFailureIsTracedWhenFailuresAreTraced) {
  EXPECT_EQ(Report("traced"), 0);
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
