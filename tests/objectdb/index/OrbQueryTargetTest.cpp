// A query that runs in another database than its own: an iterator over an empty
// result list answers the query's target database, so objects added through it
// belong there.
#include <gtest/gtest.h>

#include <string>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbSetIterator.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"

namespace orbtest {
namespace {

TOrbSwizzler<COrbDatabaseBase> OpenDatabase(const char* name) {
  TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
  const std::string path = cfxtest::TestDir() + "/" + name;
  EXPECT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  return db;
}

COrbDatabase* IteratorDatabase(COrbQuery* query, int16_t list) {
  TOrbSwizzler<COrbIterator> it;
  query->getIterator(it, list, nullptr, true, -1);
  return static_cast<COrbSetIterator*>(it.getObject())->getTargetDatabase();
}

TEST(QueryTargetTest, EmptyListIteratesInTheQuerysTargetDatabase) {
  TOrbSwizzler<COrbDatabaseBase> own = OpenDatabase("own.db");
  TOrbSwizzler<COrbDatabaseBase> other = OpenDatabase("other.db");
  {
    TOrbSwizzler<COrbQuery> query(new COrbQuery(kOrbPersistClassID, true, nullptr, nullptr, false));
    query->setParent(own);
    query->addList(kOrbSystemTag, kOrbIDListClassID);
    EXPECT_EQ(IteratorDatabase(query, 0), own.getObject()) << "no target: the query's own database";
    query->setTargetDatabase(other);
    ASSERT_EQ(query->getTargetDatabase(), other.getObject());
    EXPECT_EQ(IteratorDatabase(query, 0), other.getObject());
  }
  own->close();
  other->close();
}

}  // namespace
}  // namespace orbtest
