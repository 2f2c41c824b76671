#pragma once
// What a test implementation library hands out as its "configuration" or
// "storage": a record of the calling thread's that names the library and the
// entry that answered, and the options record the entry received. The tests
// only read it.
#include "source/Common/cfxStartupOptions.h"

struct TestAnswer {
  int library;  // the variant's number
  int entry;    // kTestEntryGet, kTestEntryOpen or kTestEntryCreate
  const cfxStartupOptions* options;
  cfxStartupOptions seen;  // a copy of *options as the entry found it (zero when null)
};

inline constexpr int kTestEntryGet = 1;
inline constexpr int kTestEntryOpen = 2;
inline constexpr int kTestEntryCreate = 3;
