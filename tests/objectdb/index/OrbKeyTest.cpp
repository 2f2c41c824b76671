// Search keys: the operator table, typed comparisons and hashes, compound keys,
// the key manager's term matching, and key records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "objectdb/index/OrbIDIndex.h"
#include "objectdb/index/OrbKeyMember.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "tests/objectdb/OrbIndexFixtures.h"
#include "tests/objectdb/OrbStreamFixtures.h"

using namespace orbtest;

namespace {

// One leaf of Long entries on kIndexTag, as a comparison target.
class LongLeaf {
 public:
  // Appends the values as given, without sorting, so callers list them in ascending order. IDs
  // count up from 1: for {9, 10, 11} the entry at index 1 has ID 2 and value 10.
  explicit LongLeaf(std::initializer_list<int32_t> values) : fArgs(MemoryTree<POrbLongType>::OrderOn(kIndexTag), 0) {
    TOrbNode<POrbLongType>::New(fNode);
    int32_t id = 1;
    for (int32_t v : values) {
      TOrbTypeEntry<POrbLongType> entry;
      entry.ID = id++;
      entry.value = v;
      COrbDoDBVerb verb;
      fNode->insertEntry(verb, fNode->getCount(), &entry, nullptr);
    }
  }
  COrbNode* node() const { return fNode; }
  // Returns the match code and passes the caller's position in and out. Starting from the caller's
  // value lets a test see that a key did not touch it; without a pointer the comparison starts
  // from -1.
  int32_t compare(COrbKey* key, int32_t index, int32_t* position = nullptr) {
    int32_t p = position != nullptr ? *position : -1;
    const int32_t m = key->compare(fNode, index, p);
    if (position != nullptr) *position = p;
    return m;
  }

 private:
  // Declared before the node, so the index arguments are in place when the node is made and remain
  // until it has been released.
  COrbIndexArgsScope fArgs;
  TOrbSwizzler<COrbNode> fNode;
};

// Returns an owning reference, so a key made inside an expression lives until that expression
// ends.
TOrbSwizzler<COrbKey> LongKey(int32_t value, int32_t op = kOrbOpEqual, uint32_t tag = kIndexTag) {
  TOrbSwizzler<COrbKey> key(new TOrbTypeKey<POrbLongType>(tag, value));
  key->setOperator(op);
  return key;
}

// A persistent object with one Long attribute on kIndexTag.
class Gauge : public COrbPersist {
 public:
  // Stands in for a whole-object comparison target: a key on kIndexTag finds its value in level
  // through the member record below.
  static constexpr int32_t kClassID = 41;
  int32_t getClassID() const override { return kClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  int32_t level = 0;
};
COrbRecordMember* Gauge::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(
        COrbMember::GetByDataType(kOrbLongDataType, OrbOffsetOf(Gauge, level), kIndexTag, "Level"), nullptr),
    Gauge::kClassID);

}  // namespace

// Each operator bit admits one relation: bit 0 admits 1 (target before the key), bit 1 admits 2
// (equal) and bit 2 admits 4 (after). An admitted relation gives 2, a match. Otherwise 1 and 4
// stay as they are, and a refused 2 becomes 4 if bit 0 is set, since matches lie before, or else
// 1. Operator 5, for instance, turns 1, 2, 4 into 2, 4, 2.
TEST(OrbKeyCompare, OperatorTableWhole) {
  // Rows: operator 0..7; columns: raw relation 1, 2, 4.
  const int32_t table[8][3] = {{1, 1, 1}, {2, 4, 4}, {1, 2, 4}, {2, 2, 4},
                               {1, 1, 2}, {2, 4, 2}, {1, 2, 2}, {2, 2, 2}};
  const int32_t relations[3] = {1, 2, 4};
  for (int32_t op = 0; op < 8; ++op)
    for (int32_t r = 0; r < 3; ++r)
      EXPECT_EQ(OrbCompareOperation(op, relations[r]), table[op][r]) << "operator " << op << " relation " << relations[r];
}

TEST(OrbKeyCompare, TypedKeysStructuralKeysAndPositions) {
  LongLeaf leaf({9, 10, 11});
  int32_t position = 0;
  auto ge = LongKey(10, kOrbOpGreaterEqual);
  // Entry 9 lies before 10, which is relation 1. Greater-or-equal does not admit it, so the code
  // stays 1, meaning that matches lie further on. The position receives the same code.
  EXPECT_EQ(leaf.compare(ge, 0, &position), 1);
  EXPECT_EQ(position, 1);
  EXPECT_EQ(leaf.compare(ge, 1), 2);
  EXPECT_EQ(leaf.compare(ge, 2), 2);
  auto lt = LongKey(10, kOrbOpLess);
  EXPECT_EQ(leaf.compare(lt, 0), 2);
  // Equality is refused by less-than, and the matches lie before this entry, so the code is 4
  // rather than 1.
  EXPECT_EQ(leaf.compare(lt, 1), 4);
  EXPECT_EQ(leaf.compare(lt, 2), 4);

  // AND: concat count 2 takes the second term's code; 0 takes the first's.
  TOrbSwizzler<COrbAndKey> both(new COrbAndKey());
  both->addTerm(LongKey(9, kOrbOpGreaterEqual), -1);
  both->addTerm(LongKey(10), -1);
  both->setConcatCount(2);
  // Entry 9 satisfies the first term (2) but lies before the second term's 10 (1). The AND as a
  // whole therefore gives 1, and with a concat count of 2 the position takes that second code.
  EXPECT_EQ(leaf.compare(both, 0, &position), 1);
  EXPECT_EQ(position, 1);
  both->setConcatCount(0);
  leaf.compare(both, 0, &position);
  EXPECT_EQ(position, 2);
  // An AND without terms matches whatever it is compared with, and an OR without terms matches
  // nothing. Neither writes the position, which is why 77 survives both calls.
  TOrbSwizzler<COrbKey> emptyAnd(new COrbAndKey());
  position = 77;
  EXPECT_EQ(leaf.compare(emptyAnd, 0, &position), 2);
  EXPECT_EQ(position, 77);
  TOrbSwizzler<COrbKey> emptyOr(new COrbOrKey());
  EXPECT_EQ(leaf.compare(emptyOr, 0, &position), 0);
  EXPECT_EQ(position, 77);

  // The reverse key swaps 1 and 4 in its inner key's answer, leaves 2 alone and reports the inner
  // key's tag as its own.
  TOrbSwizzler<COrbReverseKey> reverse(new COrbReverseKey());
  reverse->setKey(LongKey(10));
  EXPECT_EQ(leaf.compare(reverse, 0, &position), 4);  // 9 lies before 10: reversed
  EXPECT_EQ(position, 4);
  EXPECT_EQ(leaf.compare(reverse, 1), 2);
  EXPECT_EQ(reverse->getTag(), kIndexTag);

  TOrbSwizzler<COrbKey> all(new COrbIDKey(0));
  EXPECT_TRUE(all->isMatchingAll());
  EXPECT_EQ(leaf.compare(all, 2), 2);
  // An ID key compares entry IDs, not values: index 0 has ID 1, which lies before 2, and index 1
  // has ID 2.
  TOrbSwizzler<COrbKey> second(new COrbIDKey(2));
  EXPECT_EQ(leaf.compare(second, 0), 1);
  EXPECT_EQ(leaf.compare(second, 1), 2);
}

TEST(OrbKeyCompare, ValueOrdersAndHashes) {
  using LL = POrbLongLongType;
  // The two parts are not compared one by one: first parts of 0 and 1 still come out equal when
  // the second parts are 0x80000000 and 0.
  EXPECT_TRUE(LL::Equal(EOrbLongLong(0, 0x80000000u), EOrbLongLong(1, 0)));
  EXPECT_TRUE(LL::Less(EOrbLongLong(3, 0), EOrbLongLong(2, 0x80000001u)));  // B alone decides
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN is neither less than nor equal to anything, itself included, so the relation ends up as 4.
  // A key holding NaN can't find an equal entry.
  EXPECT_EQ(OrbRelation<POrbDoubleType>(nan, 1.0), 4);
  EXPECT_EQ(OrbRelation<POrbDoubleType>(nan, nan), 4);
  EXPECT_EQ(OrbRelation<POrbDoubleType>(-0.0, 0.0), 2);
  EXPECT_EQ(OrbRelation<POrbShortType>(-1, 0), 1);
  // Read as signed, these bits would be -1 and give 1, as in the Short case above; the unsigned
  // type gives 4.
  EXPECT_EQ(OrbRelation<POrbULongType>(0xFFFFFFFFu, 0), 4);
  EOrbGuid one;
  one.fBytes[0] = 1;
  for (int i = 8; i < 16; ++i) one.fBytes[i] = 0xFF;
  EOrbGuid two;
  two.fBytes[0] = 2;
  // The first byte outranks the last eight: 1 against 2 decides, although the tail of the first
  // value is filled with 0xFF.
  EXPECT_TRUE(POrbGuidType::Less(one, two));

  // Both Long results agree with an XOR by 0x6B5ACDA4: 0x6B5ACDA5 differs from it in the last bit
  // and gives 1, and 0x94A5325A gives 0xFFFFFFFE.
  EXPECT_EQ(TOrbTypeKey<POrbLongType>(0, 0x6B5ACDA5).getHashValue(), 1u);
  EXPECT_EQ(TOrbTypeKey<POrbLongType>(0, int32_t(0x94A5325Au)).getHashValue(), 0xFFFFFFFEu);
  TOrbTypeKey<POrbLongLongType> wide;
  wide.setTypedValue(EOrbLongLong(0x1234, 0));
  EXPECT_EQ(wide.getHashValue(), 0x1234u ^ kOrbHashSeed);
  TOrbTypeKey<POrbLongType> changed(0, 5);
  // The hash is read once before the value changes, so a hash remembered from the old value would
  // be caught below. The double 6.0 is converted to the key's own type.
  const uint32_t h = changed.getHashValue();
  const double six = 6.0;
  ASSERT_EQ(changed.setValue(kOrbDoubleType, &six), 1);
  EXPECT_NE(changed.getHashValue(), h);
  EXPECT_EQ(changed.value(), 6);
  EXPECT_EQ(TOrbTypeKey<POrbLongDoubleType>().getFileLength(nullptr), 13 + 3 + 10);
}

// Offset -1 appends and 0 inserts in front. After the swap and the insertion the tags are D0, C0,
// B0, A0; removing offset 1 takes out C0, and removing offset 9, beyond the end, changes nothing.
TEST(OrbCompoundKey, TermsInsertRemoveAndSwap) {
  TOrbSwizzler<COrbAndKey> key(new COrbAndKey());
  for (uint32_t tag : {0xA0u, 0xB0u, 0xC0u}) key->addTerm(LongKey(0, kOrbOpEqual, tag), -1);
  auto tags = [&] {
    std::vector<uint32_t> out;
    for (int32_t i = 0; i < key->getTermCount(); ++i) out.push_back(key->getTermAtOffset(i)->getTag());
    return out;
  };
  key->swapTerms(2, 0);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{0xC0, 0xB0, 0xA0}));
  key->addTerm(LongKey(0, kOrbOpEqual, 0xD0), 0);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{0xD0, 0xC0, 0xB0, 0xA0}));
  key->removeTermAtOffset(1);
  key->removeTermAtOffset(9);
  EXPECT_EQ(tags(), (std::vector<uint32_t>{0xD0, 0xB0, 0xA0}));
  EXPECT_EQ(key->getTerm(0xB0), key->getTermAtOffset(1));

  // A very long chain is released one term at a time.
  TOrbSwizzler<COrbOrKey> chain(new COrbOrKey());
  for (int32_t i = 0; i < 200000; ++i) chain->addTerm(new COrbIDKey(i + 1), 0);
  // A release that recursed from each term into the next would need 200000 nested calls and could
  // exhaust the stack.
  chain.clear();
}

// The tag list ends with the system tag. Terms have to follow the index order {a, b}: {b, a}
// passes when optimizing is allowed, because the terms are then reordered, and fails otherwise. A
// linear first term rules out the search even when the order fits. The concat count is the number
// of terms the index can use, here 2 or 0.
TEST(OrbCompoundKey, CanSearchMatchesTermsToTheIndexTags) {
  const uint32_t a = 0xA0, b = 0xB0;
  const uint32_t index[] = {a, b, kOrbSystemTag};
  struct Case {
    std::vector<uint32_t> terms;
    bool optimize;
    bool linearFirst;
    bool answer;
    int16_t concat;
  } cases[] = {
      {{b, a}, true, false, true, 2},  {{b, a}, false, false, false, 0},
      {{a, b}, false, false, true, 2}, {{a, b}, true, true, false, 0},
  };
  for (const Case& c : cases) {
    TOrbSwizzler<COrbAndKey> key(new COrbAndKey());
    for (uint32_t tag : c.terms) key->addTerm(LongKey(0, kOrbOpEqual, tag), -1);
    key->setOptimize(c.optimize);
    if (c.linearFirst) key->getTermAtOffset(0)->setLinear(true);
    // Starts from the wrong answer, so that a manager which writes nothing fails the check.
    bool answer = !c.answer;
    COrbCollection::KeyManager(&answer, kOrbCanSearchRequest, key.getObject(), index, nullptr);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(key->getConcatCount(), c.concat);
    if (c.answer) {
      // The reordering is done in the key itself, so a key given as {b, a} now starts with a.
      EXPECT_EQ(key->getTermAtOffset(0)->getTag(), a);
    }
  }
  // Typed key managers: a null key can search; the ID index's tag list ends early.
  COrbIndexArgsScope args(MemoryTree<POrbLongType>::OrderOn(kIndexTag), 0);
  bool answer = false;
  TOrbKeyManager<POrbLongType>::KeyManager(&answer, kOrbCanSearchRequest, nullptr, nullptr, nullptr);
  EXPECT_TRUE(answer);
  auto linear = LongKey(1);
  linear->setLinear(true);
  TOrbKeyManager<POrbLongType>::KeyManager(&answer, kOrbCanSearchRequest, linear.getObject(), nullptr, nullptr);
  EXPECT_FALSE(answer);
}

TEST(OrbKeyCompare, AgainstAWholeObjectReadsItsAttribute) {
  TOrbSwizzler<Gauge> gauge(new Gauge);
  gauge->level = 12;
  int32_t position = 0;
  // Index -1 goes with a target that is a whole object rather than a leaf. The code places the
  // object relative to the key: 12 lies before 13, which gives 1, and after 11, which gives 4.
  EXPECT_EQ(LongKey(12)->compare(gauge, -1, position), 2);
  EXPECT_EQ(LongKey(13)->compare(gauge, -1, position), 1);
  EXPECT_EQ(LongKey(11)->compare(gauge, -1, position), 4);
  // No such attribute: the object compares as zero.
  EXPECT_EQ(LongKey(0, kOrbOpEqual, 0x5AC00077)->compare(gauge, -1, position), 2);
}

TEST(OrbKeyClasses, EveryKeyClassIsMadeByItsMetaclass) {
  const std::pair<int32_t, const char*> classes[] = {
      {kOrbAndKeyClassID, "COrbAndKey"},     {kOrbOrKeyClassID, "COrbOrKey"},
      {kOrbRangeKeyClassID, "COrbRangeKey"}, {kOrbReverseKeyClassID, "COrbReverseKey"},
      {kOrbObjectKeyClassID, "COrbObjectKey"}, {kOrbIDKeyClassID, "COrbIDKey"},
      {OrbTypedKeyClassID(kOrbBooleanType), "COrbBooleanKey"},
      {OrbTypedKeyClassID(kOrbShortType), "COrbShortKey"},
      {OrbTypedKeyClassID(kOrbULongType), "COrbULongKey"},
      {OrbTypedKeyClassID(kOrbLongType), "COrbLongKey"},
      {OrbTypedKeyClassID(kOrbLongLongType), "COrbLongLongKey"},
      {OrbTypedKeyClassID(kOrbFloatType), "COrbFloatKey"},
      {OrbTypedKeyClassID(kOrbDoubleType), "COrbDoubleTKey"},
      {OrbTypedKeyClassID(kOrbLongDoubleType), "COrbLongDoubleKey"},
      {OrbTypedKeyClassID(kOrbGuidType), "COrbGuidKey"},
  };
  for (const auto& [classID, name] : classes) {
    COrbMetaClass* meta = COrbMetaClassBase::FindByID(classID);
    ASSERT_NE(meta, nullptr) << name;
    EXPECT_STREQ(meta->getName(), name);
    TOrbSwizzler<COrbKey> key;
    // A null value is accepted: the key is made with its class, tag and operator, and its value
    // can be set later.
    COrbKeyBase::GetByClassID(key, classID, kIndexTag, nullptr, kOrbOpEqual);
    ASSERT_TRUE(key) << name;
    EXPECT_EQ(key->getClassID(), classID) << name;
  }
  // Abstract key classes and classes of other families make nothing.
  for (int32_t classID : {kOrbKeyClassID, kOrbTypeKeyClassID, kOrbIDIndexClassID, kOrbPersistClassID}) {
    TOrbSwizzler<COrbKey> key;
    // Refusing the ID index class matters because the reference is typed as a key, and a node
    // placed in it would be used through the wrong type.
    EXPECT_EQ(COrbKeyBase::GetByClassID(key, classID, kIndexTag, nullptr, kOrbOpEqual), 0);
    EXPECT_FALSE(key) << std::hex << classID;
  }
}

TEST(OrbKeyRecord, ExactBytesAndReadBack) {
  std::string path = PathIn("keys");
  CountingFileStream stream;
  // Filling the file with 0xEE first makes any byte that the writer skips stand out in the
  // comparison.
  OpenOn(stream, path, Bytes(128, 0xEE));
  TOrbSwizzler<COrbAndKey> andKey(new COrbAndKey());
  andKey->addTerm(LongKey(7, kOrbOpEqual, 0x5AC00001), -1);
  TOrbSwizzler<COrbKey> any(new TOrbTypeKey<POrbShortType>(0x56C00002));
  any->setOperator(kOrbOpAny);
  andKey->addTerm(any, -1);
  {
    COrbIOFocus focus(&stream, 0, kOrbIOWrite);
    focus.enter();
    andKey->writeObject(&stream, kOrbListTag);
  }
  stream.flush(false);
  Bytes file = ReadFile(path);
  // The 49 bytes are 14 for the AND header, 15 + 4 for the Long term with its value, 15 for the
  // Short term and 1 for the flag. Since operator 7 leaves the value out, a reader must know the
  // operator before it expects value bytes.
  EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 49)),
            "82 00 21 6E 00 00 00 02 82 00 21 6E 00 02 "      // AND header, two items
            "82 5A 00 00 00 00 00 02 5A C0 00 01 00 00 00 "   // Long term header
            "00 00 00 07 "                                    // its value
            "82 56 00 00 00 00 00 07 56 C0 00 02 00 00 FF "   // operator 7: no value
            "FF");                                            // optimize flag
  COrbIOFocus focus(&stream, 0, kOrbIORead);
  focus.enter();
  TOrbSwizzler<COrbKey> read;
  COrbKeyBase::ReadKey(&stream, read, kOrbListTag);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->getClassID(), kOrbAndKeyClassID);
  auto* back = static_cast<COrbAndKey*>(read.getObject());
  ASSERT_EQ(back->getTermCount(), 2);
  // The cast to int32_t relies on the first term being a Long key, as it was written.
  EXPECT_EQ(*static_cast<const int32_t*>(back->getTermAtOffset(0)->getValuePtr(0)), 7);
  EXPECT_TRUE(back->getTermAtOffset(1)->isMatchingAll());
  EXPECT_TRUE(back->canOptimize());
}

// Feeds the key reader a record whose class is not a key, then nine reverse keys of 14 bytes each,
// every one announcing a single item that is the next record. Both must end in a thrown error code
// instead of a key.
TEST(OrbKeyRecord, ForeignClassesAndDeepNestingAreBadData) {
  std::string path = PathIn("bad");
  CountingFileStream stream;
  Bytes foreign = Hex("81 5A 00 97 00 00 00 02 00 C0 00 00 00 00");  // a node class
  Bytes deep;
  for (int i = 0; i < 9; ++i) {
    Bytes reverse = Hex("82 00 32 76 00 00 00 02 82 00 32 76 00 01");
    deep.insert(deep.end(), reverse.begin(), reverse.end());
  }
  for (const Bytes& content : {foreign, deep}) {
    OpenOn(stream, path, content);
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    TOrbSwizzler<COrbKey> key;
    try {
      COrbKeyBase::ReadKey(&stream, key, kOrbListTag);
      ADD_FAILURE() << "no error";
    } catch (int32_t code) {
      EXPECT_TRUE(code == kOrbErrBadData || code == kOrbErrLimit) << code;
    }
    // The focus is left before the stream closes; its destructor runs only at the end of the pass,
    // after the close.
    focus.leave();
    stream.close();
  }
}

TEST(OrbIDIndexRecord, EntryCountBeyondCapacityIsBadData) {
  std::string path = PathIn("node");
  CountingFileStream stream;
  // The last two bytes, 0x0021, are the count of 33. No entry data follows, and the expected error
  // is about the count, not about a short file.
  OpenOn(stream, path, Hex("80 00 00 00 00 01 00 21"));  // flags, version, 33 entries
  TOrbSwizzler<COrbNode> node;
  COrbIDIndex::New(node);
  try {
    stream.readObject(node, kOrbObjectTag);
    ADD_FAILURE() << "no error";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrBadData);
  }
}

namespace {

// Objects of a class and of its subclass, for class keys.
constexpr int32_t kShapeClass = 0x6B01;
constexpr int32_t kCircleClass = 0x6B02;
COrbMetaSwizzler gShapeMeta(new COrbMetaClass(kShapeClass, kOrbPersistClassID, "Shape", &COrbMetaClassBase::FNoMembers,
                                              nullptr, nullptr, false));
// The parent ID kShapeClass is the link that a deep class key follows from Circle up to Shape.
COrbMetaSwizzler gCircleMeta(new COrbMetaClass(kCircleClass, kShapeClass, "Circle", &COrbMetaClassBase::FNoMembers,
                                               nullptr, nullptr, false));

// Reports whatever class ID it was built with, so one C++ type can play the class, its subclass
// and an unrelated class.
class Classed : public COrbPersist {
 public:
  explicit Classed(int32_t classID) : fClassID(classID) {}
  int32_t getClassID() const override { return fClassID; }

 private:
  int32_t fClassID;
};

}  // namespace

// A class key answers 2 or 0 and no other code, because classes have no order that could direct a
// search. A shallow key needs the exact class, a deep one accepts subclasses, and match-all
// overrides both.
TEST(OrbClassKey, MatchesItsClassAndWhenDeepItsSubclasses) {
  COrbMetaClassBase::SortMetaClasses();
  TOrbSwizzler<Classed> shape(new Classed(kShapeClass));
  TOrbSwizzler<Classed> circle(new Classed(kCircleClass));
  TOrbSwizzler<Classed> other(new Classed(Gauge::kClassID));
  struct Case {
    bool deep;
    bool all;
    Classed* target;
    int32_t expected;
  };
  const Case cases[] = {
      {false, false, shape, 2}, {false, false, circle, 0}, {true, false, circle, 2},
      {true, false, other, 0},  {false, true, other, 2},
  };
  for (const Case& c : cases) {
    COrbClassKey key(kShapeClass, c.deep);
    key.setMatchAll(c.all);
    // If the operator were applied, an equal class would turn from 2 into 4, as the operator table
    // has it for less-than.
    key.setOperator(kOrbOpLess);  // never applied
    int32_t position = -1;
    EXPECT_EQ(key.compare(c.target, -1, position), c.expected) << c.target->getClassID() << " deep " << c.deep;
    EXPECT_EQ(position, c.expected);
  }
  // Made by its class ID, the value is the class to match; a copy keeps class and depth.
  TOrbSwizzler<COrbKey> made;
  const int32_t value = kCircleClass;
  EXPECT_EQ(COrbKeyBase::GetByClassID(made, kOrbClassKeyClassID, kOrbSystemTag, &value, kOrbOpEqual), 1);
  ASSERT_TRUE(made);
  // For a class key, getClassID gives the class to be matched, not kOrbClassKeyClassID. Code that
  // identifies a key's own type by this ID has to allow for that.
  EXPECT_EQ(made->getClassID(), kCircleClass);
  static_cast<COrbClassKey*>(made.getObject())->setDeeply(true);
  TOrbSwizzler<COrbKey> copy(made->clone());
  EXPECT_EQ(copy->getClassID(), kCircleClass);
  EXPECT_TRUE(static_cast<COrbClassKey*>(copy.getObject())->isDeeply());
  const int16_t shortValue = 7;
  // The Short value is converted and becomes the new class to match.
  EXPECT_NE(made->setValue(kOrbShortType, &shortValue), 0);
  EXPECT_EQ(made->getClassID(), 7);
}

namespace {

// An object with a key attribute followed by a Long, so that a misplaced key record shows.
struct KeyHolder {
  TOrbSwizzler<COrbKey> key;
  int32_t after = 0;
};

}  // namespace

TEST(OrbKeyMember, KeysNoKeysAndUnstoredKeysReadBackInPlace) {
  COrbKeyMember member(OrbOffsetOf(KeyHolder, key), 0xE8C00001, "Key");
  TOrbTypeMember<POrbLongType> after(OrbOffsetOf(KeyHolder, after), 0x5AC00002, "After");
  TOrbSwizzler<COrbAndKey> andKey(new COrbAndKey());
  andKey->addTerm(LongKey(7, kOrbOpEqual, 0x5AC00001), -1);
  // Two of the cases store no key: a null reference, and a class key, which is written just like a
  // null one. Neither comes back, but the Long that follows must still be found in its place.
  struct Case {
    const char* name;
    TOrbSwizzler<COrbKey> key;
    bool readsBack;
  };
  const Case cases[] = {
      {"AND key", TOrbSwizzler<COrbKey>(andKey.getObject()), true},
      {"no key", TOrbSwizzler<COrbKey>(), false},
      {"class key", TOrbSwizzler<COrbKey>(new COrbClassKey(kShapeClass)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = PathIn("keymember");
    CountingFileStream stream;
    OpenOn(stream, path, Bytes(256, 0xEE));
    KeyHolder holder;
    holder.key = c.key;
    holder.after = 0x01020304;
    {
      COrbIOFocus focus(&stream, 0, kOrbIOWrite);
      focus.enter();
      member.writeObject(&holder, &stream);
      after.writeObject(&holder, &stream);
    }
    stream.flush(false);
    if (!c.readsBack) {
      const Bytes file = ReadFile(path);
      // The record for no key takes four bytes, and the Long begins right after it. Its four
      // different bytes would reveal a shift or a swapped byte order.
      EXPECT_EQ(ToHex(Bytes(file.begin(), file.begin() + 8)), "00 C0 00 00 01 02 03 04");
    }

    KeyHolder back;
    // Starting with a key already in place shows that reading an empty record clears the reference
    // instead of leaving the old key there.
    back.key.assign(new COrbClassKey(1));  // replaced by what was stored
    COrbIOFocus focus(&stream, 0, kOrbIORead);
    focus.enter();
    // The members are read in the order they were written, since each continues where the one
    // before it stopped.
    member.readObject(&back, &stream, nullptr);
    after.readObject(&back, &stream, nullptr);
    focus.leave();
    EXPECT_EQ(back.after, 0x01020304);
    EXPECT_EQ(bool(back.key), c.readsBack);
    if (c.readsBack) {
      EXPECT_EQ(back.key->getClassID(), kOrbAndKeyClassID);
      EXPECT_EQ(static_cast<COrbAndKey*>(back.key.getObject())->getTermCount(), 1);
    }
    stream.close();
  }
  // Only the Key type is accepted.
  KeyHolder holder;
  int32_t number = 5;
  EXPECT_FALSE(member.setValue(&holder, kOrbLongType, &number));
  TOrbSwizzler<COrbKey> given(LongKey(3));
  // The value passed for the Key type is the address of a key reference, not of the key.
  // Afterwards the holder refers to the same key object, not to a copy.
  EXPECT_TRUE(member.setValue(&holder, kOrbKeyType, &given));
  EXPECT_EQ(holder.key.getObject(), given.getObject());
}
