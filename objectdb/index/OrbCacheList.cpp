/*
 * Keeps tree nodes in three doubly linked rings, threaded through the link inside each node, and
 * frees them when memory is short. A use goes through touch; a recycling pass takes nodes from the
 * oldest end, moves marked ones on and passes the rest to offer, which purges them through their
 * parent inode or picks the ring that suits why they stayed. All relinking is done by unlink and
 * moveTo, which keep ends, counts and links in step.
 */
#include "objectdb/index/OrbCacheList.h"

#include "objectdb/index/OrbInode.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbRecyclable.h"

bool COrbCacheList::FLeaveListed = false;

bool COrbCacheList::ListsTreesOf(int32_t indexClassID) {
  const int32_t nodeClass = OrbNodeClassOfIndex(indexClassID);
  return nodeClass != kOrbClassClassID && nodeClass != kOrbFreeListClassID && nodeClass != kOrbLaundryClassID;
}

// The node must be in this list: an unlisted link has ring 0, which ring() maps to the parked
// ring, so that ring's ends and count would be changed.
void COrbCacheList::unlink(COrbCollection* node) {
  COrbCacheLink& link = node->cacheLink();
  Ring& from = ring(link.ring);
  if (link.older != nullptr) link.older->cacheLink().newer = link.newer;
  else from.oldest = link.newer;
  if (link.newer != nullptr) link.newer->cacheLink().older = link.older;
  else from.newest = link.older;
  --from.count;
  link.list = nullptr;
  link.older = link.newer = nullptr;
  link.ring = 0;
  link.used = false;
}

void COrbCacheList::moveTo(uint8_t kind, COrbCollection* node) {
  COrbCacheLink& link = node->cacheLink();
  Ring& to = ring(kind);
  // Cleared before the early return, so that a marked node that is already the newest loses its
  // mark too and can be offered on the next pass.
  link.used = false;
  if (link.list == this && link.ring == kind && to.newest == node) return;
  // Unlinked through the list that holds it, which may be another one, so that list's count stays
  // right.
  if (link.list != nullptr) link.list->unlink(node);
  link.list = this;
  link.ring = kind;
  link.newer = nullptr;
  link.older = to.newest;
  if (to.newest != nullptr) to.newest->cacheLink().newer = node;
  else to.oldest = node;
  to.newest = node;
  ++to.count;
}

void COrbCacheList::touch(COrbCollection* node) {
  COrbCacheLink& link = node->cacheLink();
  if (link.list == this && link.ring == kActive) link.used = true;
  else moveTo(kActive, node);
}
void COrbCacheList::wait(COrbCollection* node) { moveTo(kWaiting, node); }
void COrbCacheList::park(COrbCollection* node) { moveTo(kParked, node); }

void COrbCacheList::Forget(COrbCollection* node) {
  if (COrbCacheList* list = node->cacheLink().list) list->unlink(node);
}

void COrbCacheList::clear() {
  for (Ring* r : {&fActive, &fWaiting, &fParked})
    while (r->oldest != nullptr) unlink(r->oldest);
}

bool COrbCacheList::BusyOnTheWayUp(COrbCollection* node) {
  for (COrbParent* p = node; p != nullptr && p->isPersistObject(); p = p->getParent())
    if (static_cast<COrbPersistBase*>(p)->isBusy()) return true;
  return false;
}

namespace {

COrbInode* HoldingInode(COrbCollection* node) {
  COrbParent* parent = node->getParent();
  if (parent == nullptr || !parent->isPersistObject()) return nullptr;
  auto* persist = static_cast<COrbPersistBase*>(parent);
  return persist->getClassID() == kOrbInodeClassID ? static_cast<COrbInode*>(persist) : nullptr;
}

}  // namespace

void COrbCacheList::offer(COrbCollection* node, int32_t& amount) {
  COrbInode* holder = HoldingInode(node);
  // The null test must come first, since holder is used below. These nodes are unlisted, not
  // parked.
  if (holder == nullptr || node->isRoot() || node->getMark() == 0 || node->getID() < 0) {
    unlink(node);
    return;
  }
  if (BusyOnTheWayUp(node)) {
    // Moved on so that it does not stay oldest and take up every remaining visit of the pass.
    moveTo(kActive, node);
    return;
  }
  if (!node->isLeaf() && node->anyLoaded()) {
    park(node);
    return;
  }
  if (holder->purgeChild(node, &amount)) {
    // The purged node must not be used from here on. Its holder becomes active because it may have
    // lost its last loaded child.
    holder->cacheTouch();
    return;
  }
  // The goal was met inside the node: it stays oldest and is offered first next time.
  if (amount <= 0) return;
  int32_t loaded = 0;
  int32_t idle = 0;
  // With 5 objects loaded and 2 idle the node stays active; with 5 and 0 it is parked; with none
  // loaded, one use and no changes it waits.
  node->countLoaded(loaded, idle);
  if (idle > 0) {
    // Objects only it holds stay for now (busy or changed): offered again later.
    moveTo(kActive, node);
  } else if (loaded > 0 || node->getUseCount() > 1 || node->getDirtyLevel() != 0) {
    park(node);
  } else {
    wait(node);
  }
}

void COrbCacheList::offerAll(Ring& from, int32_t& amount) {
  // The count is taken at the start: with 3 nodes there are at most 3 visits, so nodes moved to
  // the newest end do not keep the loop going.
  for (int32_t visits = from.count; amount > 0 && visits > 0 && from.oldest != nullptr; --visits) {
    COrbCollection* node = from.oldest;
    if (node->cacheLink().used) moveTo(kActive, node);
    else offer(node, amount);
  }
}

void COrbCacheList::recycle(int32_t& amount) {
  offerAll(fActive, amount);
  // If the active ring already met the goal, amount is no longer positive and this call visits
  // nothing.
  if (COrbRecyclable::GetDesperation() > kOrbDesperationCalm) offerAll(fWaiting, amount);
}
