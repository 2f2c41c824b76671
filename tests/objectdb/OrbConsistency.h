#pragma once
// The consistency walk of a database: for each class it is given, the class's
// extent, its object count, a lookup by ID of each object and every index the class
// has (walked forwards and backwards) must all name the same objects; an index on a
// number keeps its objects in order. Crash, kill and write-failure tests run it on
// every file they reopen. OrbStoredLayout.h checks a closed file from its bytes
// instead, without the engine's objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"

namespace orbtest {

testing::AssertionResult CheckConsistency(COrbDatabaseBase* db, const std::vector<int32_t>& classIDs);

}  // namespace orbtest
