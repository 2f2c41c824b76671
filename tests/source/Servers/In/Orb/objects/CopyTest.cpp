// Deep copy of records: what a copy holds under each pair of options, that a record
// reached twice is copied once, and that a failed copy leaves no record behind.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "source/Servers/In/Orb/objects/cfxCopyOrbPersist.h"
#include "tests/source/Servers/In/Orb/objects/RecordDatabase.h"

namespace orbrecord {
namespace {

// Builds small graphs of linked records in the fixture's database, runs CopyOrbPersist on one of
// them and compares the destination with the source. The caller supplies the destination record,
// so each test adds it before taking the list of IDs; whatever NewIDs then reports was made by the
// copy itself. The failure tests go one step further: they release their own swizzlers and let
// ExpectNothingLeft remove the destination, commit and reopen, so that leftovers are looked for in
// the file. The last database test replaces hand-written expectations by a walk over random
// graphs. The tag predicate is checked apart, without a database.
class CopyTest : public RecordDatabaseTest {
 protected:
  // Answers the ID stored in a reference, where 0 means that the reference is empty.
  static int32_t Target(Record* record, uint32_t tag) {
    COrbIDSwizzler reference;
    record->getValue(tag, kOrbIDSwizzlerType, &reference);
    return reference.getTargetID();
  }
  // The fatal assertion leaves only this helper: a failed link marks the test as failed, but the
  // caller runs on with the link missing.
  static void Link(Record* from, uint32_t tag, Record* to) { ASSERT_TRUE(from->adopt(tag, to)); }

  // The IDs that are in the database now and were not in before.
  std::vector<int32_t> NewIDs(const std::vector<int32_t>& before) {
    // Keeps the order of allIDs: with before {1, 2} and {1, 2, 5} now, the answer is {5}. Records
    // that have gone are not reported.
    std::vector<int32_t> now = allIDs();
    std::vector<int32_t> out;
    for (int32_t id : now)
      if (std::find(before.begin(), before.end(), id) == before.end()) out.push_back(id);
    return out;
  }

  // Removes the destination as the storage's clone does when the copy fails, then
  // checks, after a commit and reopening, that the database holds exactly before.
  void ExpectNothingLeft(TOrbSwizzler<Record>& destination, const std::vector<int32_t>& before) {
    // The removal must come before the commit so that the file is written without the destination.
    // For the same reason before must not name the destination; callers erase its ID first.
    db->removeObject(destination, true);
    destination.clear();
    commitAndReopen();
    std::vector<int32_t> now = allIDs();
    // Both lists are sorted because only membership counts. Comparing them whole catches a lost
    // record as well as one left behind.
    std::sort(now.begin(), now.end());
    std::vector<int32_t> expected = before;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
  }
};

TEST_F(CopyTest, OptionsDecideWhatTheCopyLinksTo) {
  struct Case {
    BOOL deepReferences;
    BOOL deepArrays;
    bool referencesCopied;  // else the copy's references stay empty
    const char* array;      // "same": the source's IDs; "copies": IDs of new records; "untouched"
  };
  // The two options are not independent: deep arrays without deep references leave the
  // destination's array alone, and only both together copy the records an array names.
  const Case cases[] = {
      {0, 0, false, "same"},
      {0, 1, false, "untouched"},
      {1, 0, true, "same"},
      {1, 1, true, "copies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.deepReferences) + "," + std::to_string(c.deepArrays));
    TOrbSwizzler<Record> source = add(kDerived);
    const int32_t number = 42;
    const uint32_t unsignedNumber = 0xFFFFFFF0u;
    const double real = -2.25;
    source->setValue(kNumberTag, kOrbLongType, &number);
    source->setValue(kUnsignedTag, kOrbULongType, &unsignedNumber);
    source->setValue(kRealTag, kOrbDoubleType, &real);
    SetText(source, L"name");
    const EOrbGuid guid = EngineGuid(GuidOf(900));
    source->setValue(kGuidTag, kOrbGuidType, &guid);
    source->bytes.createBlob("\x01\x02\x03", 3);
    TOrbSwizzler<Record> target = add();
    TOrbSwizzler<Record> first = add();
    TOrbSwizzler<Record> second = add(kDerived);
    Link(source, kFirstRefTag, target);
    SetIDs(source, {first->getID(), second->getID()});
    TOrbSwizzler<Record> destination = add(kDerived);
    const GUID destinationIdentifier = IdentifierOf(destination);
    // A recognisable content for the array, so that "untouched" can be told from an array that was
    // emptied or overwritten. The number is only compared, never looked up by the test.
    SetIDs(destination, {7});
    // Taken after the targets and the destination were added; any record added later than this
    // would count as made by the copy.
    const std::vector<int32_t> before = allIDs();

    ASSERT_TRUE(CopyOrbPersist(source, c.deepReferences, c.deepArrays, destination));

    EXPECT_EQ(destination->number, 42);
    EXPECT_EQ(destination->unsignedNumber, 0xFFFFFFF0u);
    EXPECT_EQ(destination->real, -2.25);
    EXPECT_EQ(std::wstring(destination->text.text()), L"name");
    EXPECT_EQ(std::memcmp(destination->guid.fBytes, guid.fBytes, 16), 0);
    ASSERT_EQ(destination->bytes.getLength(), 3);
    EXPECT_EQ(std::memcmp(destination->bytes.getBlob(), "\x01\x02\x03", 3), 0);
    // The destination got its identifier when it was added and must keep it, although the other
    // members are overwritten from the source.
    const GUID identifierAfter = IdentifierOf(destination);
    EXPECT_EQ(std::memcmp(&destinationIdentifier, &identifierAfter, 16), 0) << "identifier copied";
    // The source's second reference was never set, so the copy's stays empty under each pair of
    // options.
    EXPECT_EQ(Target(destination, kSecondRefTag), 0);

    const std::vector<int32_t> made = NewIDs(before);
    const std::vector<int32_t> ids = IDsOf(destination);
    // Three checks in one: the reference is set, it does not lead back to the original target, and
    // it leads to a record that did not exist before the copy.
    if (c.referencesCopied) {
      const int32_t copy = Target(destination, kFirstRefTag);
      EXPECT_NE(copy, 0);
      EXPECT_NE(copy, target->getID());
      EXPECT_NE(std::find(made.begin(), made.end(), copy), made.end());
    } else {
      EXPECT_EQ(Target(destination, kFirstRefTag), 0);
    }
    if (std::string(c.array) == "same") {
      EXPECT_EQ(ids, (std::vector<int32_t>{first->getID(), second->getID()}));
    } else if (std::string(c.array) == "untouched") {
      EXPECT_EQ(ids, std::vector<int32_t>{7});
    } else {
      ASSERT_EQ(ids.size(), 2u);
      EXPECT_NE(ids[0], first->getID());
      EXPECT_NE(ids[1], second->getID());
      // The second entry stands for the record added as kDerived, so position 1 must hold a record
      // of that class too.
      EXPECT_EQ(byID(ids[1])->getClassID(), kDerived) << "a copy keeps its class";
    }
    // The reference target and the two array entries are three different records, so nothing is
    // shared: 1 + 2 = 3 new records with both options, 1 with deep references alone, 0 otherwise.
    const size_t expectedNew = (c.referencesCopied ? 1u : 0u) + (std::string(c.array) == "copies" ? 2u : 0u);
    EXPECT_EQ(made.size(), expectedNew);
    // Every record made has an identifier of its own.
    std::set<std::string> identifiers;
    // The identifier's bytes go into the string with an explicit length, since they may contain
    // zeros. The set drops duplicates, so a smaller set than the list of records means that two
    // share an identifier.
    for (int32_t id : allIDs()) {
      const GUID identifier = IdentifierOf(byID(id));
      identifiers.insert(std::string(reinterpret_cast<const char*>(&identifier), sizeof identifier));
    }
    EXPECT_EQ(identifiers.size(), allIDs().size());
  }
}

TEST_F(CopyTest, ARecordReachedTwiceIsCopiedOnce) {
  // Two references to one target.
  TOrbSwizzler<Record> source = add();
  TOrbSwizzler<Record> shared = add();
  Link(source, kFirstRefTag, shared);
  Link(source, kSecondRefTag, shared);
  // With the two references above, the shared record is now reached four times, twice as a
  // reference and twice in one array; all four must end at the single record made.
  SetIDs(source, {shared->getID(), shared->getID()});
  TOrbSwizzler<Record> destination = add();
  std::vector<int32_t> before = allIDs();
  ASSERT_TRUE(CopyOrbPersist(source, 1, 1, destination));
  const std::vector<int32_t> made = NewIDs(before);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(Target(destination, kFirstRefTag), made[0]);
  EXPECT_EQ(Target(destination, kSecondRefTag), made[0]);
  EXPECT_EQ(IDsOf(destination), (std::vector<int32_t>{made[0], made[0]}));

  // A cycle: a refers to b, b to a and to itself.
  TOrbSwizzler<Record> a = add();
  TOrbSwizzler<Record> b = add();
  Link(a, kFirstRefTag, b);
  Link(b, kFirstRefTag, a);
  SetIDs(b, {b->getID(), a->getID()});
  // The destination stands for a itself, so b's link back to a must lead here and not to a second
  // copy of a. That leaves b as the one record to be made.
  TOrbSwizzler<Record> copyOfA = add();
  before = allIDs();
  ASSERT_TRUE(CopyOrbPersist(a, 1, 1, copyOfA));
  const std::vector<int32_t> cycle = NewIDs(before);
  ASSERT_EQ(cycle.size(), 1u);
  TOrbSwizzler<Record> copyOfB = byID(cycle[0]);
  EXPECT_EQ(Target(copyOfA, kFirstRefTag), copyOfB->getID());
  EXPECT_EQ(Target(copyOfB, kFirstRefTag), copyOfA->getID());
  // The entry by which b names itself must become the copy's own ID, which requires the copy of b
  // to be known before its array is translated.
  EXPECT_EQ(IDsOf(copyOfB), (std::vector<int32_t>{copyOfB->getID(), copyOfA->getID()}));
  // The originals are untouched.
  EXPECT_EQ(Target(a, kFirstRefTag), b->getID());
  EXPECT_EQ(IDsOf(b), (std::vector<int32_t>{b->getID(), a->getID()}));
}

// A single reference to a record pending removal, or to one that left the database
// while the source held it, is no object to the source: the copy's reference stays
// empty and nothing is made for it.
TEST_F(CopyTest, AReferenceToARemovedRecordIsCopiedEmpty) {
  const struct {
    const char* name;
    void (*spoil)(CopyTest& test, Record* target);
  } cases[] = {
      {"pending removal", [](CopyTest&, Record* target) { target->setTemporary(true); }},
      {"removed", [](CopyTest& t, Record* target) { t.db->removeObject(target, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOrbSwizzler<Record> source = add();
    TOrbSwizzler<Record> target = add();
    Link(source, kFirstRefTag, target);
    // Spoiled after linking, so the source already holds the reference when its target goes.
    c.spoil(*this, target);
    TOrbSwizzler<Record> destination = add();
    // Taken after the target was spoiled, so its removal cannot hide or imitate a new record.
    const std::vector<int32_t> before = allIDs();
    ASSERT_TRUE(CopyOrbPersist(source, 1, 1, destination));
    EXPECT_EQ(Target(destination, kFirstRefTag), 0);
    EXPECT_TRUE(NewIDs(before).empty()) << "a copy was made of a removed record";
  }
}

// A source whose first reference leads to a chain of records that copy well and
// whose second leads to whatever the case makes fail: every record the copy made
// is gone after a commit and reopening.
TEST_F(CopyTest, AFailedCopyLeavesNoRecord) {
  struct Case {
    const char* name;
    // Here other is the good record at the end of the chain. The array cases name it before the
    // bad entry, so a usable entry precedes the failing one.
    void (*spoil)(CopyTest& test, Record* source, Record* other);
  };
  // A null spoil marks the case where the source's own class is what fails; the loop then adds the
  // source as kWithSet.
  const Case cases[] = {
      {"a set member below", [](CopyTest& t, Record* source, Record*) {
         TOrbSwizzler<Record> withSet = t.add(kWithSet);
         Link(source, kSecondRefTag, withSet);
       }},
      {"a set member in the source itself", nullptr},
      {"an array naming no record", [](CopyTest&, Record* source, Record* other) {
         SetIDs(source, {other->getID(), 999999});
       }},
      {"an array naming a temporary record", [](CopyTest& t, Record* source, Record* other) {
         TOrbSwizzler<Record> removed = t.add();
         removed->setTemporary(true);
         SetIDs(source, {other->getID(), removed->getID()});
       }},
      {"an array naming a class record", [](CopyTest& t, Record* source, Record* other) {
         TOrbSwizzler<Record> classRecord = t.add();
         // The flag is added to those already set; the cast is needed because the OR yields an
         // int.
         classRecord->setFlags(uint16_t(classRecord->getFlags() | kClassRecordFlag));
         SetIDs(source, {other->getID(), classRecord->getID()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOrbSwizzler<Record> source = add(c.spoil == nullptr ? kWithSet : kConfigured);
    TOrbSwizzler<Record> chain = add();
    TOrbSwizzler<Record> deeper = add();
    Link(source, kFirstRefTag, chain);
    Link(chain, kFirstRefTag, deeper);
    SetIDs(chain, {deeper->getID()});
    if (c.spoil != nullptr) c.spoil(*this, source, deeper);
    TOrbSwizzler<Record> destination = add(source->getClassID());
    // The list is taken after this commit, so whatever the commit does to the temporary records is
    // already part of the expectation.
    commit();
    const std::vector<int32_t> before = allIDs();
    EXPECT_FALSE(CopyOrbPersist(source, 1, 1, destination));
    // Checked while the destination still exists: its first reference leads to the chain that
    // copies well, so it may have been set before the failure and must be empty again.
    EXPECT_EQ(Target(destination, kFirstRefTag), 0) << "the destination links to a removed record";
    std::vector<int32_t> expected = before;
    // ExpectNothingLeft removes the destination, so its ID must not be expected afterwards.
    expected.erase(std::find(expected.begin(), expected.end(), destination->getID()));
    // Let go of the records before ExpectNothingLeft reopens the database.
    source.clear();
    chain.clear();
    deeper.clear();
    ExpectNothingLeft(destination, expected);
  }
}

TEST_F(CopyTest, EveryFaultPointFailsTheCopyAndLeavesNoRecord) {
  // The graph makes the copy meet a reference, arrays of two lengths and a record, b, that two
  // arrays name. It is rebuilt in the same shape after each reopening, so the points recorded once
  // still apply.
  const auto build = [this](TOrbSwizzler<Record>& source) {
    source = add();
    TOrbSwizzler<Record> a = add();
    TOrbSwizzler<Record> b = add();
    Link(source, kFirstRefTag, a);
    SetIDs(source, {a->getID(), b->getID()});
    SetIDs(a, {b->getID()});
  };
  TOrbSwizzler<Record> source;
  build(source);
  TOrbSwizzler<Record> scratch = add();
  std::vector<std::string> points;
  // A recording pass: the copy must succeed here, and the points it passes are gathered for each
  // kind of hook. The scratch destination is reused for both runs.
  for (const char* kind : {"TestHookNT", "TestHook"}) {
    const std::vector<std::string> reached =
        PointsReached(kind, [&] { EXPECT_TRUE(CopyOrbPersist(source, 1, 1, scratch)); });
    points.insert(points.end(), reached.begin(), reached.end());
  }
  ASSERT_GE(points.size(), 3u) << "the ID copy, each append and the new array";
  TakeLockdown();
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    TOrbSwizzler<Record> destination = add();
    commit();
    std::vector<int32_t> before = allIDs();
    before.erase(std::find(before.begin(), before.end(), destination->getID()));
    ArmPoint(point);
    EXPECT_FALSE(CopyOrbPersist(source, 1, 1, destination));
    // Disarmed before the clean-up, so that removing the destination and committing run without
    // the fault.
    ArmPoint("none");
    // A point that fails the copy is expected to raise the lockdown too; a false answer fails the
    // test even though the copy itself failed.
    EXPECT_TRUE(TakeLockdown());
    source.clear();
    scratch.clear();
    ExpectNothingLeft(destination, before);
    build(source);
    scratch = add();
  }
}

// Random graphs of records linked by references and arrays, copied from a random
// record under random options: the copy must be the reachable part of the graph,
// each record copied once, every link pointing to the copy of its target.
// CFX_LONG_TESTS=1 runs longer; CFX_SEED repeats a run.
TEST_F(CopyTest, CopiesAgreeWithAModelOfTheGraph) {
  // The seed is printed before anything else runs, so a failing run can be repeated. Text in
  // CFX_SEED that is no number gives seed 0.
  const char* fixed = std::getenv("CFX_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("CopyTest seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 300 : 15;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Between 1 and 12 records; with a single one, every link that is set leads back to the record
    // itself.
    const int n = 1 + static_cast<int>(random() % 12);
    std::vector<TOrbSwizzler<Record>> graph;
    for (int i = 0; i < n; ++i) graph.push_back(add(random() % 2 == 0 ? kConfigured : kDerived));
    // Plain pointers are enough, since the swizzlers in graph hold the records for the whole
    // round.
    std::map<int32_t, Record*> byId;
    for (auto& record : graph) byId[record->getID()] = record;
    for (auto& record : graph) {
      record->number = static_cast<int32_t>(random());
      // Each reference is set about two times in three. Targets are drawn from the whole graph, so
      // self-links, cycles and shared targets all occur.
      for (uint32_t tag : {kFirstRefTag, kSecondRefTag})
        if (random() % 3 != 0) Link(record, tag, graph[random() % graph.size()]);
      std::vector<int32_t> ids;
      // An array gets 0 to 3 entries, and the same record may appear twice.
      for (uint32_t k = random() % 4; k > 0; --k) ids.push_back(graph[random() % graph.size()]->getID());
      SetIDs(record, ids);
    }
    const bool deepReferences = random() % 2 == 0;
    const bool deepArrays = random() % 2 == 0;
    Record* source = graph[random() % graph.size()];
    // Same class as the source, because the walk below compares class IDs for this pair as well.
    TOrbSwizzler<Record> destination = add(source->getClassID());
    const std::vector<int32_t> before = allIDs();
    ASSERT_TRUE(CopyOrbPersist(source, deepReferences, deepArrays, destination));

    // Walk source and copy side by side; copyOf is the model's map.
    std::map<int32_t, int32_t> copyOf{{source->getID(), destination->getID()}};
    std::vector<int32_t> work{source->getID()};
    // Records which copy belongs to an original. The first meeting, say (5, 21), is stored and 5
    // is queued; a later (5, 21) agrees, while (5, 22) answers false, as 5 then has two copies.
    // Each original is queued at most once, so the walk ends on cycles.
    const auto pair = [&](int32_t original, int32_t copy) {
      const auto known = copyOf.find(original);
      if (known != copyOf.end()) return known->second == copy;
      copyOf[original] = copy;
      work.push_back(original);
      return true;
    };
    while (!work.empty()) {
      const int32_t id = work.back();
      work.pop_back();
      Record* original = byId[id];
      // If pair stored an ID that names no record, for instance because a link was left empty, the
      // assertion below stops the walk here.
      TOrbSwizzler<Record> copy = byID(copyOf[id]);
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->number, original->number);
      EXPECT_EQ(copy->getClassID(), original->getClassID());
      for (uint32_t tag : {kFirstRefTag, kSecondRefTag}) {
        const int32_t target = Target(original, tag);
        const int32_t copied = Target(copy, tag);
        if (!deepReferences || target == 0) {
          EXPECT_EQ(copied, 0);
        } else {
          EXPECT_TRUE(pair(target, copied)) << "a record copied twice";
        }
      }
      const std::vector<int32_t> ids = IDsOf(original);
      const std::vector<int32_t> copiedIDs = IDsOf(copy);
      // Shallow arrays keep the original IDs, so they are compared directly and not followed. An
      // untouched array shows as empty because this destination was never given one.
      if (!deepArrays) {
        EXPECT_EQ(copiedIDs, ids);
      } else if (!deepReferences) {
        EXPECT_TRUE(copiedIDs.empty()) << "an array copied without deep references";
      } else {
        ASSERT_EQ(copiedIDs.size(), ids.size());
        for (size_t k = 0; k < ids.size(); ++k) EXPECT_TRUE(pair(ids[k], copiedIDs[k])) << "a record copied twice";
      }
    }
    // The map also holds the source and its destination, which existed before: a source reaching
    // three others gives four pairs and three new records. Without deep references the map keeps
    // its one pair, and no record may be new.
    EXPECT_EQ(NewIDs(before).size(), copyOf.size() - 1) << "records made that nothing links to";
    // Loaded records that refer to each other hold each other in memory.
    for (int32_t id : allIDs()) {
      TOrbSwizzler<Record> record = byID(id);
      record->orphan(kFirstRefTag, nullptr, false);
      record->orphan(kSecondRefTag, nullptr, false);
    }
  }
}

TEST(CopyableMembers, EngineMembersAndTheIdentifierAreNeverCopied) {
  // Two of these tags differ by one from a tag in the list below (0x5AC10000 and 0x5AC10001,
  // 0xE0C10001 and 0xE0C10002), so a test of the upper half alone would not pass.
  for (uint32_t tag : {0x5AC10000u, 0x58C07672u, 0xF2C00000u, 0x4E507263u, 0x5AC07563u, 0xE0C10001u})
    EXPECT_FALSE(cfxOrbIsCopyableMember(tag)) << std::hex << tag;
  for (uint32_t tag : {kNumberTag, kTextTag, kIDsTag, kFirstRefTag, 0xE0C10002u, 0x5AC10001u})
    EXPECT_TRUE(cfxOrbIsCopyableMember(tag)) << std::hex << tag;
}

}  // namespace
}  // namespace orbrecord
