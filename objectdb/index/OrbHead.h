#pragma once
// EOrbHead: how an owner holds a tree: the file mark of the root node and, once
// loaded, a reference to it. EOrbHeadHeavy also records the tree's index class ID.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/schema/OrbMember.h"

class COrbContainerStream;
class COrbFormat;
class COrbStream;

class EOrbHead {
 public:
  EOrbHead() = default;
  ~EOrbHead();
  EOrbHead(const EOrbHead&) = delete;
  EOrbHead& operator=(const EOrbHead&) = delete;

  // The root, loaded when needed; with create, a new leaf root of the index class
  // is installed in an empty tree.
  void getRoot(TOrbSwizzler<COrbCollection>& result, int32_t classID, COrbParent* owner,
               bool create, int32_t offset, COrbPersistGate* gate);
  // Makes node the root (null empties the tree) and records its mark. A stored tree
  // whose root still has its root bit is freed first.
  void setRoot(COrbCollection* node, int32_t classID, COrbParent* owner, int32_t offset);

  // Gives a loaded tree file space, node by node; the head takes the root's mark.
  void add(COrbDatabase* database);
  // Frees every node of the tree and empties the head, also when an error passes.
  void remove(COrbDatabase* database, int32_t classID, COrbParent* owner, int32_t offset);
  // Commits the tree from its root; an unloaded root is skipped unless forced. When
  // the root's record moved, the head takes its new mark and the owner is changed.
  // True when anything was written or the mark moved.
  bool commit(COrbContainerStream* stream, int32_t classID, COrbParent* owner, int32_t offset,
              bool force, bool compact, bool deep);
  // Converts the tree from its root; the head takes the root's new mark. False for
  // an empty tree.
  bool convert(COrbFormat* from, COrbFormat* to, int32_t classID, COrbParent* owner, int32_t offset);
  // Offers the loaded tree to the recycler; true when no root stays loaded. A root
  // that was never stored cannot be read back, so it stays.
  bool purge(int32_t& budget);

  // Takes over other's tree: its root reference (other keeps none) and mark; the
  // root now belongs to owner. A different root this head held is detached first.
  void update(COrbParent* owner, EOrbHead& other);
  // Shares other's tree: takes its mark and root reference, leaving the root's
  // owner as it is.
  void fill(const EOrbHead& other);

  // The root mark, on container streams only (other streams carry nothing).
  void writeObject(COrbStream* stream) const;
  void readObject(COrbStream* stream);

  // Detaches a loaded root and drops it; the mark stays.
  void releaseRoot();

  uint32_t getMark() const { return fMark; }
  void setMark(uint32_t mark) { fMark = mark; }
  COrbCollection* getLoadedRoot() const { return fRoot.getObject(); }

  // Where the fields lie in a head, for the member records that describe one.
  static int32_t MarkOffset() { return OrbOffsetOf(EOrbHead, fMark); }
  static int32_t RootOffset() { return OrbOffsetOf(EOrbHead, fRoot); }

 private:
  uint32_t fMark = 0;
  TOrbSwizzler<COrbCollection> fRoot;
};

// EOrbHeadHeavy: a head that also records the index class ID of its tree (with its
// flag bits), so the tree operations need no class ID from the caller.
//
// Stored form: the root mark (container streams only), then, when asked, the class
// ID; files before format 0x600 name it by its old number.
class EOrbHeadHeavy {
 public:
  EOrbHeadHeavy() = default;
  EOrbHeadHeavy(const EOrbHeadHeavy&) = delete;
  EOrbHeadHeavy& operator=(const EOrbHeadHeavy&) = delete;

  EOrbHead& head() { return fHead; }
  const EOrbHead& head() const { return fHead; }
  int32_t getClassID() const { return fClassID; }
  void setClassID(int32_t classID) { fClassID = classID; }
  uint32_t getMark() const { return fHead.getMark(); }
  void setMark(uint32_t mark) { fHead.setMark(mark); }
  COrbCollection* getLoadedRoot() const { return fHead.getLoadedRoot(); }

  void getRoot(TOrbSwizzler<COrbCollection>& result, COrbParent* owner, bool create, int32_t offset,
               COrbPersistGate* gate) {
    fHead.getRoot(result, fClassID, owner, create, offset, gate);
  }
  void setRoot(COrbCollection* node, COrbParent* owner, int32_t offset) {
    fHead.setRoot(node, fClassID, owner, offset);
  }
  // Inserts the object through the collection with a verb naming this head and its
  // index class.
  void insertEntry(COrbParent* owner, COrbPersistBase* object, COrbCollection* collection, int32_t index);
  void remove(COrbDatabase* database, COrbParent* owner, int32_t offset) {
    fHead.remove(database, fClassID, owner, offset);
  }
  bool commit(COrbContainerStream* stream, COrbParent* owner, int32_t offset, bool force, bool compact,
              bool deep) {
    return fHead.commit(stream, fClassID, owner, offset, force, compact, deep);
  }
  bool convert(COrbFormat* from, COrbFormat* to, COrbParent* owner, int32_t offset) {
    return fHead.convert(from, to, fClassID, owner, offset);
  }
  bool purge(int32_t& budget) { return fHead.purge(budget); }
  // As the head's, with the class ID.
  void update(COrbParent* owner, EOrbHeadHeavy& other) {
    fHead.update(owner, other.fHead);
    fClassID = other.fClassID;
  }
  void fill(const EOrbHeadHeavy& other) {
    fHead.fill(other.fHead);
    fClassID = other.fClassID;
  }

  static int32_t HeadOffset() { return OrbOffsetOf(EOrbHeadHeavy, fHead); }
  static int32_t ClassIDOffset() { return OrbOffsetOf(EOrbHeadHeavy, fClassID); }

  static int32_t GetFileLength(const COrbFormat* format);
  void writeObject(COrbStream* stream, bool withClassID) const;
  // A non-zero classID is taken as the class ID; otherwise it is read.
  void readObject(COrbStream* stream, int32_t classID);

 private:
  EOrbHead fHead;
  int32_t fClassID = 0;
};
