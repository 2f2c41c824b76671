// The database's side of the free-space list: the root it keeps, read from the
// header's mark on first use, and the deferred frees it queues.
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/commit/OrbFreeList.h"

uint32_t COrbDatabaseBase::getSpace(int32_t length) { return COrbFreeList::GetSpace(this, length); }

uint32_t COrbDatabaseBase::getSpaceBefore(int32_t length, uint32_t mark, bool exactOnly) {
  return COrbFreeList::GetSpaceBefore(this, length, mark, exactOnly);
}

void COrbDatabaseBase::freeSpace(uint32_t mark, int32_t length) { COrbFreeList::FreeSpace(this, mark, length); }

COrbCollection* COrbDatabaseBase::getFreeRoot() {
  if (COrbCollection* root = fFreeHead.getLoadedRoot()) return root;
  if (fFreeHead.getMark() == 0 || !isOpen()) return nullptr;
  TOrbSwizzler<COrbCollection> root;
  COrbFreeList::ReadTree(root, this, fFreeHead.getMark());
  // Installing a tree read from the file changes nothing that the header holds.
  const bool headerWasDirty = fHeaderDirty;
  fFreeHead.setRoot(root, kOrbFreeListClassID, this, 0);
  fHeaderDirty = headerWasDirty;
  return root;
}

void COrbDatabaseBase::setFreeRoot(COrbCollection* node) {
  if (node != nullptr && node->getCount() == 0) {
    TOrbSwizzler<COrbCollection> hold(node);
    if (node->getMark() != 0 &&
        uint64_t(node->getMark()) + COrbFreeList::Round(uint32_t(node->getFileLength(getOutputFormat()))) >=
            getLength())
      setLength(node->getMark());
    node = nullptr;
  }
  if (node != nullptr) node->setRootFlag(true);
  fFreeHead.setRoot(node, kOrbFreeListClassID, this, 0);
  fHeaderDirty = true;
}

void COrbDatabaseBase::dropFreeTree() {
  COrbCollection* root = fFreeHead.getLoadedRoot();
  if (root == nullptr) return;
  const uint32_t mark = fFreeHead.getMark();
  root->setParent(nullptr);
  fFreeHead.setMark(0);
  fFreeHead.setRoot(nullptr, kOrbFreeListClassID, nullptr, -1);
  fFreeHead.setMark(mark);
}

void COrbDatabaseBase::runFreeSpaceChores() {
  if (fRunningFreeChores) return;
  fRunningFreeChores = true;
  try {
    // Each pass either frees everything queued or re-queues what is still in use;
    // a pass that changes nothing ends the run.
    int32_t before = fPendingFreeSpace + 1;
    while (fPendingFreeSpace > 0 && fPendingFreeSpace < before) {
      before = fPendingFreeSpace;
      doChores(COrbFreeSpace::kChoreKind);
    }
  } catch (...) {
    fRunningFreeChores = false;
    throw;
  }
  fRunningFreeChores = false;
}
