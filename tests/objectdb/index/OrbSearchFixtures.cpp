/*
 * Sets up a small object database for search tests and states, independently of the engine, what
 * each search must answer. Static initialisers create the member list and four metaclasses; SetUp
 * then adds the indices, sorts the metaclasses and opens the database file. A SearchTerm is read
 * twice: MakeKey turns it into an engine key, while Accepts applies it to plain values, and
 * Expected collects the IDs that pass. The check functions run the engine through a find, walk,
 * leap, query or set. Those that read a whole walk hand it to Agrees, which compares order, values
 * and IDs with the model.
 */
#include "tests/objectdb/index/OrbSearchFixtures.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "objectdb/index/OrbIndexID.h"
#include "objectdb/index/OrbNode.h"
#include "objectdb/index/OrbQuery.h"
#include "objectdb/index/OrbStringKey.h"
#include "objectdb/index/OrbStringMember.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/index/OrbTypePolicy.h"
#include "objectdb/index/OrbWildKey.h"
#include "objectdb/index/OrbWildcard.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"
#include "tests/common/TestDir.h"

namespace orbtest {

namespace {

// Builds the one member chain that all four classes share. The members are linked by hand before
// JoinMembers gets the head, so a new attribute needs only another array entry here, plus its
// field in Thing and its handling in the model functions.
COrbRecordMember* ThingMembers() {
  COrbMember* members[] = {
      new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, val), kValTag, "Val"),
      new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, hash), kHashTag, "Hash"),
      new TOrbTypeMember<POrbDoubleType>(OrbOffsetOf(Thing, real), kRealTag, "Real"),
      new COrbStringMember(OrbOffsetOf(Thing, name), kNameTag, "Name", kTextLength),
      new COrbStringMember(OrbOffsetOf(Thing, label), kLabelTag, "Label", kTextLength),
      new TOrbTypeMember<POrbGuidType>(OrbOffsetOf(Thing, guid), kGuidTag, "Guid"),
      new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Thing, size), kSizeTag, "Size"),
  };
  // The bound i + 1 stops one short of the end: seven members get six links, and the last one is
  // given no successor here.
  for (size_t i = 0; i + 1 < std::size(members); ++i) members[i]->setNext(members[i + 1]);
  return COrbPersistBase::CreateMetadata(COrbRecordMember::JoinMembers(members[0], nullptr), kSearchBase);
}

// The factory a metaclass calls gets only the reference to fill, so the class ID is baked in as a
// template argument. This gives one function per class although all of them create a Thing.
template <int32_t ID>
void NewThing(COrbSwizzler& ref) {
  ref.assign(new Thing(ID));
}

// The metaclasses take the address of FMembers, not its value. FMembers is defined further down,
// and initialisers in one source file run in order, so the pointer is still null while these four
// are built.
COrbMetaSwizzler gBase(new COrbMetaClass(kSearchBase, kOrbPersistClassID, "SearchBase", &Thing::FMembers,
                                         &NewThing<kSearchBase>, nullptr, false));
COrbMetaSwizzler gMid(new COrbMetaClass(kSearchMid, kSearchBase, "SearchMid", &Thing::FMembers,
                                        &NewThing<kSearchMid>, nullptr, false));
COrbMetaSwizzler gLeaf(new COrbMetaClass(kSearchLeaf, kSearchMid, "SearchLeaf", &Thing::FMembers,
                                         &NewThing<kSearchLeaf>, nullptr, false));
COrbMetaSwizzler gSide(new COrbMetaClass(kSearchSide, kSearchBase, "SearchSide", &Thing::FMembers,
                                         &NewThing<kSearchSide>, nullptr, false));

// An order on a single attribute, as each index here needs.
COrbOrder OrderOn(uint32_t tag) {
  COrbOrder order;
  order.addTag(tag);
  return order;
}

// Starts from the plain string index ID and changes only its case sensitivity, so that Name and
// Label get different index IDs although both are strings.
int32_t StringIndexID(int32_t sensitivity) {
  COrbIndexID id(OrbTypedIndexID(kOrbStringType));
  id.setCaseSensitivity(sensitivity);
  return id.getID();
}

// Metaclasses outlive a single test while SetUp runs before each one, so the static flag keeps
// later tests from adding the same indices again.
void RegisterIndices() {
  static bool done = false;
  if (done) return;
  done = true;
  const struct {
    int32_t indexID;
    uint32_t tag;
    int32_t owner;
  } shared[] = {
      {OrbTypedIndexID(kOrbLongType), kValTag, kSearchBase},
      {OrbTypedIndexID(kOrbLongType) | kOrbHashedIndexBit, kHashTag, kSearchBase},
      {StringIndexID(3), kNameTag, kSearchBase},
      {StringIndexID(kOrbCaseInsensitive), kLabelTag, kSearchBase},
      {OrbTypedIndexID(kOrbGuidType) | kOrbHashedIndexBit, kGuidTag, kSearchBase},
  };
  // Each class gets its own COrbIndex object, 5 indices times 4 classes, but the four for one
  // attribute carry the same index ID, owner and order. Size is left out on purpose of the table
  // above, so that searches on it have no index to use.
  for (const auto& index : shared)
    for (int32_t classID : kSearchClasses)
      COrbMetaClassBase::AddIndex(classID, new COrbIndex(uint32_t(index.indexID), index.owner, 4, OrderOn(index.tag)),
                                  false);
  // Real is indexed from Mid downwards only. A search on Real over Base or Side therefore concerns
  // classes that have no such index.
  for (int32_t classID : {kSearchMid, kSearchLeaf})
    COrbMetaClassBase::AddIndex(
        classID, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbDoubleType)), kSearchMid, 2, OrderOn(kRealTag)), false);
}

// strcmp and its kin promise only the sign of their result, not its size, so comparisons are
// reduced to -1, 0 or 1 here.
int Sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Turns a comparison into one bit: 1 for less, 2 for equal, 4 for greater. Operators are sums of
// these bits, so a single AND decides a term. With value 5 and key 7 the relation is 1; the
// operator <= is 3, and 3 & 1 is not zero, so the value is accepted, while >= is 6 and 6 & 1
// rejects it.
int32_t Relation(int order) { return order < 0 ? 1 : order == 0 ? 2 : 4; }

}  // namespace

COrbRecordMember* Thing::FMembers = ThingMembers();

EOrbGuid GuidOf(uint8_t k) {
  EOrbGuid guid;
  for (int i = 0; i < EOrbGuid::kSize; ++i) guid.fBytes[i] = uint8_t(0x11 * i);
  guid.fBytes[3] = k;  // the most significant byte of the first field
  // The product wraps at 256, for example k = 40 gives 281, stored as 25. Because 7 is odd,
  // different values of k still give different last bytes.
  guid.fBytes[15] = uint8_t(k * 7 + 1);
  return guid;
}

// Makes a readable line for failure messages. The kinds array follows the order of the Kind enum
// and ops is indexed by the operator's bits, so both must change along with those. A Real term
// shows its raw number: 6 stands for a key of 1.5.
std::string SearchTerm::describe() const {
  const char* ops[] = {"?", "<", "=", "<=", ">", "!=", ">=", "any"};
  const char* kinds[] = {"typed", "text", "wildcard", "case key"};
  char head[96];
  std::snprintf(head, sizeof head, "%s key on %08X %s ", kinds[kind], tag, ops[op & 7]);
  std::string out = head;
  if (tag == kNameTag || tag == kLabelTag) {
    out += "\"";
    // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits; a negative
    // char would be widened and print as eight.
    for (unsigned char c : text) {
      char hex[8];
      std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
      out += hex;
    }
    out += caseSensitive ? "\" with case" : "\" without case";
  } else {
    out += std::to_string(number);
  }
  return out;
}

// Chooses the key by kind first, whereas Accepts looks at the tag first. The two agree only if
// kTyped is used for the numbers and the GUID, and the other kinds for Name and Label.
TOrbSwizzler<COrbKey> MakeKey(const SearchTerm& term) {
  TOrbSwizzler<COrbKey> key;
  switch (term.kind) {
    case SearchTerm::kText:
      key.assign(new COrbStringPtrKey(term.tag));
      break;
    case SearchTerm::kWild:
      key.assign(new COrbWildKey(term.tag));
      break;
    case SearchTerm::kCaseKey:
      key.assign(new COrbStringCaseKey(term.tag));
      break;
    case SearchTerm::kTyped: {
      if (term.tag == kRealTag) {
        // Quarters are exact in a double, so equality on Real is reliable. Accepts must use the
        // same divisor.
        const double value = term.number / 4.0;
        COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbDoubleType), term.tag, &value, term.op);
      } else if (term.tag == kGuidTag) {
        const EOrbGuid value = GuidOf(uint8_t(term.number));
        COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbGuidType), term.tag, &value, term.op);
      } else {
        COrbKeyBase::GetByClassID(key, OrbTypedKeyClassID(kOrbLongType), term.tag, &term.number, term.op);
      }
      // Typed keys got their value and operator in GetByClassID, so they skip the text settings
      // below.
      return key;
    }
  }
  // The key owns a copy of its text.
  key->setValue(term.kind == SearchTerm::kWild ? kOrbWildCardType : kOrbStringType, term.text.c_str());
  key->setOperator(term.op);
  key->setCaseSensitive(term.caseSensitive);
  return key;
}

// The model's own verdict, reached without any engine key or index. It reduces the term to a
// relation bit and tests that against the operator.
bool Accepts(const SearchTerm& term, const ThingValues& v) {
  int32_t relation = 0;
  if (term.tag == kNameTag || term.tag == kLabelTag) {
    const std::string& text = term.tag == kNameTag ? v.name : v.label;
    switch (term.kind) {
      case SearchTerm::kWild: {
        const uint8_t* map = term.caseSensitive ? kOrbCaseMapExact.data() : kOrbCaseMapNoCase.data();
        // A pattern has no less or greater, so a match counts as equal and anything else as less.
        // Thus = accepts the matches, != (5) the rest, and > (4) nothing at all.
        relation = OrbWildMatch(text.c_str(), term.text.c_str(), map, kOrbUnlimitedText) == 0 ? 2 : 1;
        break;
      }
      case SearchTerm::kCaseKey:
        // A case key compares without case whatever the term's caseSensitive says.
        relation = Relation(strcasecmp(text.c_str(), term.text.c_str()));
        break;
      default:
        relation = Relation(term.caseSensitive ? std::strcmp(text.c_str(), term.text.c_str())
                                               : strcasecmp(text.c_str(), term.text.c_str()));
    }
  } else if (term.tag == kRealTag) {
    const double key = term.number / 4.0;
    relation = Relation(v.real < key ? -1 : v.real > key ? 1 : 0);
  } else if (term.tag == kGuidTag) {
    relation = Relation(POrbGuidType::Compare(GuidOf(v.guid), GuidOf(uint8_t(term.number))));
  } else {
    const int32_t value = term.tag == kValTag ? v.val : term.tag == kHashTag ? v.hash : v.size;
    relation = Relation(value < term.number ? -1 : value > term.number ? 1 : 0);
  }
  return (relation & term.op) != 0;
}

// Must mirror the order the engine sorts by, since Agrees judges neighbours with it. An unknown
// tag makes all objects equal.
int CompareOn(uint32_t tag, const ThingValues& a, const ThingValues& b, bool bySort) {
  switch (tag) {
    case kValTag:
      return Sign(a.val < b.val ? -1 : a.val > b.val);
    case kHashTag:
      return Sign(a.hash < b.hash ? -1 : a.hash > b.hash);
    case kSizeTag:
      return Sign(a.size < b.size ? -1 : a.size > b.size);
    case kRealTag:
      return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
    case kNameTag:
      return Sign(std::strcmp(a.name.c_str(), b.name.c_str()));
    case kLabelTag:
      // Only Label depends on bySort. For "a" and "B" the index order puts "a" first, while the
      // case-sensitive sort puts "B" first, as 'B' is 66 and 'a' is 97.
      return Sign(bySort ? std::strcmp(a.label.c_str(), b.label.c_str()) : strcasecmp(a.label.c_str(), b.label.c_str()));
    case kGuidTag:
      return Sign(POrbGuidType::Compare(GuidOf(a.guid), GuidOf(b.guid)));
    default:
      return 0;
  }
}

// Spells out the hierarchy by hand rather than asking the metaclasses, so it must be changed along
// with their parent IDs. Leaf and Side have nothing below them, so deep makes no difference there.
bool InSelection(int32_t selectionClass, bool deep, int32_t classID) {
  if (classID == selectionClass) return true;
  if (!deep) return false;
  if (selectionClass == kSearchBase) return true;
  return selectionClass == kSearchMid && classID == kSearchLeaf;
}

ThingValues ValuesOf(const Thing* thing) {
  ThingValues v;
  v.classID = thing->getClassID();
  v.val = thing->val;
  v.hash = thing->hash;
  v.real = thing->real;
  v.name = thing->name;
  v.label = thing->label;
  // GuidOf stores k in byte 3, so this byte alone gives back the model's number. It holds only for
  // GUIDs made by GuidOf.
  v.guid = thing->guid.fBytes[3];
  v.size = thing->size;
  return v;
}

// The result ascends because the model is a map ordered by ID. When among is given, it narrows the
// candidates to those IDs, which is how a set's members are checked.
std::vector<int32_t> Expected(const ThingModel& model, int32_t classID, bool deep, const SearchTerm* term,
                              const std::vector<int32_t>* among) {
  std::vector<int32_t> out;
  for (const auto& [id, values] : model) {
    if (among != nullptr && std::find(among->begin(), among->end(), id) == among->end()) continue;
    if (InSelection(classID, deep, values.classID) && (term == nullptr || Accepts(*term, values)))
      out.push_back(id);
  }
  return out;
}

void SearchTest::SetUp() {
  RegisterIndices();
  COrbMetaClassBase::SortMetaClasses();
  path = cfxtest::TestDir() + "/search.db";
  open();
}

// The test body has returned by now and its local handles are gone. The database is closed and
// released before the count, so an object still alive means that some reference was kept.
void SearchTest::TearDown() {
  if (db && db->isOpen()) db->close();
  db.clear();
  EXPECT_EQ(CountedObject::live, 0) << "objects still referenced";
}

void SearchTest::open() {
  db.assign(new COrbDatabaseBase);
  ASSERT_EQ(db->open(COrbString(path.c_str()), kOrbPermReadWrite, true), 0);
  db->setJournalling(true);
}

void SearchTest::commit() { ASSERT_TRUE(db->commit(0, false)); }

// Uncommitted changes are committed first, and open then assigns a new database object, so later
// reads go through an instance that did not create the objects.
void SearchTest::reopen() {
  commit();
  ASSERT_EQ(db->close(), 0);
  open();
}

TOrbSwizzler<Thing> SearchTest::add(const ThingValues& values) {
  TOrbSwizzler<Thing> thing(new Thing(values.classID));
  thing->val = values.val;
  thing->hash = values.hash;
  thing->real = values.real;
  // Texts are cut to 47 bytes plus the terminator. Agrees compares the stored name with the
  // model's, so the model must not hold longer names.
  std::snprintf(thing->name, sizeof thing->name, "%s", values.name.c_str());
  std::snprintf(thing->label, sizeof thing->label, "%s", values.label.c_str());
  thing->guid = GuidOf(values.guid);
  thing->size = values.size;
  db->addObject(thing, true, nullptr);
  return thing;
}

TOrbSwizzler<Thing> SearchTest::byID(int32_t id) {
  COrbSwizzler found;
  COrbPersistBase::FindByID(found, db, kSearchBase, id, true, 0);
  // A static_cast of a null pointer stays null, so a missing object comes back as an empty handle.
  return TOrbSwizzler<Thing>(static_cast<Thing*>(found.getObject()));
}

std::vector<TOrbSwizzler<Thing>> SearchTest::walk(COrbIteratorBase* it, size_t limit) {
  std::vector<TOrbSwizzler<Thing>> out;
  TOrbSwizzler<COrbPersistBase> object;
  // Starts with the current object, since a fresh iterator already stands on its first. The checks
  // pass model.size() + 1 as the limit: with 10 objects a walk that repeats itself stops at 11,
  // one too many to match any expected list.
  for (it->currentObject(object); object && out.size() < limit; it->nextObject(object))
    out.emplace_back(static_cast<Thing*>(object.getObject()));
  return out;
}

std::vector<int32_t> SearchTest::ids(const std::vector<TOrbSwizzler<Thing>>& things) {
  std::vector<int32_t> out;
  for (const auto& thing : things) out.push_back(thing->getID());
  return out;
}

TOrbSwizzler<COrbIteratorBase> SearchTest::iterator(int32_t classID, bool deep, COrbKey* key, uint32_t orderTag,
                                                    bool forward) {
  COrbOrder order;
  // Without a tag the order stays empty, and Agrees then skips its order check too.
  if (orderTag != 0) order.addTag(orderTag);
  const COrbSelect select(classID, deep, key, &order);
  TOrbSwizzler<COrbIteratorBase> it;
  db->getIterator(it, select, forward, -1, false);
  return it;
}

TOrbSwizzler<Thing> SearchTest::findFirst(int32_t classID, bool deep, COrbKey* key) {
  const COrbSelect select(classID, deep, key, static_cast<const COrbOrder*>(nullptr));
  TOrbSwizzler<COrbPersistBase> found;
  db->findObject(found, select, 0);
  return TOrbSwizzler<Thing>(static_cast<Thing*>(found.getObject()));
}

::testing::AssertionResult SearchTest::Agrees(const ThingModel& model, const std::vector<TOrbSwizzler<Thing>>& got,
                                              std::vector<int32_t> expected, uint32_t orderTag, bool forward,
                                              bool bySort) {
  std::vector<int32_t> yielded = ids(got);
  // Comparing neighbours is enough to prove the whole sequence ordered. Equal neighbours pass in
  // both directions, so ties may come in any order.
  for (size_t i = 0; orderTag != 0 && i + 1 < got.size(); ++i) {
    const int order = CompareOn(orderTag, ValuesOf(got[i]), ValuesOf(got[i + 1]), bySort);
    if (forward ? order > 0 : order < 0)
      return ::testing::AssertionFailure() << "out of order at " << i << ": IDs " << yielded[i] << ", "
                                           << yielded[i + 1];
  }
  for (const auto& thing : got) {
    auto known = model.find(thing->getID());
    if (known == model.end()) return ::testing::AssertionFailure() << "yielded ID " << thing->getID() << " is gone";
    // Checks just Val and Name, as a sample that the ID leads to the right object and that its
    // contents are current.
    if (CompareOn(kValTag, ValuesOf(thing), known->second) != 0 || ValuesOf(thing).name != known->second.name)
      return ::testing::AssertionFailure() << "object " << thing->getID() << " holds other values";
  }
  // Keeps the order of the walk for the message, because the lists are sorted next. Sorted vectors
  // rather than sets are compared so that repeats show: 3 3 5 does not equal 3 5.
  const std::vector<int32_t> walked = yielded;
  std::sort(yielded.begin(), yielded.end());
  std::sort(expected.begin(), expected.end());
  if (yielded == expected) return ::testing::AssertionSuccess();
  auto list = [](const std::vector<int32_t>& v) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < 40; ++i) out += std::to_string(v[i]) + " ";
    return out + (v.size() > 40 ? "..." : "");
  };
  return ::testing::AssertionFailure() << "yielded " << yielded.size() << " [" << list(walked) << "], expected "
                                       << expected.size() << " [" << list(expected) << "]";
}

::testing::AssertionResult SearchTest::checkFind(const ThingModel& model, int32_t classID, bool deep,
                                                 const SearchTerm* term) {
  const std::vector<int32_t> expected = Expected(model, classID, deep, term);
  TOrbSwizzler<COrbKey> key;
  if (term != nullptr) key = MakeKey(*term);
  TOrbSwizzler<Thing> found = findFirst(classID, deep, key);
  // Finding nothing is right only if the model accepts nothing. Otherwise any accepted object will
  // do, as no order was asked for.
  if (!found) {
    if (expected.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "found nothing, expected one of " << expected.size();
  }
  if (std::find(expected.begin(), expected.end(), found->getID()) == expected.end())
    return ::testing::AssertionFailure() << "found " << found->getID() << ", which the key does not accept";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SearchTest::checkWalk(const ThingModel& model, int32_t classID, bool deep,
                                                 const SearchTerm* term, uint32_t orderTag, bool forward) {
  TOrbSwizzler<COrbKey> key;
  if (term != nullptr) key = MakeKey(*term);
  TOrbSwizzler<COrbIteratorBase> it = iterator(classID, deep, key, orderTag, forward);
  return Agrees(model, walk(it, model.size() + 1), Expected(model, classID, deep, term), orderTag, forward, false);
}

::testing::AssertionResult SearchTest::checkLeap(const ThingModel& model, int32_t classID, bool deep,
                                                 const SearchTerm* term, uint32_t orderTag, bool forward,
                                                 int32_t first, int32_t then) {
  TOrbSwizzler<COrbKey> key;
  if (term != nullptr) key = MakeKey(*term);
  // The reference is the engine's own full walk, not the model, whose size serves only as a limit.
  // A wrong walk is therefore for checkWalk to catch; this one tests that leaping and stepping
  // agree.
  const std::vector<int32_t> order = ids(walk(iterator(classID, deep, key, orderTag, forward), model.size() + 1));
  TOrbSwizzler<COrbIteratorBase> it = iterator(classID, deep, key, orderTag, forward);
  int32_t position = 0;
  for (const int32_t n : {first, then}) {
    position += n;
    // Leaps add up from position 0. In a walk of five, leap(3) then leap(-2) must stand on
    // positions 3 and 1, but leap(3) then leap(2) would reach 5, so the second is not tried. An
    // empty walk passes at once.
    if (position < 0 || position >= int32_t(order.size())) break;
    if (it->leap(n) != 1) return ::testing::AssertionFailure() << "leap(" << n << ") to " << position << " refused";
    TOrbSwizzler<COrbPersistBase> current;
    it->currentObject(current);
    if (!current || current->getID() != order[size_t(position)])
      return ::testing::AssertionFailure() << "leap(" << n << ") to position " << position << " of " << order.size()
                                           << " stands on " << (current ? current->getID() : 0) << ", not "
                                           << order[size_t(position)];
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SearchTest::checkQuery(const ThingModel& model, int32_t classID, bool deep,
                                                  const SearchTerm* term, uint32_t orderTag, bool forward) {
  TOrbSwizzler<COrbKey> key;
  if (term != nullptr) key = MakeKey(*term);
  TOrbSwizzler<COrbQuery> query(new COrbQuery(classID, deep, key, nullptr, false));
  query->setParent(db);
  query->setTemporary(true);
  const COrbOrder order = [&] {
    COrbOrder o;
    // The tag is added without a test for 0, unlike in iterator, so callers must name a real
    // attribute.
    o.addTag(orderTag);
    return o;
  }();
  // The list must be added before execute, and getIterator below asks for it by its index, 0.
  query->addList(&order, db.getObject());
  TOrbSwizzler<COrbIterator> none;
  query->execute(db, none, COrbQuery::kNoLimit);
  TOrbSwizzler<COrbIterator> it;
  query->getIterator(it, 0, nullptr, forward, -1);
  // The last argument is true because a query sorts its result with regard to case, which matters
  // for Label.
  return Agrees(model, walk(it, model.size() + 1), Expected(model, classID, deep, term), orderTag, forward, true);
}

::testing::AssertionResult SearchTest::checkSet(const ThingModel& model, COrbSet* set,
                                                const std::vector<int32_t>& members, const SearchTerm* term,
                                                uint32_t orderTag, bool forward) {
  TOrbSwizzler<COrbKey> key;
  if (term != nullptr) key = MakeKey(*term);
  COrbOrder order;
  order.addTag(orderTag);
  TOrbSwizzler<COrbIterator> it;
  set->getIterator(it, kOrbSetTag, key, &order, forward, -1);
  // Selecting Base deep lets all four classes through, so only the member list and the term decide
  // what is expected.
  return Agrees(model, walk(it, model.size() + 1), Expected(model, kSearchBase, true, term, &members), orderTag,
                forward, true);
}

}  // namespace orbtest
