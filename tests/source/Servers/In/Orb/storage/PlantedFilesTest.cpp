// The default storage's open meets a link to another file, or a FIFO, planted
// at each name it writes: the init marker, the checkpoint's marker, the
// schema log and the class-map cache's files. It never writes through the link nor waits on the FIFO: the open
// ends, and what the link names stays as it was. Each open runs in a child
// process that must end within a deadline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;
namespace child = zk::qal::osdep::test;

std::string Victim() { return TestDir() + "/victim"; }

// The names of the checkpoint markers an open may make in the next seconds.
std::vector<std::string> CheckpointMarkers() {
  std::vector<std::string> names;
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 60; ++t) {
    std::tm local;
    ::localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "cfxCheckpoints/%Y%m%d_%H%M%S.mrk", &local);
    names.push_back(DataDirectory() + name);
  }
  return names;
}

bool PlantLinkOrFifo(const std::string& path, bool fifo) {
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);  // what the store made there before
  return fifo ? ::mkfifo(path.c_str(), 0666) == 0 : ::symlink(Victim().c_str(), path.c_str()) == 0;
}

}  // namespace

TEST(OpenPlantedChild, Open) {
  if (std::getenv("CFX_PLANTED_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of a planted-file test";
  // The open lists the registered dictionaries only for an installation.
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  OpenRegistrar registrar(1);
  HRESULT hr = E_FAIL;
  CcfxOrbStorage* storage = OpenStorage(registrar, hr);
  if (storage != nullptr) storage->Release();
  std::_Exit(3);
}

// Runs one open in a child; false (reported) when it did not end in time, or
// could not run.
bool OpenInChild() {
  const pid_t pid = child::StartSelf("OpenPlantedChild.Open", {{"CFX_PLANTED_CHILD", "1"}});
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!child::HasEnded(pid, status) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (status == -1) {
    ::kill(pid, SIGKILL);
    child::WaitFor(pid);
    ADD_FAILURE() << "the open stalled";
  }
  if (status == kChildNoNamespace) return false;
  EXPECT_EQ(status, 3);
  return status == 3;
}

TEST(OpenPlanted, LinksAndFifosAtTheNamesTheOpenWritesAreNeverFollowedNorWaitedOn) {
  // The state each case starts from: a new file whose dictionaries the open
  // finds added, so that it writes the schema log, makes a checkpoint, and
  // leaves its init marker.
  const std::string dictionaries = TestDir() + "/data/cfx/DataDictionaries/";
  const auto start = [&] {
    fs::remove_all(TestDir() + "/data/cfx");
    MakeDatabase(3);
    fs::remove_all(dictionaries);
    std::ofstream(Victim()) << "victim";
    ::chmod(Victim().c_str(), 0600);
  };
  start();
  if (!OpenInChild()) {
    if (!HasFailure()) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    return;
  }
  EXPECT_TRUE(fs::exists(DataDirectory() + "config3.cfx.init"));
  EXPECT_TRUE(fs::exists(dictionaries + "cfxSchema.log"));
  bool checkpoint = false;
  for (const auto& entry : fs::directory_iterator(DataDirectory() + "cfxCheckpoints"))
    checkpoint = checkpoint || entry.path().extension() == ".cpt";
  EXPECT_TRUE(checkpoint);

  struct Case {
    const char* what;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"init marker", {DataDirectory() + "config3.cfx.init"}},
      {"schema log", {dictionaries + "cfxSchema.log"}},
      {"checkpoint marker", CheckpointMarkers()},
      {"class-map cache", {DataDirectory() + "config3.cfd"}},
      {"class-map cache's digest", {DataDirectory() + "config3.cf5"}},
      {"class-map cache's lock", {DataDirectory() + "config3.cfd.lock"}},
  };
  for (const bool fifo : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(fifo ? "a FIFO at the " : "a link at the ") + c.what);
      start();
      for (const std::string& path : c.paths) ASSERT_TRUE(PlantLinkOrFifo(path, fifo)) << path;
      OpenInChild();
      EXPECT_EQ(ReadFile(Victim()), "victim");
      struct stat info;
      ASSERT_EQ(::stat(Victim().c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
  }
}

}  // namespace cfxtest
