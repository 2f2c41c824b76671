#pragma once
// The dirty-object list of a transaction: the objects to write at the next commit.
// Whether a change enters an object, takes it out or only changes its recorded kind
// of change is decided by one fixed table, indexed by the object's dirty code D
// (flag bits 0-1: clean, added, changed, removed) and a second two-bit field S
// (flag bits 2-3), and by the change code (0-7).
//
// Invariant: an object is listed at most once, and the database's dirty-object
// count rises by one for every object entered and falls by one for every object
// taken out or written.
#include <cstdint>

class COrbDatabaseBase;
class COrbPersistBase;
class COrbTransaction;

namespace orb {

// Actions of a table entry (its low two bits); bits 2-3 are the new dirty code.
constexpr uint8_t kLaundryEnter = 1;
constexpr uint8_t kLaundryTakeOut = 2;

// The table entry for row D * 4 + S and a change code 0-7.
uint8_t LaundryTransition(uint8_t row, uint8_t code);

}  // namespace orb

class COrbLaundry {
 public:
  // Applies the table to an object and the transaction's list. An object without a
  // mark is tracked only for code 1 (or 5): an added object.
  static void AddObject(COrbDatabaseBase* database, COrbTransaction* transaction,
                        COrbPersistBase* object, uint8_t code);
};
