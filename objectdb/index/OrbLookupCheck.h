#pragma once
// A checking mode for tests: while it is on, every object that the database's table
// of loaded objects hands to a lookup by ID is looked up again by a full search with
// the table left out (the descent of the class's ID index), and a different answer
// is counted as a failure. Memory-only answers can go wrong silently (a record
// carries no ID to check a stale answer against); this makes them loud.
//
// Process-wide and unguarded, like the object cache: callers serialise all use of
// the engine. Off by default; a lookup then costs one flag test more.
#include <cstdint>

// Turns checking on or off; turning it on zeroes both counts.
void OrbSetLookupCheck(bool on);
// Answers checked, and answers that a full search did not confirm, since it went on.
int64_t OrbLookupChecks();
int64_t OrbLookupCheckFailures();

// Checking on for the scope's life, off after it.
class COrbLookupCheckScope {
 public:
  COrbLookupCheckScope() { OrbSetLookupCheck(true); }
  ~COrbLookupCheckScope() { OrbSetLookupCheck(false); }
  COrbLookupCheckScope(const COrbLookupCheckScope&) = delete;
  COrbLookupCheckScope& operator=(const COrbLookupCheckScope&) = delete;
};
