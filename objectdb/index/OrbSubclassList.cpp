/*
 * Stores the direct subclasses of a class as a list of leaves of class IDs, and walks the class
 * tree through such lists. ForEach does the reading, both for the duplicate check before an append
 * and for the two tree walks. Each walk handles a class and then goes on to its own list, directly
 * or through a nested find verb. The classes entered are kept in per-thread sets, so a class met
 * again ends the walk with an error.
 */
#include "objectdb/index/OrbSubclassList.h"

#include <cstdint>
#include <set>
#include <vector>

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbDatabaseBase.h"

#include "objectdb/schema/OrbClass.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbListMember.h"
#include "objectdb/schema/OrbMetaClass.h"

namespace {

// Holds 8 entries in memory; the file keeps room for 32 class IDs.
class COrbSubclassEntryMember : public TOrbListMember<EOrbEntryIndirect> {
 public:
  using TOrbListMember::TOrbListMember;
  int32_t getFileLength(const void* data, const COrbFormat* format) const override {
    // Entry 0 is measured for the whole list, so the length does not depend on the count: 4-byte
    // IDs alone take 4 * 32 = 128 bytes.
    return getEntryMember()->getFileLength(entryAddress(data, 0), format) * COrbSubclass::kStoredCapacity;
  }
};

}  // namespace

COrbRecordMember* COrbSubclass::Members() {
  static COrbRecordMember* const record = [] {
    auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(EOrbEntryIndirect, ID), kOrbIdentityTag, "ID");
    auto* list = new COrbSubclassEntryMember(OrbOffsetOf(COrbSubclass, fEntries), kCapacity, kOrbEntryListTag,
                                             "Entry", new COrbRecordMember(id, 0, ""));
    // Set inside the one-time initializer, so FMembers stays null until Members() has run once.
    FMembers = COrbNode::CreateMetadata(list, kOrbSubclassClassID);
    return FMembers;
  }();
  return record;
}

void COrbSubclass::New(COrbSwizzler& ref) {
  if (ref.isSet() && ref.getObject()->getClassID() == kOrbSubclassClassID) return;
  ref.assign(new COrbSubclass());
}

void COrbSubclass::getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) {
  TOrbSwizzler<COrbNode> node(new COrbSubclass());
  // The new node joins the database only when this one has a mark itself.
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

void COrbSubclass::readObject(COrbStream* stream, uint32_t tag) {
  COrbNode::readObject(stream, tag);
  if (isRoot() && getID() != kOrbSubclassClassID) {
    setID(kOrbSubclassClassID);
    // Without this the corrected identity would stay in memory only; a plain read can therefore
    // leave the node dirty.
    setDirty(2, nullptr);
  }
}

void COrbSubclass::AddSubclass(COrbDoDBVerb& verb, COrbCollection* root, int32_t classID) {
  // The whole list is checked before anything changes, so a refused class leaves it as it was.
  // Answering 0 keeps ForEach going to the end.
  ForEach(root, true, [classID](int32_t listed) -> uint32_t {
    if (listed == classID) OrbFailure(kOrbErrBadData, "a new class is listed already");
    return 0;
  });
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  COrbPersistGate gate(leaf, kOrbWriteGate);
  EOrbEntryIndirect entry;
  entry.ID = classID;
  // The count is the index one past the last entry: a leaf with 3 entries gets the new one at
  // index 3.
  leaf->insertEntry(verb, leaf->getCount(), &entry, nullptr);
}

bool COrbSubclass::RemoveSubclass(COrbDoDBVerb& verb, COrbCollection* root, int32_t classID) {
  TOrbSwizzler<COrbCollection> leaf;
  root->getFirstLeaf(leaf);
  while (leaf) {
    auto* node = static_cast<COrbSubclass*>(leaf.getObject());
    for (int32_t i = 0; i < node->getCount(); ++i) {
      if (node->getEntryID(i) != classID) continue;
      COrbPersistGate gate(node, kOrbWriteGate);
      node->deleteEntry(verb, i);
      // Leaves at once, because the deletion may have changed the entries and leaves that the
      // loops stand on.
      return true;
    }
    // The successor goes into a swizzler of its own, so leaf still refers to the current node
    // while getNext works on it.
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
  }
  return false;
}

namespace {

// The classes entered by the deep walks in progress, innermost walk last: a walk
// started at depth 0 (also one started from inside another walk's callback) keeps
// its own.
thread_local std::vector<std::set<int32_t>> tWalks;

// Enters the class in the innermost walk; a class met twice is -84.
void EnterClass(int32_t classID) {
  // Needs a live WalkScope on this thread, since back() on an empty vector is undefined.
  if (!tWalks.back().insert(classID).second) OrbFailure(kOrbErrBadData, "subclass lists lead to a class twice");
}

// Ties a set in tWalks to a C++ scope. Only the scope that pushed a set pops it, on every way out
// of the block, so nested steps share the set of their walk.
class WalkScope {
 public:
  explicit WalkScope(bool outermost) : fOwner(outermost || tWalks.empty()) {
    if (fOwner) tWalks.emplace_back();
  }
  ~WalkScope() {
    if (fOwner) tWalks.pop_back();
  }
  // A copy would pop the same set a second time.
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  bool fOwner;
};

// The subclass list of a class; null when it has none.
void SubclassList(TOrbSwizzler<COrbCollection>& list, COrbDatabaseBase* database, int32_t classID) {
  // Cleared first, so that the early return below answers null and not an earlier list.
  list.clear();
  TOrbSwizzler<COrbClass> node;
  int32_t i = 0;
  COrbPersistGate gate(nullptr, kOrbReadGate);
  COrbClass::GetEntry(node, database, classID, i, false, &gate);
  if (!node || node->entryAt(i).subclasses.head.getMark() == 0) return;
  node->entryAt(i).subclasses.head.getRoot(list, kOrbSubclassClassID, node, false, i, &gate);
}

// Walks the slot of each class under root and, after each, its own subclasses.
bool WalkSlots(COrbSwizzler& result, COrbDatabaseBase* database, COrbCollection* root, int16_t slot,
               COrbIteratorBase::DoUntilFunction fn, void* data, int32_t depth) {
  // DoUntilObject starts at depth 1 and each level adds 1, so the check bounds the recursion
  // before the list is read.
  if (depth >= COrbDoFindVerb::kMaxDepth) OrbFailure(kOrbErrLimit, "class tree deeper than 32");
  // A non-zero answer stops ForEach, and each level above turns it into its own non-zero answer,
  // so one hit ends the whole walk.
  return COrbSubclass::ForEach(root, true, [&](int32_t classID) -> uint32_t {
    EnterClass(classID);
    if (COrbClass::DoUntilObject(result, nullptr, database, classID, slot, false, fn, data) != nullptr) return 1;
    TOrbSwizzler<COrbCollection> list;
    SubclassList(list, database, classID);
    return list && WalkSlots(result, database, list, slot, fn, data, depth + 1) ? 1 : 0;
  }) != 0;
}

}  // namespace

uint32_t COrbSubclass::LeafBudget(COrbCollection* root) {
  COrbDatabase* database = root->getDatabase();
  COrbContainerStream* stream = database != nullptr ? database->getContainerStream() : nullptr;
  // With no stream or no mark there is no file length to measure against, so the walk is left
  // practically unbounded.
  if (stream == nullptr || root->getMark() == 0) return UINT32_MAX;
  // A stored leaf takes at least the room of its class IDs.
  return stream->getLength() / (4 * kStoredCapacity) + 1;
}

COrbRefCntBase* COrbSubclass::DoUntilObject(COrbSwizzler& result, COrbDatabaseBase* database, COrbCollection* root,
                                            int16_t slot, COrbIteratorBase::DoUntilFunction fn, void* data) {
  WalkScope walk(true);
  TOrbSwizzler<COrbCollection> hold(root);
  // The returned flag is not needed, as the answer is taken from result.
  WalkSlots(result, database, root, slot, fn, data, 1);
  return result.getObject();
}

uint32_t COrbSubclass::DoUntilClass(COrbDoFindVerb& verb, COrbCollection* root, int32_t startClassID) {
  TOrbSwizzler<COrbCollection> hold(root);
  // A class tree deeper than the walk's stack (or a cycle in a damaged file) is
  // refused, never followed until the stack runs out.
  if (verb.depth + 1 >= COrbDoFindVerb::kMaxDepth) OrbFailure(kOrbErrLimit, "class tree deeper than 32");
  // Nested verbs have a depth above 0 and so enter their classes in the set of the outermost verb.
  WalkScope walk(verb.depth == 0);
  bool started = startClassID == 0;
  return ForEach(root, verb.forward, [&](int32_t classID) -> uint32_t {
    if (!started) {
      // The start class itself is passed over too: in a list 5, 7, 9 with start 7, a forward walk
      // begins at 9 and a backward one at 5. A start class that is not listed yields no calls and
      // the answer 0.
      started = classID == startClassID;
      return 0;
    }
    EnterClass(classID);
    // The nested verb takes over the direction, functions and data, but selects the subclass with
    // neither key nor order; userData carries the class ID of the verb above.
    COrbDoFindVerb nested;
    nested.database = verb.database;
    nested.forward = verb.forward;
    nested.classFunction = verb.classFunction;
    nested.objectFunction = verb.objectFunction;
    nested.data = verb.data;
    nested.userData = verb.getClassID();
    nested.extra = -1;
    nested.depth = verb.depth + 1;
    nested.selection = COrbSelect(classID, verb.selection.isDeep(), nullptr, static_cast<const COrbOrder*>(nullptr));
    return COrbClass::DoUntilClass(nested);
  });
}

namespace {

// Takes the address of FMembers, not its value, so it can be constructed before the members are
// built.
COrbMetaSwizzler gSubclassMeta(new COrbMetaClass(kOrbSubclassClassID, kOrbPersistClassID, "COrbSubclass",
                                                 &COrbSubclass::FMembers, &COrbSubclass::New,
                                                 &COrbCollection::KeyManager, false));
// Forces the members to be built during static initialization.
[[maybe_unused]] COrbRecordMember* const gSubclassMembers = COrbSubclass::Members();

}  // namespace
