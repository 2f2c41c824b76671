// Searches with a key read into the typed leaves' own form answer exactly as the
// key's own comparison does: a typed leaf's search and a comparison with key copies,
// against the general path, over random entries and keys of every operator, with
// values that tie, NaN among doubles, and terms that match everything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "objectdb/index/OrbEntryKey.h"
#include "objectdb/index/OrbIndexArgs.h"
#include "objectdb/index/OrbKeyCopy.h"
#include "objectdb/index/OrbTypedNode.h"
#include "tests/objectdb/OrbIndexFixtures.h"

using namespace orbtest;

namespace {

constexpr uint32_t kOtherTag = 0x12C00002;

uint32_t Seed() {
  const char* given = std::getenv("CFX_ENTRY_KEY_SEED");
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr && std::atoi(std::getenv("CFX_LONG_TESTS")) != 0;
  if (given != nullptr) return uint32_t(std::strtoul(given, nullptr, 10));
  return longRun ? std::random_device{}() : 20261215u;
}

int32_t Rounds() {
  const char* longRuns = std::getenv("CFX_LONG_TESTS");
  const int32_t rounds = longRuns != nullptr && std::atoi(longRuns) != 0 ? 4000 : 400;
  return UnderEmulator() ? rounds / 4 : rounds;
}

template <class P>
typename P::Value RandomValue(std::mt19937& random) {
  if constexpr (std::is_same_v<P, POrbDoubleType>) {
    if (random() % 16 == 0) return std::numeric_limits<double>::quiet_NaN();
  }
  // Few distinct values, so that entries tie and the ID decides.
  return MakeValue<P>(int32_t(random() % 12));
}

// A leaf of count entries in (value, ID) order, now and then out of order.
template <class P>
TOrbSwizzler<COrbNode> RandomLeaf(std::mt19937& random) {
  TOrbSwizzler<COrbNode> node;
  TOrbNode<P>::New(node);
  const auto count = int32_t(1 + random() % kOrbNodeCapacity);
  std::vector<TOrbTypeEntry<P>> entries;
  entries.resize(size_t(count));
  for (auto& entry : entries) {
    entry.value = RandomValue<P>(random);
    entry.ID = int32_t(random() % 20);
  }
  // NaN (the one value unequal to itself) after every other value.
  const auto order = [](const TOrbTypeEntry<P>& a, const TOrbTypeEntry<P>& b) {
    const bool aNaN = !P::Equal(a.value, a.value);
    const bool bNaN = !P::Equal(b.value, b.value);
    if (aNaN || bNaN) return !aNaN && bNaN;
    return P::Less(a.value, b.value) || (P::Equal(a.value, b.value) && a.ID < b.ID);
  };
  if (random() % 8 != 0) std::sort(entries.begin(), entries.end(), order);
  for (auto& entry : entries) {
    COrbDoDBVerb verb;
    node->insertEntry(verb, node->getCount(), &entry, nullptr);
  }
  return node;
}

// The leaves' AND key with random operators, match-all terms and concat count; the
// value term is now and then on another tag, which the entries cannot answer.
template <class P>
TOrbSwizzler<COrbKey> RandomKey(std::mt19937& random) {
  const uint32_t tag = random() % 8 == 0 ? kOtherTag : kIndexTag;
  TOrbSwizzler<COrbKey> value(new TOrbTypeKey<P>(tag, RandomValue<P>(random)));
  value->setOperator(int32_t(random() % 8));
  if (random() % 8 == 0) value->setMatchAll(true);
  TOrbSwizzler<COrbKey> id(new COrbIDKey(int32_t(random() % 22)));
  id->setOperator(int32_t(random() % 8));
  TOrbSwizzler<COrbKey> key(new COrbAndKey());
  auto* both = static_cast<COrbAndKey*>(key.getObject());
  both->addTerm(value, -1);
  both->addTerm(id, -1);
  both->setConcatCount(int16_t(int32_t(random() % 4) - 1));
  both->setOperator(int32_t(random() % 8));
  return key;
}

template <class P>
void CompareWithTheGeneralPath(std::mt19937& random, int32_t rounds) {
  const COrbIndexArgsScope args(MemoryTree<P>::OrderOn(kIndexTag), 0);
  for (int32_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TOrbSwizzler<COrbNode> leaf = RandomLeaf<P>(random);
    TOrbSwizzler<COrbKey> key = RandomKey<P>(random);
    COrbEntryKey aimed;
    ASSERT_TRUE(key->aimEntryKey(aimed));

    TOrbSwizzler<COrbCollection> fastNode;
    TOrbSwizzler<COrbCollection> slowNode;
    int32_t fastIndex = -1, fastPos = -1, fastMatch = -1;
    int32_t slowIndex = -1, slowPos = -1, slowMatch = -1;
    leaf->findEntry(fastNode, key, fastIndex, &fastPos, &fastMatch, nullptr);
    leaf->COrbNode::findEntry(slowNode, key, slowIndex, &slowPos, &slowMatch, nullptr);
    EXPECT_EQ(fastNode.getObject(), slowNode.getObject());
    EXPECT_EQ(fastIndex, slowIndex);
    EXPECT_EQ(fastPos, slowPos);
    EXPECT_EQ(fastMatch, slowMatch);

    // Copies of two entries, as an inner node keeps them for a child.
    const auto first = int32_t(random() % uint32_t(leaf->getCount()));
    const auto last = int32_t(random() % uint32_t(leaf->getCount()));
    COrbKeyCopy copies[2];
    ASSERT_TRUE(leaf->copyKey(first, copies[0]));
    ASSERT_TRUE(leaf->copyKey(last, copies[1]));
    COrbKeyCopyTarget fast;
    COrbKeyCopyTarget slow;
    fast.aimKey(aimed);
    fast.aim(copies[0], copies[1]);
    slow.aim(copies[0], copies[1]);
    for (int32_t at : {0, 1}) {
      int32_t fastCode = -1;
      int32_t slowCode = -1;
      const bool fastAnswered = fast.compare(key, at, fastCode);
      const bool slowAnswered = slow.compare(key, at, slowCode);
      EXPECT_EQ(fastAnswered, slowAnswered) << "copy " << at;
      if (fastAnswered && slowAnswered) {
        EXPECT_EQ(fastCode, slowCode) << "copy " << at;
      }
    }
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace

TEST(OrbEntryKey, SearchesAndCopiesAnswerAsTheKeyItself) {
  const uint32_t seed = Seed();
  std::printf("entry key comparison: seed %u (CFX_ENTRY_KEY_SEED)\n", seed);
  std::mt19937 random(seed);
  const int32_t rounds = Rounds();
  CompareWithTheGeneralPath<POrbLongType>(random, rounds);
  CompareWithTheGeneralPath<POrbShortType>(random, rounds);
  CompareWithTheGeneralPath<POrbULongType>(random, rounds);
  CompareWithTheGeneralPath<POrbDoubleType>(random, rounds);
}

TEST(OrbEntryKey, OnlyTheLeavesOwnKeyFormAims) {
  const COrbIndexArgsScope args(MemoryTree<POrbLongType>::OrderOn(kIndexTag), 0);
  const auto andOf = [](std::initializer_list<COrbKey*> terms) {
    TOrbSwizzler<COrbKey> key(new COrbAndKey());
    for (COrbKey* term : terms) static_cast<COrbAndKey*>(key.getObject())->addTerm(term, -1);
    return key;
  };
  COrbEntryKey aimed;
  EXPECT_TRUE(andOf({new TOrbTypeKey<POrbLongType>(kIndexTag, 3), new COrbIDKey(4)})->aimEntryKey(aimed));
  EXPECT_TRUE(aimed.direct);
  struct Case {
    const char* name;
    TOrbSwizzler<COrbKey> key;
  };
  const Case refused[] = {
      {"a typed key alone", TOrbSwizzler<COrbKey>(new TOrbTypeKey<POrbLongType>(kIndexTag, 3))},
      {"one term", andOf({new TOrbTypeKey<POrbLongType>(kIndexTag, 3)})},
      {"three terms", andOf({new TOrbTypeKey<POrbLongType>(kIndexTag, 3), new COrbIDKey(4), new COrbIDKey(5)})},
      {"ID term first", andOf({new COrbIDKey(4), new TOrbTypeKey<POrbLongType>(kIndexTag, 3)})},
      {"second term not an ID key",
       andOf({new TOrbTypeKey<POrbLongType>(kIndexTag, 3), new TOrbTypeKey<POrbLongType>(kOrbIdentityTag, 4)})},
      {"a range key", TOrbSwizzler<COrbKey>(new COrbRangeKey(new TOrbTypeKey<POrbLongType>(kIndexTag, 3),
                                                             new TOrbTypeKey<POrbLongType>(kIndexTag, 9)))},
  };
  for (const Case& c : refused) {
    COrbEntryKey none;
    EXPECT_FALSE(c.key->aimEntryKey(none)) << c.name;
  }
  // On another tag than the index's, the entries cannot be read directly.
  COrbEntryKey other;
  ASSERT_TRUE(andOf({new TOrbTypeKey<POrbLongType>(kOtherTag, 3), new COrbIDKey(4)})->aimEntryKey(other));
  EXPECT_FALSE(other.direct);
}
