/*
 * Ties an owner to the root node of its tree through a stored mark and, once the root is in
 * memory, a counted reference. getRoot is the way in for remove, commit and convert: it answers
 * the loaded root, reads it through the mark, or makes a new leaf. When a root is replaced or its
 * record moves, the mark is copied back here and the owner becomes dirty, because the head is part
 * of the owner's data. The root's parent points at the owner, so it has to be kept in step as
 * roots change hands.
 */
#include "objectdb/index/OrbHead.h"

#include "objectdb/file/OrbContainerStream.h"
#include "objectdb/OrbDatabase.h"
#include "objectdb/database/OrbFormat.h"
#include "objectdb/index/OrbInode.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMember.h"
#include "objectdb/schema/OrbMetaClass.h"

// Another reference may keep the root alive after the head is gone, so its pointer to the owner is
// cut first.
EOrbHead::~EOrbHead() {
  if (fRoot) fRoot->setParent(nullptr);
  fRoot.clear();
}

void EOrbHead::getRoot(TOrbSwizzler<COrbCollection>& result, int32_t classID, COrbParent* owner,
                       bool create, int32_t offset, COrbPersistGate* gate) {
  if (fRoot) {
    result = fRoot;
    if (gate != nullptr) gate->lockObject(fRoot);
    return;
  }
  result.clear();
  // A non-zero mark means that the tree exists in the file, so the owner must supply a database to
  // read it from. An empty tree has mark 0 and no loaded root.
  if (fMark != 0) {
    COrbDatabase* database = owner != nullptr ? owner->getDatabase() : nullptr;
    if (database == nullptr) OrbFailure(kOrbErrNotFound, "stored tree outside a database");
    TOrbSwizzler<COrbCollection> read;
    COrbCollection::ReadCollection(read, database->getContainerStream(), classID, fMark, owner, classID);
    // The parent of a root is the owner, not a tree node. The flag is what stops climbing code
    // such as COrbHnode::getNextChild here.
    read->setRootFlag(true);
    fRoot = read;
    result = fRoot;
    if (gate != nullptr) gate->lockObject(fRoot);
    return;
  }
  if (!create) return;
  COrbSwizzler made;
  COrbMetaClassBase::GetObject(made, OrbNodeClassOfIndex(classID), nullptr);
  // Only a node class may become a root: anything else would be used as one.
  if (!made || (uint32_t(made.getObject()->getClassID()) >> 24) != 0x81)
    OrbFailure(kOrbErrNoMetaClass, "no node class for the index");
  auto* node = static_cast<COrbCollection*>(made.getObject());
  // The first node of a tree is leaf and root at once; setRoot then gives it its ID, mark and
  // parent.
  node->setLeafFlag(true);
  node->setRootFlag(true);
  setRoot(node, classID, owner, offset);
  result = fRoot;
  if (gate != nullptr) gate->lockObject(fRoot);
}

namespace {

// Records a change of the head in its owner: a persistent owner is journalled first.
void OwnerChanged(COrbParent* owner) {
  if (owner == nullptr) return;
  COrbPersistGate gate(owner->isPersistObject() ? static_cast<COrbPersistBase*>(owner) : nullptr,
                       kOrbWriteGate);
  owner->setDirty(2, nullptr);
}

}  // namespace

void EOrbHead::add(COrbDatabase* database) {
  if (!fRoot) return;
  fRoot->add(database);
  fMark = fRoot->getMark();
}

void EOrbHead::remove(COrbDatabase* database, int32_t classID, COrbParent* owner, int32_t offset) {
  // The mark is cleared by a destructor because getRoot still needs it to read an unloaded root,
  // and so that an exception clears it too.
  struct Emptied {
    EOrbHead& head;
    ~Emptied() { head.fMark = 0; }
  } emptied{*this};
  TOrbSwizzler<COrbCollection> root;
  COrbPersistGate gate;
  getRoot(root, classID, owner, false, offset, &gate);
  if (!root) return;
  root->remove(database);
  gate.unlockObject();
  root->setParent(nullptr);
  fRoot.clear();
}

bool EOrbHead::commit(COrbContainerStream* stream, int32_t classID, COrbParent* owner, int32_t offset,
                      bool force, bool compact, bool deep) {
  if (!fRoot && !force) return false;
  TOrbSwizzler<COrbCollection> root;
  getRoot(root, classID, owner, false, offset, nullptr);
  if (!root) return false;
  bool wrote = root->commit(stream, force, compact, deep);
  if (root->getMark() != 0 && root->getMark() != fMark) {
    // The owner is journalled before the mark changes, so what is recorded is its state with the
    // old mark.
    OwnerChanged(owner);
    fMark = root->getMark();
    wrote = true;
  }
  return wrote;
}

bool EOrbHead::convert(COrbFormat* from, COrbFormat* to, int32_t classID, COrbParent* owner,
                       int32_t offset) {
  TOrbSwizzler<COrbCollection> root;
  getRoot(root, classID, owner, false, offset, nullptr);
  if (!root) return false;
  const uint32_t moved = root->convert(from, to);
  if (moved != 0) fMark = moved;
  OwnerChanged(owner);
  return true;
}

bool EOrbHead::purge(int32_t& budget) {
  if (!fRoot) return true;
  if (fRoot->getMark() == 0) return false;
  // The recycler drops the root only when this head holds the last reference.
  COrbSwizzler ref(fRoot.getObject());
  fRoot.clear();
  const bool dropped = ref.getObject()->purge(ref, &budget);
  // A root that refused to go is still in ref, and the head takes it back.
  if (ref.isSet()) fRoot.assign(static_cast<COrbCollection*>(ref.getObject()));
  return dropped && !fRoot;
}

void EOrbHead::update(COrbParent* owner, EOrbHead& other) {
  if (&other != this) {
    // A root that outlives this head elsewhere must not keep pointing at its owner.
    if (fRoot && fRoot.getObject() != other.fRoot.getObject()) fRoot->setParent(nullptr);
    fRoot = other.fRoot;
    other.fRoot.clear();
    fMark = other.fMark;
  }
  // This also runs when other is this head, so such a call just gives the loaded root a new owner.
  if (fRoot) fRoot->setParent(owner);
}

void EOrbHead::releaseRoot() {
  if (!fRoot) return;
  fRoot->setParent(nullptr);
  fRoot.clear();
}

void EOrbHead::fill(const EOrbHead& other) {
  fRoot = other.fRoot;
  fMark = other.fMark;
}

void EOrbHead::setRoot(COrbCollection* node, int32_t classID, COrbParent* owner, int32_t) {
  // A null node with a non-zero mark must go on: the tree is stored but not loaded, and its mark
  // still has to be cleared.
  if (node == fRoot.getObject() && (node != nullptr || fMark == 0)) return;
  COrbDatabase* database = owner != nullptr ? owner->getDatabase() : nullptr;
  // Growth clears the old root's flag before coming here, as COrbHnode::insertObject does, so a
  // node that was merely replaced is not disposed of with a whole tree.
  if (fMark != 0 && fRoot && fRoot->isRoot() && fRoot.getObject() != node) {
    TOrbSwizzler<COrbCollection> old(fRoot.getObject());
    if (database != nullptr) old->disposeStored(database);
    fMark = 0;
  }
  if (node != nullptr) {
    // The root's ID is the index class ID; COrbHnode::child() checks leaf slots against it.
    node->setID(classID);
    if (owner != nullptr && owner->isPermanent() && node->getMark() == 0 && database != nullptr)
      node->add(database);
    node->setParent(owner);
    fRoot.assign(node);
    fMark = node->getMark();
  } else {
    // The parent is cut only while it is still this owner, as the node may already belong
    // elsewhere.
    if (fRoot && fRoot->getParent() == owner) fRoot->setParent(nullptr);
    fRoot.clear();
    fMark = 0;
  }
  if (owner != nullptr) owner->setDirty(2, nullptr);
}

namespace {
constexpr uint32_t kHeadMarkTag = 0xF2C00000;
constexpr uint32_t kHeadClassIDTag = 0x5AC20000;
}  // namespace

void EOrbHead::writeObject(COrbStream* stream) const {
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->writeMark(fMark, kHeadMarkTag);
}

void EOrbHead::readObject(COrbStream* stream) {
  if (stream->isContainerStream()) static_cast<COrbContainerStream*>(stream)->readMark(fMark, kHeadMarkTag);
}

void EOrbHeadHeavy::insertEntry(COrbParent* owner, COrbPersistBase* object, COrbCollection* collection,
                                int32_t index) {
  // The verb carries head and owner so that an insertion which replaces the root can install the
  // new one through verb.head.
  COrbDoDBVerb verb;
  verb.head = &fHead;
  verb.owner.assign(owner);
  verb.indexClassID = fClassID;
  collection->insertObject(verb, index, object);
}

int32_t EOrbHeadHeavy::GetFileLength(const COrbFormat* format) {
  return format != nullptr ? format->getMarkSize() + format->getIDSize() : 8;
}

void EOrbHeadHeavy::writeObject(COrbStream* stream, bool withClassID) const {
  fHead.writeObject(stream);
  if (withClassID) stream->writeID(fClassID, kHeadClassIDTag);
}

void EOrbHeadHeavy::readObject(COrbStream* stream, int32_t classID) {
  fHead.readObject(stream);
  // The caller's class ID must go with a head written without one; otherwise the stored ID would
  // be left unread in the stream.
  if (classID != 0) {
    fClassID = classID;
    return;
  }
  fClassID = stream->readID(kHeadClassIDTag);
  const auto& format = stream->getReadFormat();
  if (format != nullptr && format->getVersion() < kOrbCurrentFormatVersion)
    fClassID = COrbClassIDMap::Old2New(fClassID);
  // The check follows the translation because it applies to new class numbers.
  if (!OrbIsIndexClassID(fClassID)) OrbFailure(kOrbErrBadData, "index head names another kind of tree");
}
