// Conversion of files read in a format other than the one they are written in, and
// the upgrade of files of older versions on open.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objectdb/OrbFormatMgr.h"
#include "objectdb/schema/OrbError.h"
#include "source/Utilities/cfxTestHook.h"
#include "tests/common/TestDir.h"
#include "tests/common/TestInstallation.h"
#include "tests/objectdb/OrbFileDatabase.h"

namespace orbtest {
namespace {

std::string Data(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }

std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint32_t Big32(const std::vector<unsigned char>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The databases of these tests.
COrbDatabaseBase* newDatabase() { return new FileDatabase; }

// Formats of one version and layout for every request, while it is in place.
class FixedFormats : public COrbFormatMgr {
 public:
  FixedFormats(uint32_t version, bool versions)
      : COrbFormatMgr(0, 0, Unregistered{}), fVersion(version), fVersions(versions), fSaved(FFormatMgr) {
    FFormatMgr = this;
  }
  ~FixedFormats() override { FFormatMgr = fSaved; }
  std::unique_ptr<COrbFormat> getFormat(COrbStream*, bool, uint32_t, uint32_t userFormat) override {
    return std::make_unique<COrbFormat>(userFormat, fVersion, fVersions, true, true, true, 16, 8, 4, 4, 4);
  }

 private:
  uint32_t fVersion;
  bool fVersions;
  COrbFormatMgr* fSaved;
};

// The notifications sent to a database's callback while the recorder lives (the
// cookie is only 32 bits wide, so the recorder is found through a static).
struct Notes {
  std::vector<uint32_t> codes;
  Notes() { FCurrent = this; }
  ~Notes() { FCurrent = nullptr; }
  void listen(COrbDatabaseBase* db) { db->setNotify(&Record, 0); }
  static int32_t Record(uint32_t code, const COrbDatabase*, void*, uint32_t) {
    if (FCurrent != nullptr) FCurrent->codes.push_back(code);
    return 0;
  }
  static Notes* FCurrent;
};
Notes* Notes::FCurrent = nullptr;

// Three extents between stored ones go to the free list; answers their marks.
std::vector<uint32_t> WriteFreeList(COrbDatabaseBase* db) {
  std::vector<uint32_t> gaps;
  for (int i = 0; i < 3; ++i) {
    gaps.push_back(db->getSpace(40 + 8 * i));
    db->getSpace(16);
  }
  EXPECT_TRUE(db->commit(0, false));
  for (int i = 0; i < 3; ++i) db->freeSpace(gaps[size_t(i)], 40 + 8 * i);
  EXPECT_TRUE(db->commit(0, false));
  EXPECT_NE(db->getFreeListMark(), 0u);
  return gaps;
}

// A file holding a free list, written in the current formats.
std::vector<uint32_t> WriteFreeListFile(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  const auto gaps = WriteFreeList(db);
  db->close();
  return gaps;
}

TEST(OrbConvert, AFileInTheOutputFormatIsNotConverted) {
  const std::string path = Data("same.cfx");
  WriteFreeListFile(path);
  const auto before = Bytes(path);
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  notes.listen(db);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(notes.codes, (std::vector<uint32_t>{kOrbNotifyOpened}));
  db->close();
  EXPECT_EQ(Bytes(path), before);
}

// A file written without object versions is read by its own layout and written
// back in the program's: the free list's nodes are rewritten, the header follows.
TEST(OrbConvert, AFileOfAnotherLayoutHasItsTreesRewrittenOnOpen) {
  const std::string path = Data("noversions.cfx");
  std::vector<uint32_t> gaps;
  {
    FixedFormats formats(kOrbCurrentFormatVersion, false);
    gaps = WriteFreeListFile(path);
  }
  ASSERT_EQ(Bytes(path)[32], 0);  // the stored record's versions flag
  for (const bool converts : {true, false}) {
    SCOPED_TRACE(converts ? "first open" : "second open");
    Notes notes;
    TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
    notes.listen(db);
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
    const std::vector<uint32_t> converted{kOrbNotifyConvertStart, kOrbNotifyConvertEnd, kOrbNotifyOpened};
    EXPECT_EQ(notes.codes, converts ? converted : std::vector<uint32_t>{kOrbNotifyOpened});
    EXPECT_EQ(db->getMode(), kOrbModeNormal);
    db->close();
  }
  EXPECT_EQ(Bytes(path)[32], 0xFF);
  // The list still holds the three extents: each size fits only its own.
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(db->getSpace(56), gaps[2]);
  EXPECT_EQ(db->getSpace(48), gaps[1]);
  EXPECT_EQ(db->getSpace(40), gaps[0]);
  db->close();
}

// A file of another user format gets its class directory rewritten (announced even
// when there is none) and is then read in the program's own format.
TEST(OrbConvert, AnotherUserFormatIsAnnouncedAndTakesTheOutputFormat) {
  const std::string path = Data("user.cfx");
  WriteFreeListFile(path);
  auto bytes = Bytes(path);
  bytes[3] = 5;  // user format 5
  WriteBytes(path, bytes);
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  notes.listen(db);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(notes.codes, (std::vector<uint32_t>{kOrbNotifyConvertStart, kOrbNotifyConvertEnd, kOrbNotifyOpened}));
  EXPECT_EQ(db->getStream()->getReadFormat()->getUserFormat(), db->getOutputFormat()->getUserFormat());
  db->close();
}

// The versions before the current one that a file may carry.
constexpr uint32_t kOldVersions[] = {0x200, 0x300, 0x301, 0x400, 0x500, 0x501};

// Writes a file as a program of that version wrote it: every record in that
// version's layout, the short header before 0x500, and from 0x500 on the format
// record with its two set flags as IDs.
void WriteOldFile(const std::string& path, uint32_t version, const std::function<void(COrbDatabaseBase*)>& fill) {
  {
    FixedFormats formats(version, true);
    TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
    ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
    fill(db);
    db->commit(0, false);
    db->close();
  }
  auto bytes = Bytes(path);
  ASSERT_GE(bytes.size(), 256u);
  ASSERT_EQ(Big32(bytes, 20), version);
  if (version >= kOrbLongHeaderVersion) {
    // After header length, versions flag, index count, ID, tag and entry sizes.
    const size_t flags = 30 + 11;
    const unsigned char old[] = {0, 0, 0, 1, 0xFF, 0, 0, 0, 1};
    for (size_t i = 0; i < sizeof old; ++i) bytes[flags + i] = old[i];
  } else {
    ASSERT_TRUE(std::all_of(bytes.begin() + 24, bytes.begin() + 256, [](unsigned char b) { return b == 0; }));
  }
  WriteBytes(path, bytes);
}

TEST(OrbUpgrade, AReadOnlyOldFileIsRefusedAndLeftAsItIs) {
  for (const uint32_t version : kOldVersions) {
    SCOPED_TRACE(version);
    const std::string path = Data("old" + std::to_string(version) + ".cfx");
    WriteOldFile(path, version, [](COrbDatabaseBase* db) { WriteFreeList(db); });
    const auto before = Bytes(path);
    TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
    EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermRead, false), kOrbErrBadData);
    EXPECT_FALSE(db->isOpen());
    EXPECT_EQ(Bytes(path), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    EXPECT_FALSE(Exists(path + ".old"));
  }
}

// Opens an old file; answers the notifications of the open.
std::vector<uint32_t> OpenAndClose(const std::string& path) {
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
  notes.listen(db);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(db->getVersion(), kOrbCurrentFormatVersion);
  db->close();
  return notes.codes;
}

TEST(OrbUpgrade, AnOldFileIsCopiedIntoTheCurrentVersionAndKeptAsItWas) {
  for (const uint32_t version : kOldVersions) {
    SCOPED_TRACE(version);
    const std::string path = Data("old" + std::to_string(version) + ".cfx");
    WriteOldFile(path, version, [](COrbDatabaseBase* db) { WriteFreeList(db); });
    const auto before = Bytes(path);
    const std::vector<uint32_t> upgraded{kOrbNotifyCloneStart, kOrbNotifyCloneEnd, kOrbNotifyOpened};
    EXPECT_EQ(OpenAndClose(path), upgraded);
    EXPECT_EQ(Bytes(path + ".old"), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    const auto after = Bytes(path);
    ASSERT_GE(after.size(), 256u);
    EXPECT_EQ(Big32(after, 20), kOrbCurrentFormatVersion);
    EXPECT_EQ(Big32(after, 16), Big32(before, 16));  // the next ID goes on
    // Opened again, it is a file of the current version.
    EXPECT_EQ(OpenAndClose(path), std::vector<uint32_t>{kOrbNotifyOpened});
    EXPECT_EQ(Bytes(path + ".old"), before);
  }
}

// Crash safety of the upgrade: a child ends at a named point of it; the path then
// still names a database that opens (upgrading again when the swap had not
// happened) and the old file is kept byte for byte.
constexpr const char* kUpgradePoints[] = {
    "PreUpgradeClone", "PostUpgradeClone", "PreDBSetLength", "PreDBFlush",
    "PreUpgradeSwap",  "MidUpgradeSwap",   "PostUpgradeSwap"};
constexpr int kChildOpened = 3;
constexpr int kChildNoNamespace = 4;

int RunChild(const std::string& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("CFX_UPGRADE_POINT", point.c_str(), 1);
    ::execl("/proc/self/exe", "child", "--gtest_filter=OrbUpgradeChild.Run", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(OrbUpgradeChild, Run) {
  const char* point = std::getenv("CFX_UPGRADE_POINT");
  if (point == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  if (!cfxtest::EnterTestInstallation()) std::_Exit(kChildNoNamespace);
  std::ofstream(cfxtest::TestDir() + "/CFXHooks.ini") << "[Hook]\nName=" << point << "\nCrash=true\n";
  cfxRefreshHook();
  TOrbSwizzler<COrbDatabaseBase> db(newDatabase());
  db->open(COrbString(Data("config3.cfx").c_str()), kOrbPermReadWrite, false);
  std::_Exit(kChildOpened);
}

TEST(OrbUpgrade, ACrashAtEveryStepLeavesADatabaseThatOpens) {
  const std::string path = Data("config3.cfx");
  WriteOldFile(path, 0x500, [](COrbDatabaseBase* db) { WriteFreeList(db); });
  const auto before = Bytes(path);
  for (const char* point : kUpgradePoints) {
    SCOPED_TRACE(point);
    WriteBytes(path, before);
    ::unlink((path + ".old").c_str());
    ::unlink((path + ".tmp6").c_str());
    const int status = RunChild(point);
    if (status == kChildNoNamespace) GTEST_SKIP() << "no private mount namespace with an overlay on /etc here";
    ASSERT_EQ(status, 0) << "the child did not end at the point";
    ASSERT_TRUE(Exists(path));
    OpenAndClose(path);
    EXPECT_EQ(Bytes(path + ".old"), before);
    EXPECT_FALSE(Exists(path + ".tmp6"));
    EXPECT_EQ(Big32(Bytes(path), 20), kOrbCurrentFormatVersion);
  }
}

}  // namespace
}  // namespace orbtest
