#pragma once
// COrbCacheList: the loaded nodes of one database's trees that stand below a root,
// least recently used first. When the object cache overflows, the recycler offers
// these nodes from the oldest on to their parents' purge, one node at a time,
// instead of walking every loaded tree from its root; a recycling pass so costs
// what it frees, not what is loaded.
//
// What may be freed is unchanged: each offer is the parent inode's purge of that one
// child, under the node classes' own rules (a node goes only when clean, idle, held
// by its parent alone and at the desperation its class asks for; an index leaf first
// drops those of its objects that only it holds and that are clean and idle). A node
// is offered only while no child node of it is loaded (those are listed themselves),
// and never while it or a node above it is busy, so no offer walks a subtree.
//
// A listed node is active, waiting or parked. Active nodes are kept in the order
// they became active, each with a mark that a use sets: an offer that reaches a
// marked node clears the mark and moves the node to the newest end instead (a second
// chance, so that a use costs no relinking). A node waits when
// only more desperation would let it go (an index leaf without loaded objects, an
// inode without loaded children): calm passes skip it, desperate ones offer it after
// the active nodes. A node is parked when nothing in it can go until something else
// changes: it holds loaded child nodes, or only objects that others hold too, or
// others hold the node itself. Waiting and parked nodes become active again when
// they or one of their children are used and left to them (a release that leaves
// one use), when their entry count changes, or when a child of theirs is dropped.
// Roots, unstored nodes and the nodes of class directories, free lists and dirty
// lists are never listed: the walk from the class directory keeps them.
//
// Invariants: a node is in at most one ring, the one its link names; every listed
// node's list outlives the listing (a database clears its list before it goes).
// Not thread-safe: the engine runs on one thread at a time.
#include <cstdint>

class COrbCacheList;
class COrbCollection;

// The part of a node that its list keeps. A copied node is not listed.
struct COrbCacheLink {
  COrbCacheLink() = default;
  COrbCacheLink(const COrbCacheLink&) {}
  COrbCacheLink& operator=(const COrbCacheLink&) { return *this; }

  COrbCacheList* list = nullptr;  // set while listed
  COrbCollection* older = nullptr;
  COrbCollection* newer = nullptr;
  uint8_t ring = 0;  // which ring of the list
  bool used = false;  // used since it last became the newest active node
};

class COrbCacheList {
 public:
  COrbCacheList() = default;
  ~COrbCacheList() { clear(); }
  COrbCacheList(const COrbCacheList&) = delete;
  COrbCacheList& operator=(const COrbCacheList&) = delete;

  // Marks the node used when it is active; makes it the newest active node, listing
  // it when it is not, otherwise.
  void touch(COrbCollection* node);
  // Moves the node to the parked ring.
  void park(COrbCollection* node);
  // Moves the node to the ring of those that wait for more desperation.
  void wait(COrbCollection* node);
  // Unlists the node from whichever list holds it.
  static void Forget(COrbCollection* node);
  // Unlists every node.
  void clear();

  // Offers the active nodes, oldest first, each at most once (a marked one is moved
  // on instead), and then, above calm desperation, the waiting ones, until the amount
  // still to free is 0.
  void recycle(int32_t& amount);

  // Whether nodes of a tree of this index class are listed.
  static bool ListsTreesOf(int32_t indexClassID);
  // Whether the node or a node or object above it is busy: an operation is inside
  // that part of the tree, and the walk from the root would not reach the node now.
  static bool BusyOnTheWayUp(COrbCollection* node);

  int32_t getActiveCount() const { return fActive.count; }
  int32_t getWaitingCount() const { return fWaiting.count; }
  int32_t getParkedCount() const { return fParked.count; }

  // While a scope lives, tree purges leave listed children to their list (the
  // recycler's walk from the class directory then stops at them).
  class LeaveListedScope {
   public:
    LeaveListedScope() : fWas(FLeaveListed) { FLeaveListed = true; }
    ~LeaveListedScope() { FLeaveListed = fWas; }
    LeaveListedScope(const LeaveListedScope&) = delete;
    LeaveListedScope& operator=(const LeaveListedScope&) = delete;

   private:
    bool fWas;
  };
  static bool LeavesListed() { return FLeaveListed; }

 private:
  struct Ring {
    COrbCollection* oldest = nullptr;
    COrbCollection* newest = nullptr;
    int32_t count = 0;
  };
  enum RingKind : uint8_t { kActive = 1, kWaiting = 2, kParked = 3 };

  Ring& ring(uint8_t kind) { return kind == kActive ? fActive : kind == kWaiting ? fWaiting : fParked; }
  void moveTo(uint8_t kind, COrbCollection* node);
  void unlink(COrbCollection* node);
  void offer(COrbCollection* node, int32_t& amount);
  void offerAll(Ring& from, int32_t& amount);

  Ring fActive;
  Ring fWaiting;
  Ring fParked;
  static bool FLeaveListed;
};
