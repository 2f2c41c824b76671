/*
 * Defines the class hierarchy's member list and metaclasses at static initialisation, and the
 * helpers through which tests store and search its objects. SetUp registers the indices once,
 * sorts the metaclasses and opens a journalled database; TearDown closes it. Searches pass from a
 * key built by keyOn through a COrbSelect to the database, and the walking helpers reduce an
 * iterator to plain IDs or numbers.
 */
#include "tests/objectdb/OrbClassObjectsFixture.h"

#include "objectdb/index/OrbKey.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbSimpleMembers.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"

namespace orbtest {

namespace {
// Links Number and Size into one chain; all three metaclasses below point at this list, so the
// objects of A, B and C share one record form.
COrbRecordMember* ItemMembers() {
  auto* number = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Item, number), kNumberTag, "Number");
  number->setNext(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Item, size), kSizeTag, "Size"));
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(number, nullptr), kClassA);
}
}  // namespace

// Initialisation within one source file follows definition order, so the list exists before the
// metaclasses below are built.
COrbRecordMember* Item::FMembers = ItemMembers();

namespace {

// Each instantiation carries its class ID, so the plain function given to a metaclass creates
// items of that class.
template <int32_t ID>
void NewItem(COrbSwizzler& ref) {
  ref.assign(new Item(ID));
}

COrbMetaSwizzler gMetaA(new COrbMetaClass(kClassA, kOrbPersistClassID, "A", &Item::FMembers, &NewItem<kClassA>,
                                          nullptr, false));
COrbMetaSwizzler gMetaB(new COrbMetaClass(kClassB, kClassA, "B", &Item::FMembers, &NewItem<kClassB>, nullptr,
                                          false));
COrbMetaSwizzler gMetaC(new COrbMetaClass(kClassC, kClassB, "C", &Item::FMembers, &NewItem<kClassC>, nullptr,
                                          false));

COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// SetUp calls this for every test, but the indices belong to the metaclasses and outlive a test,
// so the static flag keeps later calls from adding them again.
void RegisterIndices() {
  static bool done = false;
  if (done) return;
  done = true;
  const int32_t indexID = OrbTypedIndexID(kOrbLongType);
  // One tree over A, B and C, ordered by Number, owned by A.
  for (int32_t classID : {kClassA, kClassB, kClassC})
    COrbMetaClassBase::AddIndex(classID, new COrbIndex(uint32_t(indexID), kClassA, 3, OrderOn(kNumberTag)), false);
  // B's own index on Size.
  COrbMetaClassBase::AddIndex(kClassB, new COrbIndex(uint32_t(indexID), kClassB, 1, OrderOn(kSizeTag)), false);
}

}  // namespace

void ClassObjectsTest::SetUp() {
  RegisterIndices();
  COrbMetaClassBase::SortMetaClasses();
  path = cfxtest::TestDir() + "/classes.db";
  db.assign(new ClassDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
}

// Also copes with a SetUp that stopped early, when db may be null or not open.
void ClassObjectsTest::TearDown() {
  if (db && db->isOpen()) db->close();
  db.clear();
}

void ClassObjectsTest::commit() { ASSERT_TRUE(db->commit(0, false)); }

// A new ClassDatabase replaces the closed one, so later lookups go through a fresh open of the
// same path.
void ClassObjectsTest::reopen() {
  ASSERT_TRUE(db->commit(0, false));
  ASSERT_EQ(db->close(), 0);
  db.assign(new ClassDatabase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
}

TOrbSwizzler<Item> ClassObjectsTest::add(int32_t classID, int32_t number, int32_t size) {
  TOrbSwizzler<Item> item(new Item(classID));
  // Both numbers are set before addObject, so the database receives the item with its values in
  // place.
  item->number = number;
  item->size = size;
  db->addObject(item, true, nullptr);
  return item;
}

TOrbSwizzler<COrbKey> ClassObjectsTest::keyOn(uint32_t tag, int32_t value, int32_t op) {
  TOrbSwizzler<COrbKey> key;
  COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), tag, &value, op);
  return key;
}

TOrbSwizzler<Item> ClassObjectsTest::byID(int32_t id) {
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kClassA, id, true, 0);
  return TOrbSwizzler<Item>(static_cast<Item*>(found.getObject()));
}

TOrbSwizzler<Item> ClassObjectsTest::find(int32_t classID, bool deep, uint32_t tag, int32_t value) {
  TOrbSwizzler<COrbKey> key = keyOn(tag, value);
  COrbSelect select(classID, deep, key, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbPersistBase> found;
  db->findObject(found, select, 0);
  return TOrbSwizzler<Item>(static_cast<Item*>(found.getObject()));
}

std::vector<int32_t> ClassObjectsTest::walk(COrbIteratorBase* it) {
  std::vector<int32_t> ids;
  TOrbSwizzler<COrbPersistBase> object;
  it->currentObject(object);
  while (object) {
    ids.push_back(object->getID());
    // Stops a walk that would not end by itself; at most 100001 IDs are returned, since the check
    // follows the push.
    if (ids.size() > 100000) break;
    it->nextObject(object);
  }
  return ids;
}

std::vector<int32_t> ClassObjectsTest::walk(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag,
                                            bool forward) {
  COrbOrder order;
  // A zero tag leaves the order empty, yet the select still gets a pointer to it, unlike in find,
  // which passes null.
  if (orderTag != 0) order.addTag(orderTag);
  COrbSelect select(classID, deep, key, &order);
  TOrbSwizzler<COrbIteratorBase> it;
  db->getIterator(it, select, forward, 0, false);
  return walk(it);
}

std::vector<int32_t> ClassObjectsTest::numbers(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag) {
  std::vector<int32_t> out;
  for (int32_t id : walk(classID, deep, key, orderTag)) out.push_back(byID(id)->number);
  return out;
}

}  // namespace orbtest
