#pragma once
// COrbLaundry: the leaf node of a transaction's dirty-object list, the objects to
// write at the next commit. The list is a B-tree held in memory only (its nodes
// never get a file mark, so they are neither stored nor journalled); entries keep
// the order in which objects were first changed, new ones always go to the end of
// the last leaf. Each entry carries a sequence number one above the last entry's
// when it went in, so the numbers rise along the list. From the first object taken
// out on, the transaction keeps each listed object's number, and an object is found
// by descending the tree with it (a long list would otherwise be walked for every
// object taken out of it).
//
// Whether a change enters an object, takes it out or only changes its recorded kind
// of change is decided by one fixed table, indexed by the object's dirty code D
// (flag bits 0-1: clean, added, changed, removed) and a second two-bit field S
// (flag bits 2-3), and by the change code (0-7).
//
// Invariants: an object is listed at most once; the database's dirty-object count
// rises by one for every object entered and falls by one for every object taken
// out or written. A node that ends with objects still listed clears their four low
// flag bits, so nothing stays marked dirty without a list that will write it.
#include <cstdint>
#include <functional>

#include "objectdb/index/OrbNode.h"

class COrbDatabaseBase;
class COrbTransaction;
class EOrbHead;

namespace orb {

// Actions of a table entry (its low two bits); bits 2-3 are the new dirty code.
constexpr uint8_t kLaundryEnter = 1;
constexpr uint8_t kLaundryTakeOut = 2;

// The table entry for row D * 4 + S and a change code 0-7.
uint8_t LaundryTransition(uint8_t row, uint8_t code);

}  // namespace orb

// One listed object, held by a counted reference, and its sequence number.
struct EOrbLaundryEntry : EOrbEntry {
  TOrbSwizzler<COrbPersistBase> object;
  uint64_t sequence = 0;
};

class COrbLaundry : public COrbNode {
 public:
  COrbLaundry();
  // Clears the four low flag bits of every object still listed.
  ~COrbLaundry() override;

  int32_t getClassID() const override { return kOrbLaundryClassID; }
  EOrbEntry* getEntry(int32_t index) override { return &fEntries[index]; }
  void getObject(TOrbSwizzler<COrbPersistBase>& result, int32_t index) override;
  // Moves the reference out of the given entry into slot index.
  void updateEntry(int32_t index, EOrbEntry* entry) override;
  bool forgetChildren(int32_t index) override;
  void getAnother(TOrbSwizzler<COrbNode>& result, COrbDatabase* database) override;

  static void New(COrbSwizzler& ref);

  // Applies the table to an object and the list under head, whose tree belongs to
  // transaction. An object without a mark is tracked only for code 1 (or 5): an
  // added object.
  static void AddObject(COrbDatabaseBase* database, EOrbHead* head, COrbTransaction* transaction,
                        COrbPersistBase* object, uint8_t code);
  // Appends an object to the end of the list, making the root when there is none.
  static void Append(EOrbHead* head, COrbTransaction* transaction, COrbPersistBase* object);
  // Removes the object's entry; false when it is not listed.
  static bool Remove(EOrbHead* head, COrbTransaction* transaction, COrbPersistBase* object);
  // Takes every listed object that is not busy out of the list at once, handing
  // each to taken first; busy ones stay listed, in their order. Answers false, and
  // changes nothing, when more stay than one node holds.
  static bool TakeOutIdle(EOrbHead* head, COrbTransaction* transaction,
                          const std::function<void(COrbPersistBase*)>& taken);
  // Visits the listed objects in list order. The visitor must not change the list.
  static void ForEach(const EOrbHead& head, const std::function<void(COrbPersistBase*)>& visit);
  // The number of listed objects.
  static int32_t Count(const EOrbHead& head);

 private:
  // The leaf and index of the entry with the sequence number under root; false
  // when no entry has it.
  static bool Find(COrbCollection* root, uint64_t sequence, TOrbSwizzler<COrbCollection>& leaf, int32_t& index);

  EOrbLaundryEntry fEntries[kOrbNodeCapacity];
};
