#include "objectdb/index/OrbSubclassList.h"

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
    return getEntryMember()->getFileLength(entryAddress(data, 0), format) * COrbSubclass::kStoredCapacity;
  }
};

}  // namespace

COrbRecordMember* COrbSubclass::Members() {
  static COrbRecordMember* const record = [] {
    auto* id = new TOrbTypeMember<POrbLongType>(OrbOffsetOf(EOrbEntryIndirect, ID), kOrbIdentityTag, "ID");
    auto* list = new COrbSubclassEntryMember(OrbOffsetOf(COrbSubclass, fEntries), kCapacity, kOrbEntryListTag,
                                             "Entry", new COrbRecordMember(id, 0, ""));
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
  if (database != nullptr && getMark() != 0) node->add(database);
  result = node;
}

void COrbSubclass::readObject(COrbStream* stream, uint32_t tag) {
  COrbNode::readObject(stream, tag);
  if (isRoot() && getID() != kOrbSubclassClassID) {
    setID(kOrbSubclassClassID);
    setDirty(2, nullptr);
  }
}

void COrbSubclass::AddSubclass(COrbDoDBVerb& verb, COrbCollection* root, int32_t classID) {
  TOrbSwizzler<COrbCollection> leaf;
  root->getLastLeaf(leaf);
  COrbPersistGate gate(leaf, kOrbWriteGate);
  EOrbEntryIndirect entry;
  entry.ID = classID;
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
      return true;
    }
    TOrbSwizzler<COrbCollection> next;
    leaf->getNext(next);
    leaf = next;
  }
  return false;
}

uint32_t COrbSubclass::DoUntilClass(COrbDoFindVerb& verb, COrbCollection* root, int32_t startClassID) {
  TOrbSwizzler<COrbCollection> hold(root);
  // A class tree deeper than the walk's stack (or a cycle in a damaged file) is
  // refused, never followed until the stack runs out.
  if (verb.depth + 1 >= COrbDoFindVerb::kMaxDepth) OrbFailure(kOrbErrLimit, "class tree deeper than 32");
  bool started = startClassID == 0;
  return ForEach(root, verb.forward, [&](int32_t classID) -> uint32_t {
    if (!started) {
      started = classID == startClassID;
      return 0;
    }
    COrbDoFindVerb nested;
    nested.database = verb.database;
    nested.forward = verb.forward;
    nested.classFunction = verb.classFunction;
    nested.objectFunction = verb.objectFunction;
    nested.data = verb.data;
    nested.userData = verb.getClassID();
    nested.extra = -1;
    nested.depth = verb.depth + 1;
    nested.selection = COrbSelect(classID, true, nullptr, static_cast<const COrbOrder*>(nullptr));
    return COrbClass::DoUntilClass(nested);
  });
}

namespace {

COrbMetaSwizzler gSubclassMeta(new COrbMetaClass(kOrbSubclassClassID, kOrbPersistClassID, "COrbSubclass",
                                                 &COrbSubclass::FMembers, &COrbSubclass::New,
                                                 &COrbCollection::KeyManager, false));
[[maybe_unused]] COrbRecordMember* const gSubclassMembers = COrbSubclass::Members();

}  // namespace
