#pragma once
// EOrbHeadVeryHeavy: a heavy head (root mark, root node, index class ID) that also
// remembers the object owning it, so its tree operations need no owner from the
// caller and a change can mark the owner dirty. The owner is not referenced: it
// holds the head. Without an owner there is no database and nothing to mark. The
// x86 build's persistent set (EOrbSet) is built on it.
//
// Like every head it is not copied: a copy would hold the same root twice.
#include "objectdb/index/OrbHead.h"

class COrbDatabase;
class COrbPersistGate;

class EOrbHeadVeryHeavy : public EOrbHeadHeavy {
 public:
  explicit EOrbHeadVeryHeavy(COrbParent* parent = nullptr, int32_t classID = 0) : fParent(parent) {
    setClassID(classID);
  }
  EOrbHeadVeryHeavy(const EOrbHeadVeryHeavy&) = delete;
  EOrbHeadVeryHeavy& operator=(const EOrbHeadVeryHeavy&) = delete;

  COrbParent* getContainer() const { return fParent; }
  void setContainer(COrbParent* parent) { fParent = parent; }
  COrbDatabase* getDatabase() const;
  // Marks the owner dirty with that level.
  void setDirty(uint8_t dirty);

  EOrbHeadHeavy& heavy() { return *this; }

  // The heavy head's operations with the remembered owner; theirs stay callable.
  using EOrbHeadHeavy::commit;
  using EOrbHeadHeavy::convert;
  using EOrbHeadHeavy::getRoot;
  using EOrbHeadHeavy::insertEntry;
  using EOrbHeadHeavy::remove;
  using EOrbHeadHeavy::setRoot;
  using EOrbHeadHeavy::update;
  void remove(COrbDatabase* database, int32_t offset) { EOrbHeadHeavy::remove(database, fParent, offset); }
  // Takes over other's tree and class ID.
  void update(EOrbHeadVeryHeavy* other) { EOrbHeadHeavy::update(fParent, *other); }
  bool commit(COrbContainerStream* stream, int32_t offset, bool force, bool compact, bool deep) {
    return EOrbHeadHeavy::commit(stream, fParent, offset, force, compact, deep);
  }
  bool convert(COrbFormat* from, COrbFormat* to, int32_t offset) {
    return EOrbHeadHeavy::convert(from, to, fParent, offset);
  }
  void getRoot(TOrbSwizzler<COrbCollection>& result, bool create, int32_t offset, COrbPersistGate* gate) {
    EOrbHeadHeavy::getRoot(result, fParent, create, offset, gate);
  }
  void insertEntry(COrbPersistBase* object, COrbCollection* collection, int32_t index) {
    EOrbHeadHeavy::insertEntry(fParent, object, collection, index);
  }
  void setRoot(COrbCollection* node, int32_t offset) { EOrbHeadHeavy::setRoot(node, fParent, offset); }

 private:
  COrbParent* fParent;
};
