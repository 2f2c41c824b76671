#pragma once
// A database for the commit and journal tests: the class directory's part (adding,
// removing and indexing objects) does nothing.
#include <cstdint>
#include <string>
#include <vector>

#include "objectdb/OrbDatabaseBase.h"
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

// Whole-file helpers.
std::vector<unsigned char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool Exists(const std::string& path);

}  // namespace orbtest
