// Opens on a disk that fills up: plain, upgrading, adding a dictionary and
// downgrading. For each, the disk is made full from the n-th write or sync of the
// open on (through the file-I/O seam: the backup, the checkpoint, the init marker,
// the downgrade's spill, the schema commits), for every n until the open no longer
// reaches it; the process then ends inside the window (no EndInitialization), and
// the next opens, with room again, give back every committed object and value. An
// open that must change the file and could make no copy fails before it changes
// anything. Then the same on a real small file system (a tmpfs in a private mount
// namespace) that fills up.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "objectdb/file/OrbFileIO.h"
#include "source/Common/cfxErrors.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Servers/In/Orb/storage/OpenFixture.h"
#include "tests/source/Servers/In/Orb/storage/OpenInstallation.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;

constexpr int kWidgets = 4;

// Every write and sync from the n-th on fails with ENOSPC, as on a full disk.
class FullFrom final : public COrbFileIOObserver {
 public:
  explicit FullFrom(long n) : first(n), former(OrbSetFileIOObserver(this)) {}
  ~FullFrom() override { OrbSetFileIOObserver(former); }
  FullFrom(const FullFrom&) = delete;
  FullFrom& operator=(const FullFrom&) = delete;
  int32_t before(OrbFileOp, const char*, uint32_t, uint32_t) override { return ++seen >= first ? ENOSPC : 0; }
  long seen = 0;

 private:
  long first;
  COrbFileIOObserver* former;
};

// A kind of open: the test dictionary's version before it (0: not registered) and
// at it, and the core dictionary's.
struct Kind {
  const char* name;
  uint32_t before;
  uint32_t at;
  uint32_t coreBefore = 1;
  uint32_t coreAt = 1;
  bool Changing() const { return before != at || coreBefore != coreAt; }
};

// What was committed before the open: the core devices with their groups, and the
// widgets by their sizes.
struct Committed {
  FileState state;
  std::vector<GUID> widgets;
};

// The base file under `before`, then committed work as a user makes it: objects
// added and values changed.
Committed Prepare(const Kind& kind) {
  InstallLibraries();
  MakeDatabase(10);
  Committed committed;
  OpenRegistrar registrar(1);
  Register(registrar, kind.before, kind.coreBefore);
  CcfxOrbStorage* storage = OpenDefault(registrar);
  if (storage == nullptr) return committed;
  for (int i = 0; i < kWidgets && kind.before != 0; ++i) {
    IcfxObject* widget = nullptr;
    EXPECT_EQ(storage->CreateInstance(kWidget, 1, &widget), S_OK);
    if (widget == nullptr) break;
    EXPECT_EQ(widget->SetU32(kSizeTag, static_cast<uint32_t>(100 + i)), S_OK);
    committed.widgets.push_back(IdOf(widget));
    widget->Release();
  }
  EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
  AddObjects(storage, 20, 500);
  SetAllGroups(storage, 77, true);
  committed.state = ReadState(storage);
  storage->Release();
  // Only the checkpoint of the open under test is looked at.
  fs::remove_all(DataDirectory() + "cfxCheckpoints");
  return committed;
}

void ExpectCommitted(CcfxOrbStorage* storage, const Committed& committed) {
  const FileState state = ReadState(storage);
  EXPECT_EQ(state.objects, committed.state.objects);
  EXPECT_TRUE(state.lookupsAgree);
  for (size_t i = 0; i < committed.widgets.size(); ++i) {
    IcfxObject* widget = nullptr;
    ASSERT_EQ(storage->GetObject(committed.widgets[i], &widget), S_OK) << "widget " << i;
    uint32_t size = 0;
    EXPECT_EQ(widget->GetU32(kSizeTag, &size), S_OK);
    EXPECT_EQ(size, 100 + i);
    widget->Release();
  }
}

void FullAtEveryStep(const Kind& kind) {
  const Committed committed = Prepare(kind);
  ASSERT_FALSE(testing::Test::HasFailure());
  const Files saved = SaveFiles();
  const std::string database = ReadFile(DatabasePath());
  const bool changing = kind.Changing();
  OpenRegistrar registrar(1);
  Register(registrar, kind.at, kind.coreAt);
  for (long n = 1;; ++n) {
    SCOPED_TRACE(std::string(kind.name) + ": full from write or sync " + std::to_string(n));
    RestoreFiles(saved);
    HRESULT hr = S_OK;
    long seen = 0;
    {
      FullFrom full(n);
      // The process ends inside the window: the storage goes without its end.
      CcfxOrbStorage* storage = OpenStorage(registrar, hr);
      seen = full.seen;
      if (storage != nullptr) storage->Release();
    }
    const bool marker = fs::exists(DataDirectory() + "config3.cfx.init");
    if (FAILED(hr) && !marker) {
      // A failure without the window changed nothing of the file.
      EXPECT_TRUE(ReadFile(DatabasePath()) == database) << "the file changed without a window";
    }
    if (changing && !marker) {
      EXPECT_TRUE(FAILED(hr)) << "an open that changes a dictionary ran without its window";
    }
    CcfxOrbStorage* storage = OpenAfterCrash(registrar);
    ASSERT_NE(storage, nullptr);
    ExpectCommitted(storage, committed);
    storage->Release();
    if (testing::Test::HasFailure() || seen < n) break;
  }
}

// A tmpfs of its own over the public directory, filled up to a few KiB: the
// copies, the marker and the upgrade find no room; once it is freed, every
// committed change is there.
void RealSmallFileSystem() {
  const std::string root = TestDir() + "/data";
  fs::remove_all(root);
  fs::create_directories(root);
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=16m") != 0) {
    ADD_FAILURE() << "no tmpfs over the data directory";
    return;
  }
  const Kind upgrade{"upgrade", 2, 2, 1, 2};
  const Committed committed = Prepare(upgrade);
  ASSERT_FALSE(testing::Test::HasFailure());
  const std::string database = ReadFile(DatabasePath());
  const std::string filler = root + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }
  // A few KiB stay free.
  fs::resize_file(filler, fs::file_size(filler) - 8192);

  // An upgrade finds no room for its checkpoint and changes nothing.
  OpenRegistrar upgraded(1);
  Register(upgraded, upgrade.at, upgrade.coreAt);
  HRESULT hr = S_OK;
  EXPECT_EQ(OpenStorage(upgraded, hr), nullptr);
  EXPECT_EQ(hr, CFX_E_DISKFULL);
  EXPECT_FALSE(fs::exists(DataDirectory() + "config3.cfx.init"));
  EXPECT_TRUE(ReadFile(DatabasePath()) == database);

  // A plain open finds no room for its backup: it goes on, journaled, without a
  // window, and a process that ends then loses nothing.
  OpenRegistrar plain(1);
  Register(plain, upgrade.before, upgrade.coreBefore);
  CcfxOrbStorage* storage = OpenStorage(plain, hr);
  EXPECT_FALSE(fs::exists(DataDirectory() + "config3.cfx.init"));
  if (storage != nullptr) {
    ExpectCommitted(storage, committed);
    storage->Release();
  }

  fs::remove(filler);
  storage = OpenAfterCrash(upgraded);
  ASSERT_NE(storage, nullptr);
  ExpectCommitted(storage, committed);
  storage->Release();
  ::umount(root.c_str());
}

TEST(FullDiskChild, Run) {
  const char* part = std::getenv("CFX_FULL_DISK_CHILD");
  if (part == nullptr) GTEST_SKIP() << "runs only as the full disk tests' child";
  if (!EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  const std::string name = part;
  for (const Kind& kind :
       {Kind{"plain", 2, 2}, Kind{"upgrade", 2, 2, 1, 2}, Kind{"added", 0, 2}, Kind{"downgrade", 2, 1}})
    if (name == kind.name) FullAtEveryStep(kind);
  if (name == "tmpfs") RealSmallFileSystem();
  std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
}

class FullDisk : public testing::TestWithParam<const char*> {};

TEST_P(FullDisk, EveryCommittedChangeSurvives) {
  RunInstallationChild("FullDiskChild.Run", "CFX_FULL_DISK_CHILD", GetParam());
}

INSTANTIATE_TEST_SUITE_P(Opens, FullDisk, testing::Values("plain", "upgrade", "added", "downgrade", "tmpfs"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace cfxtest
