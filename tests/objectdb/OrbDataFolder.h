#pragma once
// Databases in the test's own "data" folder: their paths, objects added to
// them, and big-endian words read from their bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/schema/OrbPersist.h"
#include "tests/common/TestDir.h"

namespace orbtest {

inline std::string DataPath(const std::string& name) { return cfxtest::TestDir() + "/data/" + name; }

// A new object added to the database (uncommitted).
inline TOrbSwizzler<COrbPersist> Add(COrbDatabaseBase* db) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->add(db);
  return object;
}
inline TOrbSwizzler<COrbPersist> Add(COrbDatabaseBase* db, uint32_t version) {
  TOrbSwizzler<COrbPersist> object(new COrbPersist);
  object->setParent(db);
  object->setVersion(version);
  object->add(db);
  return object;
}

inline uint32_t Big32(const std::vector<unsigned char>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

}  // namespace orbtest
