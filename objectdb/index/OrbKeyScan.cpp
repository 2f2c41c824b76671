#include "objectdb/index/OrbKeyScan.h"

COrbKeyScan::COrbKeyScan(COrbCollection* root, COrbKey* key) : fKey(key) {
  // Descend as for equality: the range of any operator starts at the key's value.
  COrbKey* term = key->getFirstLeafTerm();
  const int32_t op = term != nullptr ? term->getOperator() : kOrbOpEqual;
  if (term != nullptr) term->setOperator(kOrbOpEqual);
  int32_t position = 0;
  try {
    root->findEntry(fNode, key, fIndex, &position, nullptr, nullptr);
  } catch (int32_t) {
    if (term != nullptr) term->setOperator(op);
    throw;
  }
  if (term != nullptr) term->setOperator(op);
  if (!fNode) fNode.assign(root);
  // Back up over entries that still lie inside the range; at the tree's first
  // entry the scan starts there.
  while (back()) {
    int32_t where = 0;
    const int32_t match = fKey->compare(fNode, fIndex, where);
    if (match != 2 && where != 2) {
      forward();
      return;
    }
  }
}

bool COrbKeyScan::back() {
  if (fIndex > 0) {
    --fIndex;
    return true;
  }
  TOrbSwizzler<COrbCollection> leaf(fNode.getObject());
  for (;;) {
    TOrbSwizzler<COrbCollection> before;
    leaf->getPrevious(before);
    if (!before) return false;
    leaf = before;
    if (leaf->getCount() > 0) break;
  }
  fNode = leaf;
  fIndex = leaf->getCount() - 1;
  return true;
}

bool COrbKeyScan::forward() {
  ++fIndex;
  while (fIndex >= fNode->getCount()) {
    TOrbSwizzler<COrbCollection> after;
    fNode->getNext(after);
    if (!after) return false;
    fNode = after;
    fIndex = 0;
  }
  return true;
}

bool COrbKeyScan::next(TOrbSwizzler<COrbCollection>& node, int32_t& index) {
  while (!fDone) {
    if (fIndex >= fNode->getCount()) {
      --fIndex;
      if (!forward()) break;
    }
    int32_t where = 0;
    const int32_t match = fKey->compare(fNode, fIndex, where);
    if (match != 2 && where == 4) break;
    node = fNode;
    index = fIndex;
    if (!forward()) fDone = true;
    if (match == 2) return true;
  }
  fDone = true;
  return false;
}
