#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/Lockdown.h"
#include "support/TimingScope.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

using zk::qal::String;
using zk::qal::osdep::NamedEvent;

// Run as a child: reports the failure in its own process.
TEST(LockdownChild, Report) {
  if (std::getenv("CFX_LOCKDOWN_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child of another test";
  cfxReportAllocationFailure("HRESULT CX::Grow(u32)");
  std::fflush(nullptr);
  ::_exit(0);
}

TEST(Lockdown, AFailureInOneProcessIsSeenInAnother) {
  NamedEvent lockdown(String(kLockdownEventName), true, false);
  EXPECT_FALSE(lockdown.isSet());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("CFX_LOCKDOWN_CHILD", "1", 1);
    const char* args[] = {"/proc/self/exe", "--gtest_filter=LockdownChild.Report", nullptr};
    ::execv(args[0], const_cast<char* const*>(args));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lockdown.isSet());
}

TEST(Lockdown, ReportingWithTracingOffStillSetsTheEventAndWritesNothing) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  cfxReportAllocationFailure("void F()");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(NamedEvent(String(kLockdownEventName), true, false).isSet());
}

TEST(Lockdown, AnEventOpenedWithTheOtherModeDoesNotEscape) {
  NamedEvent wrongMode(String(kLockdownEventName), false, false);
  cfxReportAllocationFailure("void F()");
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
