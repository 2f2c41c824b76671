#pragma once
// An independent reader of a closed database file. It trusts nothing the engine
// keeps in memory: it reads the stored bytes field by field (the engine's byte-order
// decoders only) from the header through the class directory, the subclass lists,
// every index tree it knows the entries of (ID indices and indices on a 32-bit
// number), the object records those reach and the free-space list, and it checks
// that each record and node is well-formed and lies inside the file, that no two
// live extents overlap and no free extent overlaps a live one, that keys are in order
// within and across nodes and fruit counts and object counts agree, and that each
// index holds exactly the objects of the classes that use it, with their stored
// values. A journal left beside the file must name no block. What it finds stored is
// handed back, so that a test can compare it with a model of what it committed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orbtest {

// The stored record of a class's objects past the flags word and the version: 32-bit
// numbers under these tags, in this order.
struct StoredClassForm {
  int32_t classID = 0;
  std::vector<uint32_t> tags;
};

struct StoredObject {
  int32_t classID = 0;
  std::vector<int32_t> values;  // in the order of the class form's tags
  bool operator==(const StoredObject& other) const = default;
};

struct StoredLayout {
  std::map<int32_t, StoredObject> objects;  // by ID
  std::vector<std::string> faults;
  uint32_t length = 0;     // of the file
  uint32_t liveBytes = 0;  // in records and nodes, each rounded to its 8-byte granules
  uint32_t freeBytes = 0;  // in the free-space list
  uint32_t lostBytes = 0;  // past the header, neither live nor free
  uint32_t nodes = 0;
};

StoredLayout ReadStoredLayout(const std::string& path, const std::vector<StoredClassForm>& forms);

// The file at path as a crash now would leave it: the journal beside it is read field
// by field (its block head, its records and the seals that end each stretch, checked
// independently) and its sealed records are put back onto the file's bytes, last to
// first, the file cut to the length the block recorded. Without a named block, the
// file's bytes as they are. Faults of the journal's form are added to faults.
std::vector<char> RolledBackByJournal(const std::string& path, std::vector<std::string>& faults);

// Success when the reader found no fault (the first ones are listed otherwise).
testing::AssertionResult LayoutIsSound(const StoredLayout& layout);

}  // namespace orbtest
