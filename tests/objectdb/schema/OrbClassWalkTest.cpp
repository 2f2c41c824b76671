// Walks over every stored object of a database through the class directory: each
// object once, with its class's target database and object class in force, stopping
// on the first non-zero answer, reading trees or only taking what is in memory; and
// the removal of temporary objects from classes that are not temporary.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaKey.h"
#include "tests/objectdb/OrbClassObjectsFixture.h"

using namespace orbtest;

namespace {

bool IsItem(const COrbPersistBase* object) {
  const int32_t id = object->getClassID();
  return id == kClassA || id == kClassB || id == kClassC;
}

// What a walk saw of the items: how often each ID came, and the context it came in.
struct Visits {
  std::map<int32_t, int32_t> seen;
  COrbDatabaseBase* expectedTarget = nullptr;
  int32_t wrongContext = 0;
  int32_t stopAfter = -1;  // answer 7 on this many items; -1 never
  bool throwOnFirst = false;
};

uint32_t Visit(COrbSwizzler&, COrbPersistBase* object, void* data, int32_t, int32_t) {
  auto* visits = static_cast<Visits*>(data);
  if (!IsItem(object)) return 0;
  if (visits->throwOnFirst) OrbFailure(kOrbErrBadData, "walk callback failed");
  ++visits->seen[object->getID()];
  if (COrbDatabaseBase::FTarget != visits->expectedTarget ||
      COrbMetaClassBase::GetObjClassID() != object->getClassID())
    ++visits->wrongContext;
  int32_t items = 0;
  for (const auto& [id, n] : visits->seen) items += n;
  return items == visits->stopAfter ? 7 : 0;
}

class ClassWalkTest : public ClassObjectsTest {
 protected:
  void SetUp() override {
    ClassObjectsTest::SetUp();
    for (int32_t n : {30, 10, 50}) ids.insert(add(kClassA, n)->getID());
    for (int32_t n : {20, 60, 40}) ids.insert(add(kClassB, n, n / 10)->getID());
    for (int32_t n : {15, 45}) ids.insert(add(kClassC, n, 1)->getID());
  }
  // Walks the database with a sentinel target around it, which must come back.
  uint32_t walkAll(Visits& visits, bool load) {
    visits.expectedTarget = db.getObject();
    COrbDatabaseBase* const sentinel = reinterpret_cast<COrbDatabaseBase*>(this);
    COrbTargetScope outside(sentinel);
    COrbSwizzler ref;
    const uint32_t answer = db->doUntil(ref, &Visit, &visits, load, 0);
    EXPECT_EQ(COrbDatabaseBase::FTarget, sentinel);
    return answer;
  }
  std::set<int32_t> seenOnce(const Visits& visits) {
    std::set<int32_t> out;
    for (const auto& [id, n] : visits.seen) {
      EXPECT_EQ(n, 1) << "object " << id;
      out.insert(id);
    }
    return out;
  }

  std::set<int32_t> ids;
};

TEST_F(ClassWalkTest, VisitsEveryObjectOnceWithItsClassAndDatabaseInForce) {
  Visits visits;
  EXPECT_EQ(walkAll(visits, true), 0u);
  EXPECT_EQ(seenOnce(visits), ids);
  EXPECT_EQ(visits.wrongContext, 0);

  reopen();
  Visits reread;
  EXPECT_EQ(walkAll(reread, true), 0u);
  EXPECT_EQ(seenOnce(reread), ids);
  EXPECT_EQ(reread.wrongContext, 0);
}

TEST_F(ClassWalkTest, WithoutLoadOnlyWhatIsInMemoryIsVisited) {
  reopen();
  Visits cold;
  EXPECT_EQ(walkAll(cold, false), 0u);
  EXPECT_TRUE(cold.seen.empty());

  const int32_t held = *ids.begin();
  TOrbSwizzler<Item> item = byID(held);
  ASSERT_TRUE(item);
  Visits warm;
  EXPECT_EQ(walkAll(warm, false), 0u);
  EXPECT_EQ(seenOnce(warm), std::set<int32_t>{held});
}

TEST_F(ClassWalkTest, StopsOnTheFirstNonZeroAnswer) {
  Visits visits;
  visits.stopAfter = 3;
  EXPECT_EQ(walkAll(visits, true), 7u);
  EXPECT_EQ(seenOnce(visits).size(), 3u);
}

TEST_F(ClassWalkTest, AnEngineErrorPassesAndTheContextIsRestored) {
  Visits visits;
  visits.throwOnFirst = true;
  const int32_t classBefore = COrbMetaClassBase::GetObjClassID();
  COrbTargetScope outside(nullptr);
  COrbSwizzler ref;
  try {
    db->doUntil(ref, &Visit, &visits, true, 0);
    ADD_FAILURE() << "the callback's error did not pass";
  } catch (int32_t code) {
    EXPECT_EQ(code, kOrbErrBadData);
  }
  EXPECT_EQ(COrbDatabaseBase::FTarget, nullptr);
  EXPECT_EQ(COrbMetaClassBase::GetObjClassID(), classBefore);
  // The database is still whole.
  Visits after;
  EXPECT_EQ(walkAll(after, true), 0u);
  EXPECT_EQ(seenOnce(after), ids);
}

TEST_F(ClassWalkTest, TemporaryObjectsLeaveAClassThatIsNotTemporary) {
  std::set<int32_t> temporary;
  for (int32_t n : {10, 40, 45}) {
    TOrbSwizzler<Item> item = find(kClassA, true, kNumberTag, n);
    ASSERT_TRUE(item) << n;
    item->setTemporary(true);
    temporary.insert(item->getID());
  }
  // Only a temporary class loses objects without `all`.
  db->removeTempObjects(false);
  EXPECT_EQ(db->getObjectCount(kClassA, true), 8);

  db->removeTempObjects(true);
  std::set<int32_t> kept;
  for (int32_t id : ids)
    if (!temporary.count(id)) kept.insert(id);
  EXPECT_EQ(db->getObjectCount(kClassA, true), 5);
  Visits visits;
  EXPECT_EQ(walkAll(visits, true), 0u);
  EXPECT_EQ(seenOnce(visits), kept);
  EXPECT_EQ(numbers(kClassA, true, nullptr, kNumberTag), (std::vector<int32_t>{15, 20, 30, 50, 60}));

  reopen();
  Visits reread;
  EXPECT_EQ(walkAll(reread, true), 0u);
  EXPECT_EQ(seenOnce(reread), kept);
  EXPECT_EQ(numbers(kClassA, true, nullptr, kNumberTag), (std::vector<int32_t>{15, 20, 30, 50, 60}));
}

// Collects the IDs of the extent entries a slot walk passes; answers 1 and hands
// back the object whose ID is `wanted`.
struct SlotVisits {
  std::vector<int32_t> ids;
  int32_t wanted = 0;
};

int32_t VisitSlot(COrbSwizzler& result, COrbCollection* node, int32_t index, int32_t, void* data) {
  auto* visits = static_cast<SlotVisits*>(data);
  TOrbSwizzler<COrbPersistBase> object;
  node->getObject(object, index);
  if (!object) return 0;
  visits->ids.push_back(object->getID());
  if (object->getID() != visits->wanted) return 0;
  result.assign(object.getObject());
  return 1;
}

TEST_F(ClassWalkTest, SlotWalkGoesThroughTheSubclassesWhenDeep) {
  reopen();
  const std::vector<int32_t> all(ids.begin(), ids.end());
  for (bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "deep" : "flat");
    SlotVisits visits;
    COrbSwizzler ref;
    EXPECT_EQ(db->doUntilObject(ref, nullptr, kClassA, 0, deep, &VisitSlot, &visits), nullptr);
    EXPECT_FALSE(ref.isSet());
    std::multiset<int32_t> seen(visits.ids.begin(), visits.ids.end());
    std::set<int32_t> expected;
    for (int32_t id : all) {
      TOrbSwizzler<Item> item = byID(id);
      if (deep || item->getClassID() == kClassA) expected.insert(id);
    }
    EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size()) << "an object came twice";
  }
  // An object of C, two lists down, ends the walk and is answered.
  TOrbSwizzler<Item> fifteen = find(kClassC, false, kNumberTag, 15);
  ASSERT_TRUE(fifteen);
  SlotVisits visits;
  visits.wanted = fifteen->getID();
  COrbSwizzler ref;
  EXPECT_EQ(db->doUntilObject(ref, nullptr, kClassA, 0, true, &VisitSlot, &visits), fifteen.getObject());
  EXPECT_EQ(visits.ids.back(), fifteen->getID());
}

// Appends a class to a subclass list as a damaged file may hold it: no check that
// it is listed already.
void ListSubclass(COrbDatabaseBase* db, int32_t owner, int32_t classID) {
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbClass::GetEntry(node, db, owner, i, false, nullptr);
  ASSERT_TRUE(node);
  EOrbClassEntry& entry = node->entryAt(i);
  TOrbSwizzler<COrbCollection> root;
  entry.subclasses.head.getRoot(root, kOrbSubclassClassID, node, true, i, nullptr);
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  COrbDoDBVerb verb;
  verb.database = db;
  verb.head = &entry.subclasses.head;
  verb.owner.assign(node);
  verb.indexClassID = kOrbSubclassClassID;
  EOrbEntryIndirect listed;
  listed.ID = classID;
  COrbPersistGate gate(leaf, kOrbWriteGate);
  leaf->insertEntry(verb, leaf->getCount(), &listed, nullptr);
  node->setDirty(2, nullptr);
}

// In a sound directory every class is listed once, in one list; lists of a damaged
// file that lead back to a class or reach it twice are refused by every deep walk,
// however far they would branch (an iterator may stop at its depth limit instead).
// Adding a class that is listed already is refused too.
TEST_F(ClassWalkTest, SubclassListsThatLoopOrJoinAreRefusedByDeepWalks) {
  struct Damage {
    const char* name;
    int32_t owner;
    int32_t listed;
    bool iteratorRefuses;  // an iterator resumes class by class: a join only repeats C
  } damages[] = {
      {"loop", kClassB, kClassA, true},
      {"join", kClassA, kClassC, false},
      {"twice", kClassB, kClassC, true},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ListSubclass(db, damage.owner, damage.listed);
    reopen();
    const std::vector<std::pair<const char*, std::function<void()>>> walks{
        {"count", [&] { COrbClass::GetObjectCount(db, kClassA, true); }},
        {"slot walk",
         [&] {
           SlotVisits visits;
           COrbSwizzler ref;
           db->doUntilObject(ref, nullptr, kClassA, 0, true, &VisitSlot, &visits);
         }},
        {"search", [&] { find(kClassA, true, kNumberTag, 99); }},
        {"iterator", [&] { walk(kClassA, true, nullptr, 0); }},
        {"iterator backward", [&] { walk(kClassA, true, nullptr, 0, false); }},
    };
    for (const auto& [what, run] : walks) {
      SCOPED_TRACE(what);
      int32_t code = 0;
      try {
        run();
      } catch (int32_t thrown) {
        code = thrown;
      }
      const bool iterator = std::string(what).rfind("iterator", 0) == 0;
      if (!iterator) {
        EXPECT_EQ(code, kOrbErrBadData);
      } else if (damage.iteratorRefuses) {
        EXPECT_TRUE(code == kOrbErrBadData || code == kOrbErrLimit) << code;
      }
    }
    {
      TOrbSwizzler<COrbClass> node;
      int32_t i = 0;
      COrbClass::GetEntry(node, db, damage.owner, i, false, nullptr);
      if (damage.owner == kClassB && damage.listed == kClassC) {
        int32_t code = 0;
        try {
          node->addSubclass(i, kClassC);
        } catch (int32_t thrown) {
          code = thrown;
        }
        EXPECT_EQ(code, kOrbErrBadData) << "C entered B's list a third time";
      }
      node->removeSubclass(i, damage.listed);
    }
    reopen();
  }
}

// A class slot whose index class names one of the engine's own trees (here the
// class directory) would have that tree's nodes taken for index leaves: the
// directory entry is refused when it is read.
TEST_F(ClassWalkTest, ASlotNamingAnotherKindOfTreeIsRefused) {
  {
    TOrbSwizzler<COrbClass> node;
    int32_t i = 0;
    COrbClass::GetEntry(node, db, kClassB, i, false, nullptr);
    ASSERT_TRUE(node);
    ASSERT_GE(node->entryAt(i).indexCount, 2);
    COrbPersistGate gate(node, kOrbWriteGate);
    node->entryAt(i).indices[1].head.setClassID(kOrbClassClassID);
    node->setDirty(2, nullptr);
  }
  reopen();
  int32_t code = 0;
  try {
    find(kClassB, false, kSizeTag, 2);
  } catch (int32_t thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, kOrbErrBadData);
}

TEST_F(ClassWalkTest, MetaIteratorCoversTheDatabasesClasses) {
  for (bool viaDatabase : {true, false}) {
    TOrbSwizzler<COrbIterator> it;
    if (viaDatabase)
      db->getMetaIterator(it, nullptr, true);
    else
      COrbMetaClassBase::GetIterator(it, nullptr, db.getObject());
    ASSERT_TRUE(it && it->getNode() != nullptr);
    std::set<int32_t> classes;
    for (EOrbEntry* at = it->currentEntry(); at != nullptr; at = it->nextEntry())
      classes.insert(static_cast<COrbMetaTableLeaf*>(it->getNode())->metaAt(it->getIndex())->getID());
    for (int32_t id : {kClassA, kClassB, kClassC}) EXPECT_TRUE(classes.count(id)) << std::hex << id;
  }
}

}  // namespace
