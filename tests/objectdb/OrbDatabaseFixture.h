#pragma once
// Helpers of the commit and journal tests: the database without a class directory
// and whole-file reads and writes.
#include <string>
#include <vector>

#include "tests/objectdb/OrbFileDatabase.h"

namespace orbtest {

// Whole-file helpers.
std::vector<unsigned char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool Exists(const std::string& path);

}  // namespace orbtest
