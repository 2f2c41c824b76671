// A process killed at each test point of a save of the jar and of the
// registry (the settings files share the save but the library never writes
// one) leaves files that the next process opens whole, with everything saved
// before it: the old file or the new one, never a quarantine. The child hangs
// at the point (its "Hang" action), the parent sees the files reach the
// point's state, kills it and starts over as the next process would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Md5.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"

namespace child = zk::qal::osdep::test;
using regtest::Installation;
using utiltest::Identity;

namespace {

// The steps of a save, in order, and the point after each.
enum class Step { kPending, kReplaced, kDigested };
struct Point {
  const char* suffix;
  Step step;
};
constexpr Point kPoints[] = {{"PendingChecksumSet", Step::kPending},
                             {"InvalidChecksumSet", Step::kReplaced},
                             {"ValidChecksumSet", Step::kDigested}};

bool SideMatches(const std::string& file, const std::string& side) {
  const std::string bytes = cfxtest::ReadBytes(file);
  uint8_t digest[16];
  zk::qal::ComputeMd5(bytes.data(), bytes.size(), digest);
  return cfxtest::ReadBytes(side) == std::string(reinterpret_cast<char*>(digest), 16);
}

// The state of the files at a step, given how the new file is told.
bool AtStep(Step step, const std::string& file, const std::string& side, const std::function<bool()>& changed) {
  switch (step) {
    case Step::kPending: return cfxtest::ReadBytes(side + ".new").size() == 16;
    case Step::kReplaced: return changed();
    case Step::kDigested: return changed() && SideMatches(file, side);
  }
  return false;
}

// Starts the child at the point and kills it there; false (with the reason
// reported) when it did not get there.
bool KillAt(const std::string& point, const std::string& what, const std::function<bool()>& reached) {
  const pid_t pid = child::StartSelf("SaveCrashChild.HangsAtAPoint", {{"CFX_SAVE_POINT", point}, {"CFX_SAVE_WHAT", what}});
  int status = 0;
  bool there = false;
  for (int i = 0; i < 4000 && !there; ++i) {
    if (child::HasEnded(pid, status)) break;
    there = reached();
    if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!there) {
    ::kill(pid, SIGKILL);
    child::WaitFor(pid);
    if (status == kChildNoNamespace) return false;
    ADD_FAILURE() << "the child did not reach " << point << " (status " << status << ")";
    return false;
  }
  ::kill(pid, SIGKILL);
  EXPECT_EQ(child::WaitFor(pid), 128 + SIGKILL);
  return true;
}

bool NothingQuarantined() {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cfxtest::TestDir())) {
    if (entry.path().extension() == ".bad") return false;
  }
  return true;
}


cfxComponent2 Expert(const wchar_t* name, const wchar_t* id) {
  cfxComponent2 expert = cfxEmptyComponent();
  expert.type = kCfxObjectExpertComponent;
  expert.id = cfxGuidFromString(id);
  expert.name = const_cast<wchar_t*>(name);
  expert.fileName = const_cast<wchar_t*>(L"/opt/p/libexpert.cfe");
  return expert;
}

constexpr const wchar_t* kLateId = L"{93333333-2222-3333-4444-555555555555}";

}  // namespace

TEST(SaveCrashChild, HangsAtAPoint) {
  const char* point = std::getenv("CFX_SAVE_POINT");
  if (point == nullptr) GTEST_SKIP() << "runs only as the child of a save crash test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nHang=true\n";
  cfxRefreshHook();
  if (std::string(std::getenv("CFX_SAVE_WHAT")) == "jar") {
    cfxSetServerCookie(7);
  } else {
    const Installation setup;
    const regtest::RegistrarPtr registrar = setup.Make();
    cfxComponent2 late = Expert(L"late", kLateId);
    registrar->RegisterComponent(&late);
  }
  std::_Exit(1);  // the hook never returns
}

TEST(SaveCrash, TheJarOpensWholeAfterAKillAtEachPoint) {
  const std::string jar = utiltest::DataFile("cfxjar.ini");
  const std::string side = utiltest::DataFile("cfxjar.cf5");
  for (const bool existing : {true, false}) {
    for (const Point& point : kPoints) {
      SCOPED_TRACE(std::string(point.suffix) + (existing ? " over a jar" : " on a new jar"));
      std::filesystem::remove_all(utiltest::DataDir());
      utiltest::MakeDataDir();
      std::wstring identity;
      if (existing) {
        ASSERT_EQ(cfxSetServerCookie(5), S_OK);
        identity = Identity();
      }
      const auto changed = [&] { return cfxtest::ReadBytes(jar).find("LastServerCookie = 7") != std::string::npos; };
      if (!KillAt(std::string("cfxjar") + point.suffix, "jar",
                  [&] { return AtStep(point.step, jar, side, changed); })) {
        if (!HasFailure()) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
        return;
      }
      const bool saved = point.step != Step::kPending;
      EXPECT_EQ(utiltest::Cookie(), saved ? 7 : (existing ? 5 : 0));
      if (existing) {
        EXPECT_EQ(Identity(), identity);
      }
      EXPECT_TRUE(NothingQuarantined());
      // The next save leaves the jar with its own digest and no pending one.
      ASSERT_EQ(cfxSetServerCookie(8), S_OK);
      EXPECT_TRUE(SideMatches(jar, side));
      EXPECT_FALSE(utiltest::Exists(side + ".new"));
    }
  }
}

TEST(SaveCrash, EveryRegistrationSurvivesAKillAtEachPoint) {
  const Installation setup;
  const std::string side = cfxtest::TestDir() + "/reg/cfx.cf5";
  const wchar_t* before[][2] = {{L"first", L"{91111111-2222-3333-4444-555555555555}"},
                                {L"second", L"{92222222-2222-3333-4444-555555555555}"}};
  // Also over a registry whose side file is gone, as after an edit by hand:
  // it was taken unchecked, and must not be lost to a stop in its next save.
  for (const bool edited : {false, true}) {
    for (const Point& point : kPoints) {
      SCOPED_TRACE(std::string(point.suffix) + (edited ? " after an edit by hand" : ""));
      std::filesystem::remove_all(cfxtest::TestDir() + "/reg");
      std::filesystem::create_directories(cfxtest::TestDir() + "/reg");
      {
        const regtest::RegistrarPtr registrar = setup.Make();
        for (const auto& [name, id] : before) {
          cfxComponent2 expert = Expert(name, id);
          ASSERT_EQ(registrar->RegisterComponent(&expert), S_OK);
        }
      }
      // The next start completes their file names; the child's then saves
      // nothing before its own registration.
      setup.Make();
      if (edited) std::filesystem::remove(side);
      const auto changed = [&] { return setup.Text().find("[late]") != std::string::npos; };
      if (!KillAt(std::string("cfxregistry") + point.suffix, "registry",
                  [&] { return AtStep(point.step, setup.registry, side, changed); })) {
        if (!HasFailure()) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
        return;
      }
      const regtest::RegistrarPtr restarted = setup.Make();
      std::vector<std::wstring> names;
      for (const regtest::Seen& each : regtest::Components(*restarted, kCfxObjectExpertComponent))
        names.push_back(each.name);
      std::vector<std::wstring> expected = {L"first", L"second"};
      if (point.step != Step::kPending) expected.push_back(L"late");
      std::sort(names.begin(), names.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(names, expected);
      EXPECT_EQ(regtest::Components(*restarted, kCfxDataDictionaryComponent).size(), 1u);
      EXPECT_TRUE(NothingQuarantined());
    }
  }
}
