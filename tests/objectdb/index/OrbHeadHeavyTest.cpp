// Heavy heads (stored form, old class IDs) and the target database that lookups by
// ID use while a walk works for another database.
#include <gtest/gtest.h>

#include <memory>

#include "objectdb/database/OrbFormat.h"
#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbHead.h"
#include "objectdb/index/OrbIDList.h"
#include "objectdb/index/OrbTypedNode.h"
#include "objectdb/schema/OrbError.h"
#include "tests/objectdb/OrbFileDatabase.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// A database that records the IDs it is asked to find and finds nothing, or throws.
class RecordingDatabase : public FileDatabase {
 public:
  void findObject(COrbSwizzler& result, int32_t, bool, COrbKey* key, int32_t) override {
    result.clear();
    int32_t id = 0;
    if (key != nullptr) key->getValue(kOrbLongType, &id);
    asked.push_back(id);
    if (fail != 0) throw fail;
  }
  std::vector<int32_t> asked;
  int32_t fail = 0;
};

}  // namespace

TEST(OrbHeadHeavy, StoredFormAndOldClassIDs) {
  std::string path = PathIn("heads");
  CountingFileStream stream;
  OpenOn(stream, path, Bytes(64, 0xEE));
  EOrbHeadHeavy head;
  head.setMark(0x1234);
  head.setClassID(7);  // the old number of the ID index
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    head.writeObject(&stream, true);
    head.writeObject(&stream, false);
  }
  stream.flush(false);
  EXPECT_EQ(ToHex(ReadFile(path)).substr(0, 35), "00 00 12 34 00 00 00 07 00 00 12 34");
  EXPECT_EQ(EOrbHeadHeavy::GetFileLength(Format(0x600).get()), 8);

  struct Case {
    uint32_t version;
    int32_t given;
    int32_t expected;
  };
  for (const Case& c : {Case{0x500, 0, int32_t(0x815A0097u)}, Case{0x600, 0, 7},
                        Case{0x500, int32_t(0x81000094u), int32_t(0x81000094u)}}) {
    SCOPED_TRACE(c.version);
    stream.setReadFormat(Format(c.version));
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    EOrbHeadHeavy back;
    back.readObject(&stream, c.given);
    EXPECT_EQ(back.getMark(), 0x1234u);
    EXPECT_EQ(back.getClassID(), c.expected);
    // Given a class ID, none was read: the next mark follows at once.
    if (c.given != 0) {
      EXPECT_EQ(stream.readLong(kOrbSystemTag), 7);
    }
  }
  stream.close();
}

TEST(OrbTarget, LookupsByIDUseTheTargetAndItIsRestoredOnEveryPath) {
  RecordingDatabase target;
  TOrbSwizzler<COrbIDList> list;
  COrbIDList::New(list);
  TOrbSwizzler<TOrbNode<POrbLongType>> typed;
  TOrbNode<POrbLongType>::New(typed);
  COrbDoDBVerb verb;
  EOrbEntryIndirect entry;
  entry.ID = 41;
  list->insertEntry(verb, 0, &entry, nullptr);
  TOrbTypeEntry<POrbLongType> typedEntry;
  typedEntry.ID = 42;
  typed->insertEntry(verb, 0, &typedEntry, nullptr);

  TOrbSwizzler<COrbPersistBase> found;
  list->getObject(found, 0);  // no target, no database: nothing asked
  EXPECT_TRUE(target.asked.empty());
  {
    COrbTargetScope scope(&target);
    list->getObject(found, 0);
    typed->getObject(found, 0);
  }
  EXPECT_EQ(target.asked, (std::vector<int32_t>{41, 42}));
  EXPECT_EQ(COrbDatabaseBase::FTarget, nullptr);

  target.fail = kOrbErrLimit;
  try {
    COrbTargetScope scope(&target);
    list->getObject(found, 0);
    ADD_FAILURE() << "no error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrLimit);
  }
  EXPECT_EQ(COrbDatabaseBase::FTarget, nullptr);
}
