#pragma once
// Key-only copies of index entries, which inner nodes keep in memory as the first
// and last key of each child's subtree so that a search can place a key beside a
// child without reading it.
//
// A copy holds the entry's ID and its typed value and answers what the entry itself
// answers without its object; anything it cannot answer marks the comparison as
// missed and the search asks the real child instead.
//
// A copy is dropped when the entries of any node between it and its inner node
// change (an entry put between a leaf's first and last moves neither copy and drops
// none), and is never used once the change count (OrbChangeCount.h) has moved.
#include <cstdint>

#include "objectdb/index/OrbCollection.h"
#include "objectdb/schema/OrbChangeCount.h"

struct COrbEntryKey;

struct COrbKeyCopy {
  // The entry's answer for a tag in a data type; false when only its object knows.
  using Answer = bool (*)(const COrbKeyCopy& copy, uint32_t tag, uint16_t dataType, void* out);
  Answer answer = nullptr;
  int32_t ID = 0;
  alignas(8) unsigned char value[16] = {};
};

// Two copies as the target of a key's comparison: entry 0 is the first, entry 1 the
// last. A request the copies cannot answer sets missed. One target serves a whole
// search of a node, aimed at each child's copies in turn.
class COrbKeyCopyTarget : public COrbCollectionBase {
 public:
  // The target keeps a use of its own: a key that holds and releases it never
  // destroys an object that lives on the stack.
  COrbKeyCopyTarget() { hold(); }
  void aim(const COrbKeyCopy& first, const COrbKeyCopy& last) {
    fCopies[0] = &first;
    fCopies[1] = &last;
    fMissed = false;
  }
  // The search's key read into the typed leaves' form (OrbEntryKey.h), which every
  // later compare uses instead of the key itself; it must outlive the search.
  void aimKey(const COrbEntryKey& aimed) { fAimed = &aimed; }
  // The key's position code against copy index (0 first, 1 last); false when the
  // copy could not answer what the comparison asked.
  bool compare(COrbKey* key, int32_t index, int32_t& position);
  bool getEntryValue(int32_t index, uint32_t tag, uint16_t dataType, void* buffer) override;
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  bool missed() const { return fMissed; }

 private:
  const COrbKeyCopy* fCopies[2] = {nullptr, nullptr};
  const COrbEntryKey* fAimed = nullptr;
  bool fMissed = false;
};
