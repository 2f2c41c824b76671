#pragma once
// CcfxClientClassAttributes: for each class a facade's objects belong to, the
// attributes those objects read from their class (the class has them, the object's
// own list has not), found once and shared by every object wrapper of the facade.
//
// A class's attribute lists are its schema's: the storage hands out one class
// object per class and makes new ones when its file's schema may have changed (a
// reopen, a downgrade, a rollback that took the class back), and no write through
// a class changes what it lists. So a set is kept by the identity of the class
// object, with a reference on it so that the address cannot stand for another
// class later, and never goes stale.
//
// Thread-safe: one mutex, never held while a class or object is called. Sets live
// until the cache goes, so a pointer handed out stays good while the facade's
// memory does.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "source/Common/IcfxObject.h"

class CcfxClientClassAttributes {
 public:
  using Set = std::vector<cfxAttributeID>;

  CcfxClientClassAttributes() = default;
  CcfxClientClassAttributes(const CcfxClientClassAttributes&) = delete;
  CcfxClientClassAttributes& operator=(const CcfxClientClassAttributes&) = delete;
  // Gives back every class it holds.
  ~CcfxClientClassAttributes();

  // The set kept for the class, or null when none is yet.
  const Set* Find(IcfxClass* of);
  // Keeps `set` (ascending, unique) for the class, which gains a reference, unless
  // another thread kept one first; either way the kept set. std::bad_alloc leaves
  // the cache as it was.
  const Set* Keep(IcfxClass* of, Set set);

 private:
  std::mutex mutex_;
  std::unordered_map<IcfxClass*, std::unique_ptr<const Set>> sets_;
};
