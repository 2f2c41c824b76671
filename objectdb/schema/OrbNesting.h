#pragma once
// COrbNestingBound: bounds how deeply a lookup that reads the file may re-enter
// itself. A sound file nests such lookups a few levels; a damaged one (a record
// whose reading leads back to itself, or a long chain of them) would recurse until
// the stack runs out. Past the limit the lookup fails with kOrbErrBadData instead.
//
// Invariant: the counter holds the number of scopes open on it, and is back at its
// value when a scope ends, also when the lookup throws. Counters are per thread.
#include <cstdint>

#include "objectdb/schema/OrbError.h"

class COrbNestingBound {
 public:
  // Fails (counter untouched) when `limit` scopes are open on it already.
  COrbNestingBound(int32_t& depth, int32_t limit, const char* message) : fDepth(depth) {
    if (depth >= limit) OrbFailure(kOrbErrBadData, message);
    ++fDepth;
  }
  ~COrbNestingBound() { --fDepth; }
  COrbNestingBound(const COrbNestingBound&) = delete;
  COrbNestingBound& operator=(const COrbNestingBound&) = delete;

 private:
  int32_t& fDepth;
};
