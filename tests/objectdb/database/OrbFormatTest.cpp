// Format records, tag maps, format managers and the environment.
#include <gtest/gtest.h>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/database/OrbFormatMgr.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

// Checks how format records are stored and compared, how tags are translated, and how format
// managers and environments replace each other. The manager and environment tests work on the
// process-wide pointers FFormatMgr and FEnvironment, so what one test leaves there is what the
// next one starts from. An environment is itself a format manager, and installing one moves both
// pointers.
TEST(OrbFormat, RecordBytesAndOldFormLengths) {
  std::unique_ptr<COrbFormat> format =
      COrbFormatMgr::FFormatMgr->getFormat(nullptr, true, 0x600, 0);
  std::string path = PathIn("format");
  CountingFileStream stream;
  OpenOn(stream, path, Bytes(32, 0));
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    format->writeObject(&stream);
    EXPECT_EQ(stream.getMark(), 14u);
  }
  // The file is read back by its path, apart from the stream, so the record has to be flushed
  // first.
  stream.flush(false);
  Bytes file = ReadFile(path);
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 14)),
            "01 00 FF 00 08 00 04 00 04 00 10 FF FF FF");
  struct {
    uint32_t version;
    uint32_t length;
  } reads[] = {{0x5FF, 20}, {0x600, 14}};
  for (const auto& r : reads) {
    // The version given here, not the stored record, decides how much is read: 0x5FF takes 20
    // bytes and 0x600 takes 14 from the same file. The file was made 32 bytes long, so the longer
    // form also stays inside it.
    COrbFormat into(0, r.version, false, false, false, false, 0, 0, 4, 0, 0);
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    into.readObject(&stream);
    EXPECT_EQ(stream.getMark(), r.length) << std::hex << r.version;
    EXPECT_EQ(into.getHeaderLength(), 256u);
    EXPECT_EQ(into.getClassEntrySize(), 16);
  }
}

TEST(OrbFormat, CompareClasses) {
  auto make = [](uint32_t version, uint32_t user) {
    return COrbFormat(user, version, true, true, true, true, 16, 8, 4, 4, 4);
  };
  struct {
    COrbFormat a, b;
    int32_t expected;
  } cases[] = {
      {make(0x600, 3), make(0x600, 5), 1},
      {make(0x600, 5), make(0x600, 3), 6},
      {make(0x600, 3), make(0x600, 3), 2},
      {make(0x600, 1), make(0x500, 9), 6},
      {make(0x500, 9), make(0x600, 1), 6},  // the user format alone decides then
  };
  for (const auto& c : cases) {
    // With equal versions a lower user format on the left gives 1 (3 against 5), a higher one 6
    // and an equal one 2. With different versions the result is 6 even for 1 against 9.
    EXPECT_EQ(c.a.compareClasses(&c.b), c.expected);
    // Neither the version nor the user format affects the index comparison, which gives 2 for
    // every pair.
    EXPECT_EQ(c.a.compareIndices(&c.b), 2);
  }
}

TEST(OrbFormat, TagMaps) {
  static const uint32_t pairs[][2] = {
      {0x61616161, 0x5AC00001}, {0x61616161, 0x5AC00002}, {OrbFourCC("null"), 0}};
  COrbTagMap map(pairs);
  struct {
    uint32_t tag, mapped, staticMapped;
  } cases[] = {
      {0x61616161, 0x5AC00001, 0x61616161},  // the first matching pair wins
      {0x49442020, 0x49442020, 0x5AC10000},  // the old identity tag
      {0x12345678, 0x12345678, 0x12345678},
  };
  for (const auto& c : cases) {
    // A map applies just its own pairs, so 0x49442020 passes through it unchanged, while the
    // static Old2New translates that tag and ignores the pairs. A tag known to neither comes back
    // as it was.
    EXPECT_EQ(map.old2New(c.tag), c.mapped);
    EXPECT_EQ(COrbTagMap::Old2New(c.tag), c.staticMapped);
  }
  EXPECT_EQ(COrbTagMap::New2Old(0x5AC10000), 0x49442020u);
}

TEST(OrbFormatMgr, HigherPriorityBecomesCurrent) {
  COrbFormatMgr* before = COrbFormatMgr::FFormatMgr;
  ASSERT_EQ(before, COrbEnvironment::FEnvironment);
  auto* aside = new COrbFormatMgr(0, 7);  // not above the environment's priority
  EXPECT_EQ(COrbFormatMgr::FFormatMgr, before);
  EXPECT_EQ(aside->getSuccessor(), before);
  delete aside;
  auto* current = new COrbFormatMgr(5, 9);
  EXPECT_EQ(COrbFormatMgr::FFormatMgr, current);
  EXPECT_EQ(COrbEnvironment::FEnvironment, before);  // the environment stays alive
  EXPECT_EQ(current->getUserFormat(nullptr), 9u);
  delete current;
  // Puts the saved manager back by hand, because the next test expects the environment to be
  // current.
  COrbFormatMgr::FFormatMgr = before;
}

namespace {

int32_t gNotified = 0;
int32_t RecordNotify(uint32_t code, const COrbDatabase*, void*, uint32_t cookie) {
  // The cookie is the value registered with the function: code 5 with cookie 100 gives 105.
  gNotified = static_cast<int32_t>(code + cookie);
  return 1;
}

}  // namespace

TEST(OrbEnvironment, NotifyAndTakeOver) {
  COrbEnvironment* first = COrbEnvironment::FEnvironment;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->notify(5, nullptr, nullptr), 0);
  EXPECT_FALSE(first->hasNotifyFunc());
  first->setNotifyFunc(RecordNotify, 100);
  EXPECT_EQ(first->notify(5, nullptr, nullptr), 1);
  EXPECT_EQ(gNotified, 105);

  // A new environment takes over the old one's state; with priority 0 it keeps the
  // old one as its predecessor.
  first->setApplicationName("Config");
  auto* second = new COrbEnvironment(0x41424344, 0, false, nullptr);
  EXPECT_EQ(COrbEnvironment::FEnvironment, second);
  EXPECT_EQ(COrbFormatMgr::FFormatMgr, second);
  EXPECT_EQ(second->getPredecessor(), first);
  EXPECT_STREQ(second->getApplicationName().c_str(), "Config");
  EXPECT_EQ(second->getIOBlockCount(), first->getIOBlockCount());
  // The function was set on the first environment alone; the 1 returned here shows that the second
  // took it over.
  EXPECT_EQ(second->notify(1, nullptr, nullptr), 1);
  EXPECT_EQ(COrbEnvironment::GetCaseSensitivity(), 3);
  EXPECT_EQ(second->getMaxFileLength(), 4294967296.0f);

  // One of higher priority takes over and destroys the old one.
  auto* third = new COrbEnvironment(0, 1, false, nullptr);
  EXPECT_EQ(COrbEnvironment::FEnvironment, third);
  // The predecessor is the first environment because the second, which stood between them, is
  // gone; its pointer must not be used from here on.
  EXPECT_EQ(third->getPredecessor(), first);
  // The third environment stays installed after the test, so the function and name it took over
  // are replaced.
  third->setNotifyFunc(nullptr, 0);
  third->setApplicationName("OrbApp");
}
