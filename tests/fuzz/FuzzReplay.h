#pragma once
// Replay of fuzz inputs under the normal builds: every seed of a corpus and every
// input a fuzz run found go through the same case the fuzz target runs, and a
// seeded mutation run feeds the case changed copies of its seeds.
//
// A corpus lives in DIR/corpus/NAME, found inputs in DIR/regressions/NAME; files
// whose names start with '.' are passed over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cfxfuzz {

using Bytes = std::vector<uint8_t>;
// A fuzz case: false when an invariant broke.
using Case = bool (*)(const uint8_t*, size_t);

// The inputs of DIR/FOLDER/NAME.
std::vector<Bytes> Inputs(const std::string& dir, const std::string& folder, const std::string& name);

// Runs every seed (there must be some) and every found input through the case;
// a failure names the input.
void ReplayAll(const std::string& dir, const std::string& name, Case run);

// Runs mutations of the seeds (bytes changed, counts set to extremes, cuts,
// insertions, splices) through the case; stops at the first failure and prints
// it in hex. CFX_MUTATION_SEED repeats a run, CFX_MUTATIONS sets the number of
// inputs (default 4000); the seed is printed.
void MutateSeeds(const std::string& dir, const std::string& name, Case run);

}  // namespace cfxfuzz
