// Conversion of files read in a format other than the one they are written in, and
// the upgrade of files of older versions on open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "objectdb/OrbFormatMgr.h"
#include "objectdb/schema/OrbError.h"
#include "tests/common/TestDir.h"
#include "tests/objectdb/OrbFileDatabase.h"

namespace orbtest {
namespace {

std::string Data(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }

std::vector<unsigned char> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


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

// A file holding a free list of three extents between stored objects, written in
// the formats of `formats`.
std::vector<uint32_t> WriteFreeListFile(const std::string& path) {
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  std::vector<uint32_t> gaps;
  for (int i = 0; i < 3; ++i) {
    gaps.push_back(db->getSpace(40 + 8 * i));
    db->getSpace(16);
  }
  EXPECT_TRUE(db->commit(0, false));
  for (int i = 0; i < 3; ++i) db->freeSpace(gaps[size_t(i)], 40 + 8 * i);
  EXPECT_TRUE(db->commit(0, false));
  EXPECT_NE(db->getFreeListMark(), 0u);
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
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  Notes notes;
  TOrbSwizzler<COrbDatabaseBase> db(new FileDatabase);
  notes.listen(db);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, false), 0);
  EXPECT_EQ(notes.codes, (std::vector<uint32_t>{kOrbNotifyConvertStart, kOrbNotifyConvertEnd, kOrbNotifyOpened}));
  EXPECT_EQ(db->getStream()->getReadFormat()->getUserFormat(), db->getOutputFormat()->getUserFormat());
  db->close();
}

}  // namespace
}  // namespace orbtest
