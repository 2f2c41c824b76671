#pragma once
// EOrbHeadVeryHeavy: a heavy head (root mark, root node, index class ID) that also
// remembers the object owning it, so its tree operations need no owner from the
// caller and a change can mark the owner dirty. The owner is not referenced: it
// holds the head. Without an owner there is no database and nothing to mark.
//
// Like every head it is not copied: a copy would hold the same root twice.
#include "objectdb/index/OrbHead.h"

class COrbDatabase;
class COrbPersistGate;

class EOrbHeadVeryHeavy {
 public:
  explicit EOrbHeadVeryHeavy(COrbParent* parent = nullptr, int32_t classID = 0) : fParent(parent) {
    fHeavy.setClassID(classID);
  }
  EOrbHeadVeryHeavy(const EOrbHeadVeryHeavy&) = delete;
  EOrbHeadVeryHeavy& operator=(const EOrbHeadVeryHeavy&) = delete;

  COrbParent* getContainer() const { return fParent; }
  void setContainer(COrbParent* parent) { fParent = parent; }
  COrbDatabase* getDatabase() const;
  // Marks the owner dirty with that level.
  void setDirty(uint8_t dirty);

  EOrbHeadHeavy& heavy() { return fHeavy; }
  int32_t getClassID() const { return fHeavy.getClassID(); }
  uint32_t getMark() const { return fHeavy.getMark(); }

  void remove(COrbDatabase* database, int32_t offset) { fHeavy.remove(database, fParent, offset); }
  // Takes over other's tree and class ID.
  void update(EOrbHeadVeryHeavy* other) { fHeavy.update(fParent, other->fHeavy); }
  bool commit(COrbContainerStream* stream, int32_t offset, bool force, bool compact, bool deep) {
    return fHeavy.commit(stream, fParent, offset, force, compact, deep);
  }
  bool convert(COrbFormat* from, COrbFormat* to, int32_t offset) { return fHeavy.convert(from, to, fParent, offset); }
  void getRoot(TOrbSwizzler<COrbCollection>& result, bool create, int32_t offset, COrbPersistGate* gate) {
    fHeavy.getRoot(result, fParent, create, offset, gate);
  }
  void insertEntry(COrbPersistBase* object, COrbCollection* collection, int32_t index) {
    fHeavy.insertEntry(fParent, object, collection, index);
  }
  void setRoot(COrbCollection* node, int32_t offset) { fHeavy.setRoot(node, fParent, offset); }

 private:
  EOrbHeadHeavy fHeavy;
  COrbParent* fParent;
};
