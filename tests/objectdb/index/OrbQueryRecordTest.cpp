// Stored forms of a query: the members each file format holds. A current file keeps
// the whole selection; a file of format 0x501 keeps the target but only a key
// reference that stores nothing; older files neither.
#include <gtest/gtest.h>

#include "objectdb/file/OrbIOState.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbTypeKey.h"
#include "tests/objectdb/index/OrbSetFixtures.h"

using namespace orbtest;

namespace {

class QueryRecordTest : public SetTestBase {
 protected:
  // Writes the query at 0x400 in a format, reads it into a new query; answers the
  // bytes written.
  uint32_t roundTrip(COrbQuery* query, TOrbSwizzler<COrbQuery>& read, const std::shared_ptr<COrbFormat>& format) {
    db->stream.setLength(0x4000, true);
    db->stream.setWriteFormat(format);
    db->stream.setReadFormat(format);
    uint32_t written = 0;
    {
      COrbIOFocus focus(&db->stream, 0x400, kOrbIOWrite);
      focus.enter();
      query->writeObject(&db->stream, kOrbObjectTag);
      written = db->stream.getMark() - 0x400;
    }
    COrbSwizzler made;
    COrbQuery::New(made);
    read.assign(static_cast<COrbQuery*>(made.getObject()));
    {
      COrbIOFocus focus(&db->stream, 0x400, kOrbIORead);
      focus.enter();
      read->readObject(&db->stream, kOrbObjectTag);
      EXPECT_EQ(db->stream.getMark() - 0x400, written) << "read takes what write gave";
    }
    db->stream.setWriteFormat(db->format);
    db->stream.setReadFormat(db->format);
    return written;
  }
};

}  // namespace

TEST_F(QueryRecordTest, EachFormatKeepsItsMembers) {
  struct Case {
    const char* name;
    uint32_t version;
    bool keepsKey;
  } const cases[] = {{"current", 0x600, true}, {"501", 0x501, false}, {"500", 0x500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t value = 7;
    TOrbSwizzler<COrbKey> key;
    COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), kValueTag, &value, 2);
    TOrbSwizzler<COrbQuery> query(new COrbQuery(SetItem::kClassID, false, key, nullptr, true));
    COrbOrder byValue;
    byValue.addTag(kValueTag);
    query->addList(kOrbSystemTag, kOrbIDListClassID);
    query->addList(&byValue, static_cast<COrbDatabase*>(nullptr));

    const auto format = Format(c.version);
    TOrbSwizzler<COrbQuery> read;
    const uint32_t written = roundTrip(query, read, format);
    EXPECT_LE(int32_t(written), query->getFileLength(format.get())) << "the record has room for what it writes";
    ASSERT_EQ(read->getListCount(), 2);
    EXPECT_FALSE(read->getSelection().isDeep());
    EXPECT_EQ(read->getList(1).getLeafClassID(), query->getList(1).getLeafClassID());
    EXPECT_TRUE(read->getList(1).getOrder() == byValue);
    if (c.keepsKey) {
      ASSERT_NE(read->getSelection().getKey(), nullptr);
      EXPECT_EQ(read->getSelection().getKey()->getTag(), kValueTag);
      EXPECT_EQ(read->getSelection().getClassID(), SetItem::kClassID);
    } else {
      EXPECT_EQ(read->getSelection().getKey(), nullptr) << "the old key reference stores nothing";
    }
  }
}
