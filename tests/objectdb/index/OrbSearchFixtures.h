#pragma once
// A real database file with a small class hierarchy whose objects carry an attribute
// of each kind a search reads, each served by its own kind of index:
//
//   Base > Mid > Leaf, Base > Side
//   Val    Long    B-tree owned by Base, shared by all four classes
//   Hash   Long    hashed, owned by Base, shared by all four
//   Real   Double  B-tree owned by Mid, shared by Mid and Leaf
//   Name   String  B-tree that orders with regard to case, owned by Base, shared
//   Label  String  B-tree that orders without regard to case, owned by Base, shared
//   Guid   GUID    hashed, owned by Base, shared
//   Size   Long    no index
//
// The search tests and the randomised comparison with a plain model share it; the
// model side (ThingValues, SearchTerm, Accepts) says what every search must answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbKey.h"
#include "objectdb/index/OrbSelect.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/schema/OrbGuid.h"
#include "tests/objectdb/OrbTestDatabase.h"

namespace orbtest {

constexpr int32_t kSearchBase = 0x7D01;
constexpr int32_t kSearchMid = 0x7D02;
constexpr int32_t kSearchLeaf = 0x7D03;
constexpr int32_t kSearchSide = 0x7D04;
constexpr int32_t kSearchClasses[] = {kSearchBase, kSearchMid, kSearchLeaf, kSearchSide};

constexpr uint32_t kValTag = OrbMakeTag(kOrbLongDataType, 0x766C);
constexpr uint32_t kHashTag = OrbMakeTag(kOrbLongDataType, 0x6873);
constexpr uint32_t kRealTag = OrbMakeTag(kOrbDoubleDataType, 0x726C);
constexpr uint32_t kNameTag = OrbMakeTag(kOrbStringDataType, 0x6E6D);
constexpr uint32_t kLabelTag = OrbMakeTag(kOrbStringDataType, 0x6C62);
constexpr uint32_t kGuidTag = OrbMakeTag(kOrbGuidDataType, 0x6764);
constexpr uint32_t kSizeTag = OrbMakeTag(kOrbLongDataType, 0x737A);
constexpr int16_t kTextLength = 48;

// The attributes of one object, as the model keeps them.
struct ThingValues {
  int32_t classID = kSearchBase;
  int32_t val = 0;
  int32_t hash = 0;
  double real = 0;
  std::string name;
  std::string label;
  uint8_t guid = 0;  // the GUID made by GuidOf
  int32_t size = 0;
};

class Thing : public CountedObject {
 public:
  explicit Thing(int32_t classID = kSearchBase) : fClassID(classID) {}
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;

  int32_t val = 0;
  int32_t hash = 0;
  double real = 0;
  char name[kTextLength] = {};
  char label[kTextLength] = {};
  EOrbGuid guid;
  int32_t size = 0;

 private:
  int32_t fClassID;
};

// A GUID whose fields differ in their first and last bytes, so that both the field
// order and the hash see the difference.
EOrbGuid GuidOf(uint8_t k);

// What a search asks: an attribute, an operator and a value, and for texts the kind
// of key and whether it regards case.
struct SearchTerm {
  enum Kind { kTyped, kText, kWild, kCaseKey };
  uint32_t tag = kValTag;
  int32_t op = kOrbOpEqual;
  Kind kind = kTyped;
  bool caseSensitive = true;
  int32_t number = 0;  // Val, Hash, Size; Real as number / 4; Guid as GuidOf(number)
  std::string text;    // Name, Label
  std::string describe() const;
};

// The engine's key for a term.
TOrbSwizzler<COrbKey> MakeKey(const SearchTerm& term);
// Whether the key of the term accepts an object with these values.
bool Accepts(const SearchTerm& term, const ThingValues& values);
// -1, 0, 1: the order the index on tag gives two objects. A query's sort regards
// case in every text (sorted, Label differs from its index).
int CompareOn(uint32_t tag, const ThingValues& a, const ThingValues& b, bool bySort = false);
// Whether class is the selection's class or, deep, one below it.
bool InSelection(int32_t selectionClass, bool deep, int32_t classID);
// The values a stored object holds.
ThingValues ValuesOf(const Thing* thing);

// The objects as the model keeps them: ID -> values.
using ThingModel = std::map<int32_t, ThingValues>;

// The IDs the model says a selection accepts (any key when term is null), ascending.
std::vector<int32_t> Expected(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term,
                              const std::vector<int32_t>* among = nullptr);

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void open();
  void commit();
  void reopen();
  // A new stored object with these values.
  TOrbSwizzler<Thing> add(const ThingValues& values);
  // The object of an ID, read afresh when it is not in memory; null when gone.
  TOrbSwizzler<Thing> byID(int32_t id);
  // The objects an iterator yields, in order, read through currentObject/nextObject
  // (at most limit, so that a walk that does not end still ends).
  static std::vector<TOrbSwizzler<Thing>> walk(COrbIteratorBase* it, size_t limit = 100000);
  static std::vector<int32_t> ids(const std::vector<TOrbSwizzler<Thing>>& things);
  // The database's iterator for a selection.
  TOrbSwizzler<COrbIteratorBase> iterator(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag,
                                          bool forward);
  // The object the database finds first for a selection, or none.
  TOrbSwizzler<Thing> findFirst(int32_t classID, bool deep, COrbKey* key);

  // Each reader of a selection against the model: what it yields must be exactly
  // the accepted objects, each once, and in the order asked for (orderTag, 0 for
  // none), forwards non-decreasing and backwards non-increasing.
  ::testing::AssertionResult checkFind(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term);
  ::testing::AssertionResult checkWalk(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term,
                                       uint32_t orderTag, bool forward);
  // leap(first) from the walk's start, then leap(then), each standing where as many
  // steps of the walk would (checked only while inside the walk).
  ::testing::AssertionResult checkLeap(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term,
                                       uint32_t orderTag, bool forward, int32_t first, int32_t then);
  // A query of the selection with one result list in the order asked for.
  ::testing::AssertionResult checkQuery(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term,
                                        uint32_t orderTag, bool forward);
  // The set's members (ordered by Val), or in another order through a sorting
  // query when orderTag is not Val.
  ::testing::AssertionResult checkSet(const ThingModel& model, COrbSet* set, const std::vector<int32_t>& members,
                                      const SearchTerm* term, uint32_t orderTag, bool forward);
  // What a walk yielded against what it should have.
  static ::testing::AssertionResult Agrees(const ThingModel& model, const std::vector<TOrbSwizzler<Thing>>& got,
                                           std::vector<int32_t> expected, uint32_t orderTag, bool forward,
                                           bool bySort);

  std::string path;
  TOrbSwizzler<COrbDatabaseBase> db;
};

}  // namespace orbtest
