// Random adds, removes and value changes over the search fixture's class hierarchy,
// with values drawn from small pools so that they repeat, texts that differ in case
// and bytes that case maps fold; after every step a few readers chosen at random
// (find, the database's iterators both ways under every operator, wildcard and case
// keys, ordered walks, leaps, the set, a query with a sort order) are compared with a plain
// model of the objects. The file is committed, reopened (and walked for consistency)
// and the object cache emptied along the way, so readers also meet trees read back
// from the file. Every lookup that memory answers is checked against a full search
// as well.
//
// The run prints its seed. CFX_SEARCH_SEED repeats a run, CFX_SEARCH_STEPS sets its
// length, CFX_LONG_TESTS=1 makes it long with a fresh seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "objectdb/index/OrbLookupCheck.h"
#include "objectdb/schema/OrbRecyclable.h"
#include "tests/objectdb/OrbConsistency.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/index/OrbSearchFixtures.h"

namespace orbtest {
namespace {

constexpr uint32_t kTags[] = {kValTag, kHashTag, kRealTag, kNameTag, kLabelTag, kGuidTag, kSizeTag};
constexpr int32_t kAllOps[] = {kOrbOpLess, kOrbOpLessEqual, kOrbOpEqual, kOrbOpGreaterEqual, kOrbOpGreater,
                               kOrbOpNotEqual};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != 0 ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
}

class SearchRandomTest : public SearchTest {
 protected:
  void SetUp() override {
    SearchTest::SetUp();
    savedCache = COrbRecyclable::GetCacheSize();
    savedReserve = COrbRecyclable::GetReserveSize();
  }
  void TearDown() override {
    set.clear();
    COrbRecyclable::SetCacheSize(savedCache, savedReserve);
    SearchTest::TearDown();
  }

  uint32_t pick(uint32_t n) { return uint32_t(random() % n); }
  bool chance(uint32_t percent) { return pick(100) < percent; }

  // Values from small pools: every one of them occurs many times.
  int32_t newNumber(uint32_t tag) {
    switch (tag) {
      case kValTag:
        return int32_t(pick(30)) - 5;
      case kHashTag:
        return int32_t(pick(12)) * 3;
      case kRealTag:
        return int32_t(pick(9)) - 2;  // a quarter of it
      case kGuidTag:
        return int32_t(pick(10));
      default:
        return int32_t(pick(20));
    }
  }
  // Short texts of letters in both cases and of bytes the case maps fold; now and
  // then one longer than an index entry keeps, sharing its first 32 characters.
  std::string newText() {
    static const char alphabet[] = {'a', 'b', 'B', 'z', 'Z', '\xC9', '\xE9'};
    std::string text = chance(12) ? "a long text whose first 32 bytes tie" : "";
    for (uint32_t n = pick(text.empty() ? 5 : 4); n > 0; --n) text += alphabet[pick(sizeof alphabet)];
    return text;
  }
  ThingValues newValues() {
    ThingValues v;
    v.classID = kSearchClasses[pick(4)];
    v.val = newNumber(kValTag);
    v.hash = newNumber(kHashTag);
    v.real = newNumber(kRealTag) / 4.0;
    v.name = newText();
    v.label = newText();
    v.guid = uint8_t(newNumber(kGuidTag));
    v.size = newNumber(kSizeTag);
    return v;
  }
  // A wildcard pattern cut from a text that may be stored: a literal beginning,
  // then '*', '?' or '%' and maybe more; sometimes the wildcard comes first.
  std::string newPattern() {
    std::string text = newText();
    const char wild[] = {'*', '?', '%'};
    const size_t at = text.empty() ? 0 : pick(uint32_t(text.size()) + 1);
    std::string pattern = text.substr(0, at) + wild[pick(3)];
    if (chance(50)) pattern += text.substr(at < text.size() ? at + 1 : at);
    if (chance(20)) pattern = "*" + pattern;
    return pattern;
  }
  SearchTerm newKey() {
    SearchTerm term;
    term.tag = kTags[pick(std::size(kTags))];
    term.op = kAllOps[pick(std::size(kAllOps))];
    if (term.tag != kNameTag && term.tag != kLabelTag) {
      term.number = newNumber(term.tag);
      return term;
    }
    term.caseSensitive = chance(50);
    const uint32_t kind = pick(10);
    if (kind < 4) {
      term.kind = SearchTerm::kWild;
      term.op = kOrbOpEqual;
      term.text = newPattern();
    } else {
      term.kind = kind < 8 ? SearchTerm::kText : SearchTerm::kCaseKey;
      term.text = newText();
    }
    return term;
  }

  int32_t anyObject() {
    auto at = model.begin();
    std::advance(at, pick(uint32_t(model.size())));
    return at->first;
  }
  bool inSet(int32_t id) const { return std::find(members.begin(), members.end(), id) != members.end(); }
  void join(Thing* thing) {
    ASSERT_TRUE(set->set().addToSet(thing));
    members.push_back(thing->getID());
  }
  void leave(Thing* thing) {
    ASSERT_TRUE(set->set().deleteFromSet(thing));
    members.erase(std::find(members.begin(), members.end(), thing->getID()));
  }

  // One change: an object added, removed, changed, or put into or out of the set.
  void change() {
    const uint32_t what = model.size() < 40 ? 0 : pick(100);
    if (what < 35) {
      const ThingValues values = newValues();
      TOrbSwizzler<Thing> thing = add(values);
      model[thing->getID()] = values;
      if (chance(40)) join(thing);
      return;
    }
    const int32_t id = anyObject();
    TOrbSwizzler<Thing> thing = byID(id);
    ASSERT_TRUE(thing) << "object " << id << " is lost";
    if (what < 55) {
      if (inSet(id)) leave(thing);
      db->removeObject(thing, true);
      model.erase(id);
    } else if (what < 90) {
      ThingValues& values = model[id];
      const uint32_t tag = kTags[pick(std::size(kTags))];
      // The set is ordered by Val: its members move in it by leaving and joining.
      const bool moves = tag == kValTag && inSet(id);
      if (moves) leave(thing);
      const ThingValues fresh = newValues();
      bool changed = false;
      switch (tag) {
        case kValTag:
          changed = thing->setValue(tag, kOrbLongType, &(values.val = fresh.val));
          break;
        case kHashTag:
          changed = thing->setValue(tag, kOrbLongType, &(values.hash = fresh.hash));
          break;
        case kSizeTag:
          changed = thing->setValue(tag, kOrbLongType, &(values.size = fresh.size));
          break;
        case kRealTag:
          changed = thing->setValue(tag, kOrbDoubleType, &(values.real = fresh.real));
          break;
        case kNameTag:
          changed = thing->setValue(tag, kOrbStringType, (values.name = fresh.name).c_str());
          break;
        case kLabelTag:
          changed = thing->setValue(tag, kOrbStringType, (values.label = fresh.label).c_str());
          break;
        default: {
          values.guid = fresh.guid;
          const EOrbGuid guid = GuidOf(fresh.guid);
          changed = thing->setValue(tag, kOrbGuidType, &guid);
        }
      }
      ASSERT_TRUE(changed);
      if (moves) join(thing);
    } else if (inSet(id)) {
      leave(thing);
    } else {
      join(thing);
    }
  }

  // One reader, chosen at random, against the model.
  void check() {
    const int32_t classID = kSearchClasses[pick(4)];
    const bool deep = chance(60);
    const bool forward = chance(50);
    const SearchTerm term = newKey();
    const SearchTerm* key = chance(85) ? &term : nullptr;
    // Walks in the key's own order position in the index that gives it.
    const uint32_t orderTag = chance(40) ? 0 : key != nullptr && chance(50) ? term.tag : kTags[pick(std::size(kTags))];
    const std::string what = (key != nullptr ? term.describe() : std::string("no key")) + ", class " +
                             std::to_string(classID) + (deep ? " deep" : "") + ", order " + std::to_string(orderTag) +
                             (forward ? " forward" : " backward");
    switch (pick(6)) {
      case 4: {
        const int32_t first = int32_t(pick(uint32_t(model.size()) + 1));
        const int32_t then = int32_t(pick(uint32_t(model.size()) + 1)) - first;
        EXPECT_TRUE(checkLeap(model, classID, deep, key, orderTag, forward, first, then))
            << "leap: " << what;
        break;
      }
      case 0:
        EXPECT_TRUE(checkFind(model, classID, deep, key)) << "find: " << what;
        break;
      case 1:
        EXPECT_TRUE(checkQuery(model, classID, deep, key, orderTag != 0 ? orderTag : kValTag, forward))
            << "query: " << what;
        break;
      case 2:
        EXPECT_TRUE(checkSet(model, set, members, key, chance(70) ? kValTag : orderTag != 0 ? orderTag : kSizeTag,
                             forward))
            << "set: " << what;
        break;
      default:
        EXPECT_TRUE(checkWalk(model, classID, deep, key, orderTag, forward)) << "walk: " << what;
    }
  }

  void reopenAll() {
    const int32_t setID = set->getID();
    set.clear();
    reopen();
    COrbSwizzler found;
    COrbPersistBase::FindByID(found, db, kOrbSetClassID, setID, false, 0);
    set.assign(static_cast<COrbSet*>(found.getObject()));
    ASSERT_TRUE(set);
    EXPECT_TRUE(CheckConsistency(db, {std::begin(kSearchClasses), std::end(kSearchClasses)}));
  }
  // Drops every object nobody holds; later reads load them from the file again.
  void emptyCache() {
    commit();
    try {
      COrbRecyclable::SetCacheSize(1, 0);
    } catch (int32_t code) {
      ASSERT_EQ(code, kOrbErrNoMemory) << "only what is held stays";
    }
    COrbRecyclable::SetCacheSize(savedCache, savedReserve);
  }

  std::mt19937 random;
  ThingModel model;
  std::vector<int32_t> members;
  TOrbSwizzler<COrbSet> set;
  int32_t savedCache = 0;
  int32_t savedReserve = 0;
};

TEST_F(SearchRandomTest, EveryReaderAgreesWithAPlainModel) {
  const bool longRun = EnvNumber("CFX_LONG_TESTS", 0) != 0;
  const uint32_t seed = EnvNumber("CFX_SEARCH_SEED", longRun ? std::random_device{}() : 20240917u);
  const uint32_t steps = EnvNumber("CFX_SEARCH_STEPS", longRun ? 20000 : UnderEmulator() ? 150 : 600);
  std::printf("search comparison: seed %u, %u steps (CFX_SEARCH_SEED, CFX_SEARCH_STEPS)\n", seed, steps);
  std::fflush(stdout);
  random.seed(seed);
  COrbLookupCheckScope checking;
  set.assign(new COrbSet(kSearchBase, 0, kValTag));
  set->set().bind(set, kOrbSetTag, kSearchBase);
  db->addObject(set, true, nullptr);

  for (uint32_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " of seed " + std::to_string(seed));
    change();
    for (int i = 0; i < 3; ++i) check();
    if (step % 41 == 0) commit();
    if (step % 97 == 0) emptyCache();
    if (step % 157 == 0) reopenAll();
    if (HasFailure()) break;
  }
  EXPECT_GT(OrbLookupChecks(), 0);
  EXPECT_EQ(OrbLookupCheckFailures(), 0);
}

}  // namespace
}  // namespace orbtest
