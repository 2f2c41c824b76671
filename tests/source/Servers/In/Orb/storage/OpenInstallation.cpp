#include "tests/source/Servers/In/Orb/storage/OpenInstallation.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"

namespace cfxtest {

namespace fs = std::filesystem;

namespace {

// The libraries as an installation keeps them; the dictionaries that link the core
// dictionary find it beside them under its versioned name.
std::string LibraryDirectory() { return TestDir() + "/dictionaries/"; }
std::string CoreLibrary() { return LibraryDirectory() + "libcfxdd.so"; }
std::string TestLibrary(uint32_t version) {
  return LibraryDirectory() + "libcfxtest_downgrade_v" + std::to_string(version) + ".so";
}

// How long a child may take: far beyond what the largest one needs under the
// sanitizers or the emulator, and short of the test program's own limit, so that a
// child that hangs is named. The long runs get hours.
std::chrono::steady_clock::duration ChildDeadline() {
  if (std::getenv("CFX_LONG_TESTS") != nullptr) return std::chrono::hours(3);
  return std::chrono::minutes(15);
}

std::string Bare(const GUID& id) {
  const std::string text = GuidText(id);
  return text.substr(1, text.size() - 2);
}

}  // namespace

void RunInstallationChild(const char* child, const char* variable, const char* part) {
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  const int got = WaitFor(StartSelf(child, {{variable, part}}), ChildDeadline());
  ASSERT_NE(got, zk::qal::osdep::test::kTimedOut) << child << " did not end in time";
  if (got == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
  EXPECT_EQ(got, kChildDone);
}

void KillOpenChild(const char* child, const char* variable, const std::string& point, const std::string& after,
                   long op) {
  using zk::qal::osdep::test::StartSelf;
  using zk::qal::osdep::test::WaitFor;
  fs::remove(TestDir() + "/reached");
  const pid_t pid = StartSelf(child, {{variable, "open"},
                                      {"CFX_KILL_AT", point},
                                      {"CFX_KILL_AFTER", after},
                                      {"CFX_KILL_AT_OP", std::to_string(op)}});
  if (op == 0) {
    // A large open takes long to reach its last points: the wait ends when the
    // point is reached or the child ends, and at the latest at the deadline.
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + ChildDeadline();
    while (!fs::exists(TestDir() + "/reached") && !(ended = zk::qal::osdep::test::HasEnded(pid, status)) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ended) << "the child ended before its point, with " << status;
    ::kill(pid, SIGKILL);
    if (!fs::exists(TestDir() + "/reached")) {
      WaitFor(pid);
      FAIL() << "the point was not reached in time";
    }
  }
  const int end = WaitFor(pid, ChildDeadline());
  // An open that never reached its op finished: its child then ends with 1.
  EXPECT_TRUE(end == 128 + SIGKILL || (op != 0 && end == 1)) << end;
}

void InstallLibraries() {
  fs::create_directories(LibraryDirectory());
  fs::copy_file(fs::canonical(CFX_DD_LIBRARY), CoreLibrary(), fs::copy_options::overwrite_existing);
  fs::remove(LibraryDirectory() + "libcfxdd.so.5");
  fs::create_symlink("libcfxdd.so", LibraryDirectory() + "libcfxdd.so.5");
  fs::copy_file(CFX_DOWNGRADE_V1_LIBRARY, TestLibrary(1), fs::copy_options::overwrite_existing);
  fs::copy_file(CFX_DOWNGRADE_V2_LIBRARY, TestLibrary(2), fs::copy_options::overwrite_existing);
}

void Register(OpenRegistrar& registrar, uint32_t version, uint32_t coreVersion) {
  registrar.components.clear();
  registrar.Add(kCfxCoreDictionaryID, CoreLibrary(), coreVersion);
  if (version != 0) registrar.Add(kTestDictionary, TestLibrary(version), version);
  fs::create_directories("/var/local/torvane/cfx/Data");
  std::ofstream registry("/var/local/torvane/cfx/Data/cfx.cfr");
  registry << "[TESSELComponents]\nc0 = \"c0\"\n" << (version != 0 ? "c1 = \"c1\"\n" : "") << "[c0]\nIdentifier = \""
           << Bare(kCfxCoreDictionaryID) << "\"\nFileName = \"" << CoreLibrary() << "\"\nSchemaVersion = " << coreVersion
           << "\n";
  if (version != 0)
    registry << "[c1]\nIdentifier = \"" << Bare(kTestDictionary) << "\"\nFileName = \"" << TestLibrary(version)
             << "\"\nSchemaVersion = " << version << "\n";
}

GUID IdOf(IcfxObject* object) {
  GUID id{};
  if (object != nullptr) object->GetID(&id);
  return id;
}

}  // namespace cfxtest
