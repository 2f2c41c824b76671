// Metaclasses, their index records and the metaclass tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "objectdb/database/OrbEnvironment.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClassTable.h"
#include "tests/objectdb/OrbTestDatabase.h"

using namespace orbtest;

namespace {

// Builds a key of one tag. The tests pass it without the object-ID tag, because addIndex puts that
// one behind it.
COrbOrder Order(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// Factory handed to make() for class 23. The swizzler takes the new object, so CountedObject::live
// stays raised until that reference is dropped.
void MakeCounted(COrbSwizzler& ref) { ref.assign(new CountedObject); }

// Metaclasses made by a test and unregistered when it ends.
class MetaTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The metaclass table is process-wide, so whatever stays registered would be seen by the next
    // test. The references go first and the table is sorted after that, which leaves the next test
    // a sorted table without these classes.
    metas.clear();
    COrbMetaClassBase::SortMetaClasses();
    EXPECT_EQ(CountedObject::live, 0);
  }
  // Constructing the metaclass registers it, so FindByID sees it without a further call. The
  // swizzler in metas holds the reference and the returned pointer is only borrowed: it is good
  // until that entry is erased or metas is cleared.
  COrbMetaClass* make(int32_t classID, int32_t superID, const char* name = "Sample",
                      OrbFactory factory = nullptr) {
    metas.push_back(std::make_unique<COrbMetaSwizzler>(
        new COrbMetaClass(classID, superID, name, &COrbMetaClassBase::FNoMembers, factory, nullptr, false)));
    return metas.back()->getObject();
  }
  COrbMetaClassTable& global() { return *COrbMetaClassBase::GetGlobalMetaClassTable(); }

  std::vector<std::unique_ptr<COrbMetaSwizzler>> metas;
};

}  // namespace

TEST_F(MetaTest, EngineClassesHaveNoIndexAndNoSuperclass) {
  COrbMetaClass* node = make(int32_t(0x81000093u), 20);
  // Superclass 20 was passed to make() but is not kept for this ID. The index list is null here,
  // so code that walks it must go by the count.
  EXPECT_EQ(node->getSuperCount(), 0);
  EXPECT_EQ(node->getIndexCount(), 0);
  EXPECT_EQ(node->getIndices(), nullptr);

  COrbMetaClass* schema = make(20, kOrbPersistClassID);
  EXPECT_EQ(schema->getSuperCount(), 1);
  EXPECT_EQ(schema->getSuperID(0), kOrbPersistClassID);
  // Asking for a position past the last superclass gives 0 and does not throw.
  EXPECT_EQ(schema->getSuperID(1), 0);
  // Nobody called addIndex: an ordinary class starts with one default index by object ID, owned by
  // the class itself.
  ASSERT_EQ(schema->getIndexCount(), 1);
  EXPECT_EQ(schema->getIndices()->getIndexID(), kOrbDefaultIndexID);
  EXPECT_EQ(schema->getIndices()->getOwnerID(), 20);
  EXPECT_EQ(schema->getIndices()->getTag(), kOrbIdentityTag);
  schema->addSuperclass(30);
  EXPECT_EQ(schema->getSuperID(0), kOrbPersistClassID) << "only one superclass";

  // These IDs have the high bit set like 0x81000093 above, yet each class gets its default index.
  // The sign of an ID alone therefore does not tell which classes go without one.
  for (uint32_t id : {0x80000000u, 0x88000009u, 0xC6000028u, 0xC5000001u})
    EXPECT_EQ(make(int32_t(id), 0)->getIndexCount(), 1) << std::hex << id;
}

TEST_F(MetaTest, IndexRecords) {
  COrbMetaClass* meta = make(21, kOrbPersistClassID);
  // An index by object ID replaces the first one.
  meta->addIndex(new COrbIndex(0x815A0097, 21, 1, Order(kOrbIdentityTag)));
  EXPECT_EQ(meta->getIndexCount(), 1);

  // Ordinary indices are appended with the object-ID tag behind their own.
  for (uint32_t i = 1; i < 7; ++i) meta->addIndex(new COrbIndex(0x81580080, 21, 1, Order(0x58C00000 + i)));
  // The object-ID index plus tags 0x58C00001 to 0x58C00006 makes 1 + 6 = 7.
  EXPECT_EQ(meta->getIndexCount(), 7);
  COrbIndex* second = meta->getIndex(0x58C00001, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getOrder().getCount(), 2);
  EXPECT_EQ(second->getOrder().getTag(1), kOrbIdentityTag);
  // Offset 0 stays with the index by object ID, so the first appended record is at 1.
  EXPECT_EQ(meta->getIndexOffset(second), 1);

  // An equivalent record is not added twice.
  meta->addIndex(new COrbIndex(0, 0, 1, Order(0x58C00001)));
  EXPECT_EQ(meta->getIndexCount(), 7);

  meta->addIndex(new COrbIndex(0x81580080, 21, 1, Order(0x58C00007)));  // the eighth
  EXPECT_EQ(meta->getIndexCount(), 8);
  // Eight records are the limit. The ninth throws, and the list must still hold eight afterwards.
  EXPECT_EQ(ThrownCode([&] { meta->addIndex(new COrbIndex(0x81580080, 21, 1, Order(0x58C00008))); }),
            kOrbErrLimit);
  EXPECT_EQ(meta->getIndexCount(), 8);

  // Removing the index by object ID leaves a fresh default in its place.
  COrbIndex probe(kOrbDefaultIndexID, 0, 1, COrbOrder());
  COrbIndex* first = meta->getIndices();
  // The probe has the default ID and an empty order, while the record it removes was added as
  // 0x815A0097. Finding the default ID in first place below thus proves that a new record was put
  // there, and the count stays at 8.
  meta->removeIndex(&probe);
  EXPECT_EQ(meta->getIndexCount(), 8);
  EXPECT_EQ(meta->getIndices()->getIndexID(), kOrbDefaultIndexID);
  EXPECT_NE(meta->getIndices(), first);
  // An ordinary index gets no substitute, so the count drops from 8 to 7.
  EXPECT_TRUE(meta->removeIndexByID(0x58C00003, 0x81580080));
  EXPECT_EQ(meta->getIndexCount(), 7);
  EXPECT_EQ(meta->getIndex(0x58C00003, 0), nullptr);

  // Values: "i1".."i4", "mt" converted, "mn".
  uint32_t tag = 0;
  // "i2" is the second index, at offset 1, and the value is its first tag.
  EXPECT_TRUE(meta->getValue(0x58C16932, kOrbULongType, &tag));
  EXPECT_EQ(tag, 0x58C00001u);
  COrbMetaClass* small = make(22, kOrbPersistClassID);
  small->addIndex(new COrbIndex(0x81580080, 22, 1, Order(0x58C00001)));
  // This class has its default index and one more, so "i3" has nothing to report and the call
  // returns false.
  EXPECT_FALSE(small->getValue(0x58C16933, kOrbULongType, &tag));
  double id = 0;
  // The class ID is an integer; asking for a double converts 22 to 22.0.
  EXPECT_TRUE(small->getValue(0x5AC26D74, kOrbDoubleType, &id));
  EXPECT_EQ(id, 22.0);
  const char* name = nullptr;
  EXPECT_TRUE(small->getValue(0x95C06D6E, kOrbStringPtrType, &name));
  EXPECT_STREQ(name, "Sample");
  int32_t super = 0;
  EXPECT_TRUE(small->getValue(0x5AC27331, kOrbLongType, &super));
  EXPECT_EQ(super, kOrbPersistClassID);
  // The class has one superclass, so the value for a second one fails.
  EXPECT_FALSE(small->getValue(0x5AC27332, kOrbLongType, &super));
}

TEST_F(MetaTest, PlaceholderSuperclassGivesWayToTheRealClass) {
  COrbMetaClass* leaf = make(40, 41);
  COrbMetaClass* placeholder = leaf->getSuper(0);
  EXPECT_STREQ(placeholder->getName(), "Unknown");
  EXPECT_TRUE(placeholder->isPlaceholder());
  EXPECT_FALSE(placeholder->isConcrete());
  EXPECT_EQ(COrbMetaClassBase::FindByID(41), placeholder);

  COrbMetaClass* real = make(41, kOrbPersistClassID, "Real");
  global().sortMetaClasses();
  EXPECT_EQ(COrbMetaClassBase::FindByID(41), real);
  int32_t index = 0;
  EXPECT_TRUE(global().locateMetaEntry(41, index));
  EXPECT_EQ(global().getMeta(index), real) << "the placeholder's entry now holds the real class";
  // The leaf was made before the real class 41. Its chain now runs 40, 41, persistent base, and 22
  // is not on it.
  EXPECT_TRUE(leaf->isA(kOrbPersistClassID));
  EXPECT_FALSE(leaf->isA(22));
}

TEST_F(MetaTest, DuplicateIDsAndUnregisteringByIdentity) {
  COrbMetaClass* first = make(50, kOrbPersistClassID, "First");
  COrbMetaClass* second = make(50, kOrbPersistClassID, "Second");
  global().sortMetaClasses();
  EXPECT_EQ(COrbMetaClassBase::FindByID(50), first);
  // Both classes have ID 50, so removal by ID could take out the wrong one. The second must remain
  // findable by ID and by name.
  metas.erase(metas.begin());  // unregisters the first, found by identity
  EXPECT_EQ(COrbMetaClassBase::FindByID(50), second);
  EXPECT_EQ(COrbMetaClassBase::FindByName("Second"), second);
  metas.clear();
  EXPECT_EQ(COrbMetaClassBase::FindByID(50), nullptr);
  // FindByID answers null for a missing class, where GetMetaClass throws.
  EXPECT_EQ(ThrownCode([] { COrbMetaClassBase::GetMetaClass(50); }), kOrbErrNoMetaClass);
}

TEST_F(MetaTest, SortingAndLookupBeforeSorting) {
  // Starting from a sorted table makes sure that the unsorted state checked below comes from the
  // three classes added next.
  global().sortMetaClasses();
  make(63, kOrbPersistClassID);
  make(5, kOrbPersistClassID);
  make(int32_t(0x90000000u), 0);
  EXPECT_FALSE(global().isSorted());
  EXPECT_NE(COrbMetaClassBase::FindByID(5), nullptr) << "entries added since the last sort are found";
  global().sortMetaClasses();
  std::vector<uint32_t> ids;
  // The cast matters: 0x90000000 is negative as int32_t and would come before 5 in a signed
  // comparison.
  for (int32_t i = 0; i < global().getCount(); ++i) ids.push_back(uint32_t(global().getMeta(i)->getID()));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "ascending as unsigned numbers";
  // Compared with >= because other registered classes may have still higher IDs.
  EXPECT_EQ(ids.back() >= 0x90000000u, true);
}

TEST_F(MetaTest, UnknownNodeClassesFallBackToTheirBaseNodeClass) {
  COrbMetaClass* base = make(int32_t(0x81770097u), 0);
  global().sortMetaClasses();
  // 0x81770117 is not registered but shares its upper half, 0x8177, with the base class 0x81770097
  // and resolves to it. 0x82770117 differs there and finds nothing.
  EXPECT_EQ(COrbMetaClassBase::FindByID(int32_t(0x81770117u)), base);
  EXPECT_EQ(COrbMetaClassBase::FindByID(int32_t(0x82770117u)), nullptr);
}

namespace {

int32_t gNotifyCalls = 0;
// Owns the class made by LoadClass. It is outside metas, so TearDown does not release it and the
// test must.
std::unique_ptr<COrbMetaSwizzler> gLoaded;

// Asks for another lookup without having loaded anything, which would loop forever if the lookup
// did not limit its retries.
int32_t AlwaysRetry(uint32_t code, const COrbDatabase*, void*, uint32_t) {
  ++gNotifyCalls;
  return code == 0x2000001 ? 1 : 0;
}

// The data pointer carries the missing class ID itself, not an address. Making the metaclass
// registers it, and returning 1 has the lookup try again and find it.
int32_t LoadClass(uint32_t, const COrbDatabase*, void* data, uint32_t) {
  ++gNotifyCalls;
  gLoaded = std::make_unique<COrbMetaSwizzler>(new COrbMetaClass(
      int32_t(intptr_t(data)), kOrbPersistClassID, "Loaded", &COrbMetaClassBase::FNoMembers, nullptr, nullptr, false));
  return 1;
}

}  // namespace

TEST_F(MetaTest, MissingClassesAskTheEnvironmentOnce) {
  EXPECT_EQ(COrbMetaClassBase::FindByID(77), nullptr) << "no environment: no notification";
  COrbEnvironment environment(0, 0, false, nullptr);
  gNotifyCalls = 0;
  environment.setNotifyFunc(AlwaysRetry, 0);
  EXPECT_EQ(COrbMetaClassBase::FindByID(77), nullptr) << "a handler that keeps asking ends";
  EXPECT_EQ(gNotifyCalls, 1);

  gNotifyCalls = 0;
  environment.setNotifyFunc(LoadClass, 0);
  COrbMetaClass* loaded = COrbMetaClassBase::FindByID(78);
  ASSERT_NE(loaded, nullptr);
  EXPECT_STREQ(loaded->getName(), "Loaded");
  EXPECT_EQ(gNotifyCalls, 1);
  // Released by hand so that class 78 does not stay registered for later tests.
  gLoaded.reset();
}

TEST_F(MetaTest, ObjectsAreMadeByClassID) {
  make(23, kOrbPersistClassID, "Counted", MakeCounted);
  make(24, kOrbPersistClassID, "Abstract");
  COrbSwizzler ref;
  COrbMetaClassBase::GetObject(ref, 23, nullptr);
  ASSERT_TRUE(ref.isSet());
  EXPECT_EQ(CountedObject::live, 1);
  // The same swizzler still holds the object of class 23; it must come back empty, not with the
  // old object.
  COrbMetaClassBase::GetObject(ref, 24, nullptr);
  EXPECT_FALSE(ref.isSet()) << "a class without a factory makes nothing";
  // Class 25 is not registered: the result is an empty reference and no exception.
  COrbMetaClassBase::GetObject(ref, 25, nullptr);
  EXPECT_FALSE(ref.isSet());
  EXPECT_EQ(COrbMetaClassBase::GetMemberDataType(kOrbPersistClassID, kOrbVersionTag), kOrbVersionDataType);
  EXPECT_EQ(COrbMetaClassBase::GetTagType(kOrbPersistClassID, OrbFourCC("abcd")), 0);
  // No class 999 is made here, yet the tag still yields a type.
  EXPECT_EQ(COrbMetaClassBase::GetTagType(999, 0x58C00001), kOrbULongType);
}

TEST_F(MetaTest, DatabaseTablesTakePrivateCopiesForTheirIndices) {
  COrbMetaClass* parent = make(30, kOrbPersistClassID, "Parent");
  COrbMetaClass* child = make(31, 30, "Child");
  global().sortMetaClasses();
  TOrbSwizzler<COrbMetaClassTable> table(new COrbMetaClassTable(global()));

  // The record comes with owner 0 and the table fills in 30. Passing true extends the index to
  // subclasses, so class 31 gets it too and the class count becomes 2.
  EXPECT_EQ(table->addIndex(30, new COrbIndex(0x81580080, 0, 1, Order(0x58C00001)), true), 1);
  // Looked up again after addIndex, because the table now holds its own copy in place of the
  // shared metaclass.
  COrbMetaClass* own = table->findByID(30);
  EXPECT_NE(own, parent);
  EXPECT_EQ(own->getIndexCount(), 2);
  ASSERT_NE(table->findByID(31)->getIndex(0x58C00001, 0), nullptr) << "the subclass got a copy";
  EXPECT_EQ(own->getIndex(0x58C00001, 0)->getClassCount(), 2);
  EXPECT_EQ(own->getIndex(0x58C00001, 0)->getOwnerID(), 30);
  EXPECT_EQ(parent->getIndexCount(), 1) << "the process-wide metaclass is unchanged";
  EXPECT_EQ(child->getIndexCount(), 1);

  EXPECT_TRUE(table->removeIndexByID(30, 0x58C00001, true, 0x81580080));
  // The pointer in own must not be used after the removal, since the table has gone back to the
  // shared metaclass.
  EXPECT_EQ(table->findByID(30), parent) << "without private indices the table shares again";
  EXPECT_EQ(table->findByID(31), child);
}
