// Every test point that creating, cloning and removing an object reaches, fired in
// turn: the operation either succeeds whole or fails leaving nothing behind — no
// record in the file (committed and reopened to see it), no entry in the pending
// list, no pending removal, no requested ID. Runs in a child process inside a test
// installation, where the hook configuration lives.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "source/Utilities/cfxTestHook.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Common/HookRecorder.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

// Arms a single test point: opening the stream truncates the file, so the new name replaces the
// previous one. The temporary stream is destroyed at the end of its statement, which flushes and
// closes the file before cfxRefreshHook runs.
void WriteHooks(const std::string& name, const char* action) {
  std::ofstream(TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << name << "\n" << action << "=true\n";
  cfxRefreshHook();
}

// Holds the state shared by all runs in the child. Each run starts from what the last one left in
// the file, so CheckAfter carries the expected record count forward.
class StorageFailureChild : public StorageTest {
 protected:
  // The state every run starts from: one committed device with its class object.
  void Baseline() {
    QuietHooks(true);
    IcfxObject* object = nullptr;
    ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &object), S_OK);
    object->GetID(&existing);
    object->Release();
    Commit();
    Reopen();
    records = database->getObjectCount(0, true);
    QuietHooks(false);
  }

  // Checks what a run left: with success the object is whole, with failure nothing.
  void CheckAfter(const char* site, HRESULT hr) {
    SCOPED_TRACE(site);
    QuietHooks(true);
    // The kind of operation is read from the site's name, so a new site that removes an object
    // needs "remove" in its name, and others must not contain it.
    const bool removal = std::string(site).find("remove") != std::string::npos;
    if (FAILED(hr)) {
      // The in-memory lists are checked before the commit below, while they still show what the
      // failed run itself left.
      EXPECT_EQ(StorageTestAccess::Pending(*storage)->HasChanges(), S_FALSE);
      EXPECT_EQ(StorageTestAccess::Removed(*storage), 0u);
      EXPECT_EQ(StorageTestAccess::Requested(*storage), 0u);
    }
    Commit();
    Reopen();
    int32_t expected = records;
    // With records at 5, a successful create or clone expects 6. A successful removal expects 5,
    // because the site has already undone it, and a failure also expects 5.
    if (SUCCEEDED(hr)) expected += removal ? 0 : 1;
    EXPECT_EQ(database->getObjectCount(0, true), expected);
    // Takes the actual count as the next base, so one mismatch is not reported again by every
    // later run.
    records = database->getObjectCount(0, true);
    IcfxObject* object = nullptr;
    EXPECT_EQ(storage->GetObject(existing, &object), S_OK) << "the existing object stays live";
    if (object != nullptr) object->Release();
    QuietHooks(false);
  }

  struct Site {
    const char* name;
    std::function<HRESULT()> run;
  };

  // The lambdas outlive this call, so device is captured by value, while existing is read through
  // this at the time of each run.
  std::vector<Site> Sites() {
    const GUID device = CoreClassGuid(kDeviceID);
    return {
        {"create",
         [this, device] {
           IcfxObject* object = nullptr;
           const HRESULT hr = storage->CreateInstance(device, 1, &object);
           if (object != nullptr) object->Release();
           return hr;
         }},
        {"create with a requested ID",
         [this, device] {
           const int32_t requested = 700;
           CcfxOrbObject* object = nullptr;
           const HRESULT hr = storage->InternalCreateInstanceWithGUID(device, nullptr, &requested, true, &object);
           if (object != nullptr) object->Release();
           return hr;
         }},
        {"clone",
         [this] {
           CcfxOrbObject* source = nullptr;
           // The lookup is only preparation for the clone, so it is kept quiet and the hooks are
           // live again just for CloneObject.
           QuietHooks(true);
           storage->InternalGetObject(existing, &source);
           QuietHooks(false);
           CcfxOrbObject* clone = nullptr;
           const HRESULT hr = storage->CloneObject(source, &clone, false, false);
           if (clone != nullptr) clone->Release();
           source->Release();
           return hr;
         }},
        {"remove",
         [this] {
           IcfxObject* object = nullptr;
           QuietHooks(true);
           storage->GetObject(existing, &object);
           QuietHooks(false);
           const HRESULT hr = storage->RemoveObject(object);
           object->Release();
           // A successful removal is undone, so the next run finds the object again.
           if (SUCCEEDED(hr)) {
             QuietHooks(true);
             // The earlier reference was released above, so the object is fetched anew for the
             // undo and released once more afterwards.
             storage->GetObjectNoTemporaryChecking(existing, &object);
             storage->UndoRemoveObjectChange(object);
             // Empties the pending list so that the commit in CheckAfter has no leftover change
             // from the removal and its undo.
             StorageTestAccess::Pending(*storage)->Clear();
             object->Release();
             QuietHooks(false);
           }
           return hr;
         }},
    };
  }

  // Runs each site once with recording on to learn which points it reaches, then once more per
  // point with that point armed. CheckAfter follows every run, including the recorded one.
  void FireAll(const std::string& kind, const char* action) {
    Baseline();
    for (const Site& site : Sites()) {
      RecordHooks(true);
      CheckAfter(site.name, site.run());
      RecordHooks(false);
      const std::vector<std::string> points = RecordedPoints(kind);
      // Only the allocation kind must yield points at every site; for the throwing kind an empty
      // list just means no armed runs.
      if (kind == "TestHookNT") {
        EXPECT_FALSE(points.empty()) << site.name << ": no allocation site";
      }
      for (const std::string& point : points) {
        SCOPED_TRACE(point);
        WriteHooks(point, action);
        const HRESULT hr = site.run();
        // Disarms the point before CheckAfter, whose own commit, reopen and lookup must not be
        // made to fail.
        WriteHooks("none", action);
        CheckAfter(site.name, hr);
      }
    }
  }

  // ID of the baseline device, which the clone and remove sites work on and which must stay live
  // after every run.
  GUID existing{};
  int32_t records = 0;
};

// Starts this same binary again, filtered to the child test, and passes the kind through the
// environment. Returns the exit code, or 128 plus the signal number if the child was killed:
// signal 11 gives 139.
int RunChild(const char* kind) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_TEST_POINT_KIND", kind, 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=StorageFailureChild.Run", static_cast<char*>(nullptr));
    // Reached only if execl fails; _Exit keeps the forked copy from going on with the parent's
    // test run.
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(StorageFailureChild, Run) {
  const char* kind = std::getenv("CFX_TEST_POINT_KIND");
  if (kind == nullptr) GTEST_SKIP() << "runs only as the child of a test-point test";
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  if (std::string(kind) == "nt")
    FireAll("TestHookNT", "SimulateMemoryAllocationFailure");
  else
    FireAll("TestHook", "SimulateMemoryAllocationFailureAndThrow");
  // Called by hand because _Exit below never returns to the framework, which would otherwise do
  // it.
  TearDown();
  // The exit code is how the parent learns of failed expectations in this process.
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

TEST(StorageFailure, EachAllocationSiteOfCreateCloneAndRemoveLeavesNothingBehind) {
  const int got = RunChild("nt");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

TEST(StorageFailure, EachThrowingTestPointLeavesNothingBehind) {
  const int got = RunChild("throw");
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

}  // namespace
}  // namespace cfxtest
