#pragma once
// A file database without a class directory, for tests and benchmarks of commit and
// journal: adding, removing and indexing objects do nothing, objects are stored by
// mark, and no find by ID finds anything.
#include <cstdint>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"

namespace orbtest {

class FileDatabase : public COrbDatabaseBase {
 public:
  void addObject(COrbPersistBase*, bool, COrbDatabase*) override {}
  void removeObject(COrbPersistBase*, bool) override {}
  void indexObject(COrbPersistBase*, uint32_t) override {}
  void unindexObject(COrbPersistBase*, uint32_t) override {}
  bool isTagKey(int32_t, uint32_t) const override { return false; }
  void findObject(COrbSwizzler& result, int32_t, bool, COrbKey*, int32_t) override { result.clear(); }
};

}  // namespace orbtest
