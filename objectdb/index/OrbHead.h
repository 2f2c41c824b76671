#pragma once
// EOrbHead: how an owner holds a tree: the file mark of the root node and, once
// loaded, a reference to it. EOrbHeadHeavy also records the tree's index class ID.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"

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

  uint32_t getMark() const { return fMark; }
  void setMark(uint32_t mark) { fMark = mark; }
  COrbCollection* getLoadedRoot() const { return fRoot.getObject(); }

 private:
  uint32_t fMark = 0;
  TOrbSwizzler<COrbCollection> fRoot;
};
