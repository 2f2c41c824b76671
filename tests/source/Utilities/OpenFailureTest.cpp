// A settings file that cannot be opened (its test points fired as allocation
// failures, or a directory in its place) fails the call with every output left
// as it was; a text that cannot be copied out fails the call too. The names of
// the points are recorded from a normal run by the hook recorder, then each one
// is configured through the real hook file in a private installation and fired.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Utilities/cfxSettings.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Lockdown.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Utilities/DataFiles.h"
#include "zk/qal/osdep/NamedEvent.h"

namespace {

// A settings file whose side file does not match, so that the open is tried
// twice and passes both of its points.
void MismatchingSettings() {
  utiltest::MakeDataDir();
  cfxtest::WriteBytes(utiltest::DataFile("tessel.ini"), "[STORAGE]\nNumCheckpoints = 7\n");
  cfxtest::WriteBytes(utiltest::DataFile("tessel.cf5"), std::string(16, 'x'));
}

HRESULT ReadSettings(uint32_t* checkpoints, utiltest::Text& suffix) {
  return cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, suffix.out(),
                              nullptr, 0, nullptr, nullptr, nullptr, checkpoints, nullptr);
}

}  // namespace

TEST(OpenFailureChild, Run) {
  const char* point = std::getenv("CFX_OPEN_POINT");
  if (point == nullptr) GTEST_SKIP() << "runs only as the child of an open failure test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini")
      << "[Hook]\nName=" << point << "\nSimulateMemoryAllocationFailure=true\n";
  cfxRefreshHook();
  MismatchingSettings();
  uint32_t checkpoints = 99;
  utiltest::Text suffix;
  EXPECT_EQ(ReadSettings(&checkpoints, suffix), E_OUTOFMEMORY);
  // A failed copy of a text leaves that output alone; the others are filled.
  const bool copying = std::string(point).find("cfxMemory.cpp") != std::string::npos;
  EXPECT_EQ(checkpoints, copying ? 100u : 99u);
  EXPECT_FALSE(suffix.written());
  zk::qal::osdep::NamedEvent lockdown(zk::qal::String(kLockdownEventName), true, false);
  EXPECT_TRUE(lockdown.tryWait());
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildDone);
}

TEST(OpenFailure, EveryFailingPointAndAnUnopenableFileFailTheCall) {
  MismatchingSettings();
  uint32_t checkpoints = 0;
  utiltest::Text suffix;
  cfxtest::RecordHooks(true);
  ASSERT_EQ(ReadSettings(&checkpoints, suffix), S_OK);
  cfxtest::RecordHooks(false);
  EXPECT_EQ(checkpoints, 100u);
  std::vector<std::string> points;
  for (const std::string& name : cfxtest::RecordedPoints("TestHookNT"))
    if (name.find("cfxValidatedIni.cpp") != std::string::npos || name.find("cfxMemory.cpp") != std::string::npos)
      points.push_back(name);
  ASSERT_EQ(points.size(), 3u);
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    EXPECT_EQ(point.rfind("TestHookNT\"", 0), 0u);
    namespace child = zk::qal::osdep::test;
    const int status = child::WaitFor(child::StartSelf("OpenFailureChild.Run", {{"CFX_OPEN_POINT", point}}));
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    EXPECT_EQ(status, kChildDone);
  }

  // A directory where the file should be cannot be opened, even anew.
  std::filesystem::remove(utiltest::DataFile("tessel.ini"));
  std::filesystem::remove(utiltest::DataFile("tessel.cf5"));
  std::filesystem::create_directory(utiltest::DataFile("tessel.ini"));
  checkpoints = 99;
  utiltest::Text unread;
  EXPECT_EQ(ReadSettings(&checkpoints, unread), E_FAIL);
  EXPECT_EQ(checkpoints, 99u);
  EXPECT_FALSE(unread.written());
}
