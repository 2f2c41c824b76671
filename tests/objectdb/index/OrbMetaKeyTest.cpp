// Metaclass keys: the kind and domain iterators over the registered metaclasses,
// the flags that narrow them, and the table key's unsigned class-ID order.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "objectdb/schema/OrbMetaKey.h"

namespace {

// Registers four small metaclasses before the tests run and checks which classes the iterators and
// keys over the global metaclass table pick out. Visit drains an iterator into a multiset of
// unsigned IDs, while Registered scans the same table with a plain predicate, so the expected
// result follows whatever happens to be registered. The flag test skips iteration and asks a key
// directly through selects. The last test sorts the table before it searches, because its checks
// on neighbouring entries need that order.
void NoObject(COrbSwizzler&) {}

// A small domain hierarchy: 0x701 <- 0x702, 0x701 <- 0xC5000701, an abstract 0x703.
COrbMetaClass* Domain(int32_t id, int32_t super, const char* name, bool concrete) {
  // The factory argument is what tells concrete from abstract: 0x703 gets a null one, and that is
  // the class a persist key skips below.
  return new COrbMetaClass(id, super, name, &COrbMetaClassBase::FNoMembers, concrete ? &NoObject : nullptr, nullptr,
                           false);
}
COrbMetaSwizzler gBase(Domain(0x701, kOrbPersistClassID, "MetaKeyBase", true));
COrbMetaSwizzler gSub(Domain(0x702, 0x701, "MetaKeySub", true));
// 0xC5000701 does not fit a positive int32_t, so the signed ID is negative; the tests therefore
// compare IDs after a cast to uint32_t.
COrbMetaSwizzler gDyna(Domain(OrbClassID(0xC5000701), 0x701, "MetaKeyDyna", true));
COrbMetaSwizzler gAbstract(Domain(0x703, kOrbPersistClassID, "MetaKeyAbstract", false));

// Expects an iterator already standing on its first entry, since the loop reads the current
// metaclass before it advances. A multiset keeps a class visited twice visible as a mismatch,
// which a set would hide. The iterator is exhausted afterwards, so the tests fetch a new one
// before visiting again.
std::multiset<uint32_t> Visit(COrbIterator* iterator) {
  std::multiset<uint32_t> ids;
  for (COrbMetaClass* meta = OrbCurrentMetaClass(iterator); meta != nullptr; iterator->advance(1),
                      meta = OrbCurrentMetaClass(iterator)) {
    ids.insert(uint32_t(meta->getID()));
  }
  return ids;
}

template <class Rule>
std::multiset<uint32_t> Registered(Rule rule) {
  std::multiset<uint32_t> ids;
  COrbMetaClassTable* table = COrbMetaClassBase::GetGlobalMetaClassTable();
  for (int32_t i = 0; i < table->getCount(); ++i)
    if (rule(table->getMeta(i))) ids.insert(uint32_t(table->getMeta(i)->getID()));
  return ids;
}

// A clear top bit or a top byte of 0xC5 marks a domain class: 0x703 and 0xC5000701 pass, while
// 0x81000481 is negative with top byte 0x81 and fails.
bool InDomain(uint32_t id) { return int32_t(id) >= 0 || (id >> 24) == 0xC5; }

}  // namespace

TEST(OrbMetaKeyIterators, KindIteratorsVisitExactlyTheirClasses) {
  struct Case {
    const char* name;
    void (*make)(TOrbSwizzler<COrbIterator>&, uint8_t);
    uint32_t top;
    uint8_t type;
  };
  // Lambdas without captures convert to the plain function pointer in make, which gives getters of
  // different signatures one shape; the iterator and dynamic cases ignore the type.
  const Case cases[] = {
      {"index 0x5A", [](TOrbSwizzler<COrbIterator>& r, uint8_t t) { COrbMetaClassBase::GetIndexIterator(r, t, nullptr); },
       0x81, 0x5A},
      {"index", [](TOrbSwizzler<COrbIterator>& r, uint8_t t) { COrbMetaClassBase::GetIndexIterator(r, t, nullptr); },
       0x81, 0},
      {"key", [](TOrbSwizzler<COrbIterator>& r, uint8_t t) { COrbMetaClassBase::GetKeyIterator(r, t, nullptr); }, 0x82,
       0},
      {"iterator", [](TOrbSwizzler<COrbIterator>& r, uint8_t) { COrbMetaClassBase::GetIteratorIterator(r, nullptr); },
       0x83, 0},
      {"dynamic", [](TOrbSwizzler<COrbIterator>& r, uint8_t) { COrbMetaClassBase::GetDynaIterator(r, nullptr); }, 0xC5,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TOrbSwizzler<COrbIterator> iterator;
    c.make(iterator, c.type);
    ASSERT_TRUE(iterator);
    const auto expected = Registered([&](COrbMetaClass* meta) {
      const uint32_t id = uint32_t(meta->getID());
      // The type is a bit mask on the second byte, not a value to equal. Type 0 accepts every
      // class under the top byte; type 0x5A accepts 0x815B0000, because 0x5B & 0x5A is 0x5A, but
      // rejects 0x81520000, where the result is 0x52.
      return (id >> 24) == c.top && ((id >> 16) & c.type) == c.type;
    });
    EXPECT_EQ(Visit(iterator), expected);
  }
  TOrbSwizzler<COrbIterator> iterator;
  COrbMetaClassBase::GetIndexIterator(iterator, 0x5A, nullptr);
  const auto visited = Visit(iterator);
  // Known classes pin the result down, since two empty multisets would also have compared equal in
  // the loop above.
  EXPECT_EQ(visited.count(uint32_t(kOrbIDIndexClassID)), 1u);
  EXPECT_EQ(visited.count(uint32_t(kOrbIDListClassID)), 1u);
  EXPECT_EQ(visited.count(uint32_t(kOrbInodeClassID)), 0u);
  COrbMetaClassBase::GetKeyIterator(iterator, 0, nullptr);
  EXPECT_GE(Visit(iterator).size(), 10u);
  COrbMetaClassBase::GetDynaIterator(iterator, nullptr);
  EXPECT_EQ(Visit(iterator).count(0xC5000701u), 1u);
}

TEST(OrbMetaKeyIterators, DomainIteratorVisitsAClassAndItsSubclassesOnlyWhenDeep) {
  TOrbSwizzler<COrbIterator> iterator;
  COrbMetaClassBase::GetDomainIterator(iterator, 0x701, true, false, nullptr);
  // 0x703 is absent because its superclass is kOrbPersistClassID and not 0x701, while 0xC5000701
  // is found despite lying in another ID range. 0x702 has no subclass here, so the next visit
  // yields just itself.
  EXPECT_EQ(Visit(iterator), (std::multiset<uint32_t>{0x701, 0x702, 0xC5000701u}));
  COrbMetaClassBase::GetDomainIterator(iterator, nullptr, 0x702, true, true);
  EXPECT_EQ(Visit(iterator), (std::multiset<uint32_t>{0x702}));

  // With false after the ID, the ID no longer narrows the visit: the whole domain comes back,
  // including the abstract 0x703, which is not below 0x701.
  COrbMetaClassBase::GetDomainIterator(iterator, 0x701, false, false, nullptr);
  const auto everyDomainClass = Registered([](COrbMetaClass* meta) { return InDomain(uint32_t(meta->getID())); });
  EXPECT_EQ(Visit(iterator), everyDomainClass);
  EXPECT_EQ(everyDomainClass.count(0x703), 1u);
}

TEST(OrbMetaKeyFlags, PersistSkipsAbstractDomainClassesAndStaticSkipsTheDomain) {
  struct Case {
    const char* name;
    bool persist;
    bool isStatic;
    int32_t id;
    bool base;      // 0x701 selected
    bool abstract;  // 0x703 selected
  };
  // An ID of 0x703 lifts the persist skip for that one abstract class, yet it does not restrict
  // the key to it, as 0x701 is still selected in the same case.
  for (const Case& c : {Case{"plain", false, false, 0, true, true}, Case{"persist", true, false, 0, true, false},
                        Case{"persist by ID", true, false, 0x703, true, true},
                        Case{"static", false, true, 0, false, false}}) {
    SCOPED_TRACE(c.name);
    COrbMetaKey key(c.id);
    key.setPersist(c.persist);
    key.setStatic(c.isStatic);
    EXPECT_EQ(key.selects(COrbMetaClassBase::FindByID(0x701)), c.base);
    EXPECT_EQ(key.selects(COrbMetaClassBase::FindByID(0x703)), c.abstract);
  }
  // Outside the domain persist selects the engine's concrete classes.
  COrbMetaKey engine(0);
  // Hiding the domain does not by itself bring the engine's classes in: the inode class is refused
  // until persist is set, and the key class stays out even then.
  engine.setDomainVisible(false);
  EXPECT_FALSE(engine.selects(COrbMetaClassBase::FindByID(kOrbInodeClassID)));
  engine.setPersist(true);
  EXPECT_TRUE(engine.selects(COrbMetaClassBase::FindByID(kOrbInodeClassID)));
  EXPECT_FALSE(engine.selects(COrbMetaClassBase::FindByID(kOrbKeyClassID)));  // no factory

  // clone carries the flags over, whereas getAnother starts again from the defaults: domain
  // visible and ID 0.
  TOrbSwizzler<COrbMetaKey> copy(static_cast<COrbMetaKey*>(engine.clone()));
  EXPECT_TRUE(copy->isPersist());
  EXPECT_FALSE(copy->isDomainVisible());
  EXPECT_EQ(copy->getTag(), kOrbMetaTag);
  TOrbSwizzler<COrbMetaKey> other(static_cast<COrbMetaKey*>(engine.getAnother()));
  EXPECT_TRUE(other->isDomainVisible());
  EXPECT_EQ(other->getID(), 0);
}

// Entries sorted by unsigned class ID: the key for 0x80000000 places itself after
// every data-dictionary class and before the engine's 0x81 classes.
TEST(OrbMetaTableKey, OrdersEntriesByUnsignedClassID) {
  // Must precede the searches: that the entry before the found index is smaller and the one at it
  // is not holds in general just for a sorted table.
  COrbMetaClassBase::SortMetaClasses();
  TOrbSwizzler<COrbIterator> all;
  COrbMetaClassBase::GetIterator(all, nullptr, nullptr);
  ASSERT_TRUE(all && all->getNode() != nullptr);
  COrbCollection* entries = all->getNode();
  TOrbSwizzler<COrbMetaTableKey> key(new COrbMetaTableKey(kOrbPersistClassID));
  for (int32_t i = 0; i < entries->getCount(); ++i) {
    const uint32_t id = uint32_t(static_cast<COrbMetaTableLeaf*>(entries)->metaAt(i)->getID());
    int32_t position = -1;
    key->compare(entries, i, position);
    // Seen from key 0x80000000, 1 means the entry is smaller, 2 equal and 4 greater. Entry 0x702
    // gives 1 and 0x81000481 gives 4. Signed comparison would turn the first round, because
    // 0x80000000 is then the lowest value of all.
    EXPECT_EQ(position, id < 0x80000000u ? 1 : id == 0x80000000u ? 2 : 4) << std::hex << id;
  }
  for (const uint32_t sought : {0x80000000u, 0x00000702u, 0x81000481u}) {
    TOrbSwizzler<COrbMetaTableKey> probe(new COrbMetaTableKey(int32_t(sought)));
    TOrbSwizzler<COrbCollection> node;
    int32_t index = -1;
    int32_t position = 0;
    entries->findEntry(node, probe, index, &position, nullptr, nullptr);
    auto* leaf = static_cast<COrbMetaTableLeaf*>(entries);
    // The index is a lower bound, the first entry not below the sought ID. It can be 0 or the
    // entry count, so both neighbours are checked only where they exist.
    if (index > 0) {
      EXPECT_LT(uint32_t(leaf->metaAt(index - 1)->getID()), sought) << std::hex << sought;
    }
    if (index < leaf->getCount()) {
      EXPECT_GE(uint32_t(leaf->metaAt(index)->getID()), sought) << std::hex << sought;
    }
    // An exact hit must agree with the registry. The ID is compared as well, so a class that
    // FindByID returns under another ID does not count as a hit.
    EXPECT_EQ(position == 2, COrbMetaClassBase::FindByID(int32_t(sought)) != nullptr &&
                                 uint32_t(COrbMetaClassBase::FindByID(int32_t(sought))->getID()) == sought);
  }
  TOrbSwizzler<COrbMetaTableKey> copy(static_cast<COrbMetaTableKey*>(key->clone()));
  EXPECT_EQ(copy->value(), kOrbPersistClassID);
  TOrbSwizzler<COrbMetaTableKey> fresh(static_cast<COrbMetaTableKey*>(key->getAnother()));
  EXPECT_EQ(fresh->value(), 0);
  EXPECT_EQ(fresh->getTag(), kOrbMetaTag);
}
