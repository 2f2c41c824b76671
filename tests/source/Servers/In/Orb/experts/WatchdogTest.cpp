// The expert watchdog and the server status: a call that outlasts the watchdog
// time marks its expert past due until it returns, on real threads, with a
// plug-in blocked on a gate the test holds; and the component record holder.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;

// The names of the process's threads.
std::vector<std::string> ThreadNames() {
  // Collects the short name the kernel keeps for each listed task. An unreadable directory gives
  // an empty list, and a thread that ends between the listing and the open adds an empty string,
  // so callers should look for a name and not count entries.
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}

// Compares whole names. Linux keeps at most 15 characters in comm, and "CfxSer...Status" is
// exactly 15 long, so it comes back uncut; a longer name could not match here.
bool HasThread(const std::string& name) {
  for (const std::string& each : ThreadNames())
    if (each == name) return true;
  return false;
}

// A joined thread can still be listed for a moment after the join returns: the
// system takes its entry away a little later.
bool ThreadGone(const std::string& name) {
  return WaitUntil([&] { return !HasThread(name); }, std::chrono::seconds(5));
}

// Calls one of the name getters and checks its code. The buffer starts as "untouched" so that a
// getter that wrote nothing can be told from one that wrote an empty string. The getter receives
// no size, so the 255 elements here are a fixed part of the agreement.
std::wstring Name(HRESULT (CcfxCfgConfiguration::*get)(wchar_t*), CcfxCfgConfiguration* c, HRESULT expected) {
  wchar_t buffer[255] = L"untouched";
  EXPECT_EQ((c->*get)(buffer), expected);
  return buffer;
}

class WatchdogTest : public ExpertTest {
 protected:
  // Starts from 99, which is neither answer the tests expect, so a getter that succeeds without
  // writing cannot pass as 0 or 1.
  uint32_t Status() {
    uint32_t status = 99;
    EXPECT_EQ(configuration->GetExpertStatus(&status), S_OK);
    return status;
  }
  // A plug-in blocked at the gate for longer than the watchdog time.
  void RunPastDue(uint32_t seconds) {
    Attach();
    ConfigurationTestAccess::SetWatchdogSeconds(*configuration, seconds);
    // Must be scripted before the call starts, because Control::Call copies the step on entry.
    // Once the gate opens, the blocked step returns the S_OK given here.
    script.SetStep(kPlain, "Synchronize", {expertscript::Action::kBlock, S_OK});
    cfxComponent2 record{};
    ASSERT_EQ(registrar->GetComponent(kPlain, &record), S_OK);
    CcfxCfgComponent component(record);
    CcfxCfgResourceExpert* wrapper = nullptr;
    ASSERT_EQ(Manager().GetResourceExpert(component, 3, &wrapper), S_OK);
    const std::wstring name = wrapper->GetName().c_str();
    IcfxConfiguration* view = ConfigurationTestAccess::View(*configuration);

    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetCurrentExpert, configuration, S_FALSE), L"untouched");
    HRESULT ran = E_FAIL;
    // The call blocks, so it runs on its own thread while this one watches the status. The
    // variable ran is read after the join, which makes the plain variable sufficient.
    std::thread run([&] {
      ran = configuration->RunWatched(wrapper, [&] { return wrapper->SynchronizeToConfiguration(view, 0, 0, 0, nullptr); });
    });
    // Shows that the call has reached the plug-in. Without this wait the next check could run
    // before any expert is current and see S_FALSE.
    ASSERT_TRUE(WaitUntil([&] { return script.Blocked() == 1; }));
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetCurrentExpert, configuration, S_OK), name);
    // The limits are 31 s for a 1 s watchdog and 75 s for 45 s. Both stay under the gate's own 120
    // s deadline, so the block cannot end by itself while the status is awaited.
    EXPECT_TRUE(WaitUntil([&] { return Status() == 1; }, std::chrono::seconds(seconds + 30)));
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetLastPastDueExpert, configuration, S_OK), name);
    // Being past due does not end the call, so the same expert is both the current and the last
    // past due one.
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetCurrentExpert, configuration, S_OK), name);

    script.Open();
    run.join();
    EXPECT_EQ(ran, S_OK);
    // The status and the current expert describe the running call and are reset on return, while
    // the last past due name is kept as history.
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetLastPastDueExpert, configuration, S_OK), name) << "the name stays";
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetCurrentExpert, configuration, S_FALSE), L"untouched");
    EXPECT_TRUE(ThreadGone("CfxSer...Status")) << "the watchdog ended with its call";
  }
};

TEST_F(WatchdogTest, ABlockedExpertIsPastDueUntilItReturns) { RunPastDue(1); }

TEST_F(WatchdogTest, SlowTheBlockedExpertOutlastsTheFullWatchdogTime) {
  if (std::getenv("CFX_LONG_TESTS") == nullptr) GTEST_SKIP() << "45 s: runs with CFX_LONG_TESTS=1";
  RunPastDue(45);
}

TEST_F(WatchdogTest, ACallWithinTheTimeLeavesNoTrace) {
  Attach();
  cfxComponent2 record{};
  ASSERT_EQ(registrar->GetComponent(kPlain, &record), S_OK);
  CcfxCfgComponent component(record);
  CcfxCfgResourceExpert* wrapper = nullptr;
  ASSERT_EQ(Manager().GetResourceExpert(component, 3, &wrapper), S_OK);
  // The watchdog waits, named, while the call runs.
  const auto call = [] { return WaitUntil([] { return HasThread("CfxSer...Status"); }) ? E_ACCESSDENIED : E_FAIL; };
  // E_ACCESSDENIED shows that RunWatched hands back the call's own result; E_FAIL would mean that
  // the watchdog thread never showed up during the call.
  EXPECT_EQ(configuration->RunWatched(wrapper, call), E_ACCESSDENIED);
  EXPECT_EQ(Status(), 0u);
  EXPECT_EQ(Name(&CcfxCfgConfiguration::GetLastPastDueExpert, configuration, S_FALSE), L"untouched");
  EXPECT_TRUE(ThreadGone("CfxSer...Status"));
}

TEST_F(WatchdogTest, NamesTooLongForTheBufferAndNullBuffers) {
  Attach();
  ConfigurationTestAccess::SetWatchdogSeconds(*configuration, 1);
  cfxComponent2 record{};
  record.type = kCfxResourceExpertComponent;
  // The name is the file name without directory and extension, so this path gives 255 characters.
  // With the terminator that needs 256 elements, one more than the getters' buffer.
  record.fileName = cfxCopyString((L"/opt/" + std::wstring(255, L'n') + L".so").c_str());
  CcfxCfgComponent component(record);
  // Has no plug-in behind it, which works because the watched call below never uses the wrapper.
  CcfxCfgResourceExpert longNamed(nullptr, component, 3, 0);
  ASSERT_EQ(longNamed.GetName().size(), 255u);
  // The current name must be asked for inside the call, while the expert is current. Waiting for
  // status 1 then keeps the call going beyond the 1 s limit, so the expert also becomes the last
  // past due one.
  const HRESULT ran = configuration->RunWatched(&longNamed, [&] {
    EXPECT_EQ(Name(&CcfxCfgConfiguration::GetCurrentExpert, configuration, E_INVALIDARG), L"untouched");
    return WaitUntil([&] { return Status() == 1; }) ? S_OK : E_FAIL;
  });
  EXPECT_EQ(ran, S_OK);
  EXPECT_EQ(Name(&CcfxCfgConfiguration::GetLastPastDueExpert, configuration, E_INVALIDARG), L"untouched");
  EXPECT_EQ(configuration->GetCurrentExpert(nullptr), E_POINTER);
  EXPECT_EQ(configuration->GetLastPastDueExpert(nullptr), E_POINTER);
  EXPECT_EQ(configuration->GetExpertStatus(nullptr), E_POINTER);
}

TEST(ComponentHolder, AMovedRecordIsFreedOnce) {
  cfxComponent2 record{};
  record.type = kCfxResourceExpertComponent;
  record.name = cfxCopyString(L"name");
  record.fileName = cfxCopyString(L"/x/libe.so");
  record.pnp = cfxCopyString(L"usb");
  CcfxCfgComponent first(record);
  // Three strings change hands. If the source still owned them, both destructors would free the
  // same memory.
  CcfxCfgComponent second(std::move(first));
  EXPECT_FALSE(first.owns());
  EXPECT_TRUE(second.owns());
  CcfxCfgComponent third;
  // Move assignment is a separate path from move construction, so it is tried on an empty holder;
  // reading pnp afterwards shows that the strings arrived intact.
  third = std::move(second);
  EXPECT_FALSE(second.owns());
  EXPECT_EQ(std::wstring(third.record().pnp), L"usb");
  // ASan reports a second free of any string when the holders go.
}

}  // namespace
}  // namespace cfxtest
