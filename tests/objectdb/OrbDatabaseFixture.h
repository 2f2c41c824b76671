#pragma once
// A database for the commit and journal tests: what the class directory and the
// free-space list would do is reduced to growing the file at its end.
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
  uint32_t getSpace(int32_t length) override {
    const uint32_t mark = getLength();
    setLength(mark + ((uint32_t(length) + 7u) & ~7u));
    return mark;
  }
  void freeSpace(uint32_t, int32_t) override {}
  uint32_t getSpaceBefore(int32_t, uint32_t, bool) override { return 0; }
};

// Whole-file helpers.
std::vector<unsigned char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool Exists(const std::string& path);

}  // namespace orbtest
