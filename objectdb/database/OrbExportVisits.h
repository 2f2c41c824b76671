#pragma once
// COrbExportVisits: the objects a subtree export has met, so that the walk ends.
// Over the whole walk each object is written once; over the path only (the caller
// asked for no visited set) an object reachable along several paths is written once
// per path, and an object met again below itself (a cycle) is not followed.
#include <cstdint>
#include <set>
#include <utility>

class COrbDatabase;
class COrbPersistBase;

class COrbExportVisits {
 public:
  explicit COrbExportVisits(bool wholeWalk) : fWholeWalk(wholeWalk) {}

  // False when the object was met already (and must not be followed); otherwise
  // records it.
  bool enter(const COrbPersistBase* object);
  // The walk below the object is done.
  void leave(const COrbPersistBase* object);

 private:
  // Stored objects are known by database and ID, which stay when the object
  // is recycled and read again; others by address.
  using Key = std::pair<const void*, intptr_t>;
  static Key KeyOf(const COrbPersistBase* object);

  bool fWholeWalk;
  std::set<Key> fMet;
};
