#pragma once
// A real database for the durability tests, and a plain model of what it must hold.
//
// Classes: Rec and its subclass SubRec. Both are indexed by Serial and Rank (B-trees
// owned by Rec, shared with SubRec) and by Hash (a hashed index). Each object holds
// a blob-held text and a blob. One stored set (the group) holds some of them. The
// record of serial 0 counts the committed transactions in its Rank and holds the
// group's ID in its Hash.
//
// A writer runs numbered transactions that a seed fully decides: adds, changes of
// indexed numbers, texts and blob bytes, removals, group changes, compacting
// commits and bulk loads under a small object cache (recycling commits). The model
// replays the same transactions, so the state after any number of them is known.
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbSet.h"
#include "objectdb/schema/OrbPersist.h"

namespace orbtest {

constexpr int32_t kRecClass = 0x7B01;
constexpr int32_t kSubRecClass = 0x7B02;
constexpr uint32_t kSerialTag = OrbMakeTag(kOrbLongDataType, 0x7372);
constexpr uint32_t kRankTag = OrbMakeTag(kOrbLongDataType, 0x726B);
constexpr uint32_t kHashTag = OrbMakeTag(kOrbLongDataType, 0x6873);

class Rec : public COrbPersist {
 public:
  explicit Rec(int32_t classID = kRecClass) : text(this), data(this), fClassID(classID) {}
  int32_t getClassID() const override { return fClassID; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;

  int32_t serial = 0;
  int32_t rank = 0;
  int32_t hash = 0;
  EOrbString text;
  EOrbBlob data;

 private:
  int32_t fClassID;
};

// What one object must hold.
struct RecState {
  int32_t classID = kRecClass;
  int32_t rank = 0;
  int32_t hash = 0;
  std::string text;
  std::vector<unsigned char> data;
  bool grouped = false;
  bool operator==(const RecState&) const = default;
};
// Objects by serial.
using StoreState = std::map<int32_t, RecState>;

// The committed base the crash tests start from: the first kStoreBase transactions
// of kStoreSeed, two bulk loads and two compacting commits among them.
inline constexpr uint32_t kStoreSeed = 17;
inline constexpr int32_t kStoreBase = 14;

// Registers the classes and indices (once) and sorts the metaclass table.
void RegisterStoreClasses();
// Opens (or makes) a journalling database of the classes; null when it fails, with
// the code in *code.
TOrbSwizzler<COrbDatabaseBase> OpenStore(const std::string& path, bool allowNew, int32_t* code = nullptr);
// The record of a serial, loaded when needed; null when none.
TOrbSwizzler<Rec> FindSerial(COrbDatabaseBase* db, int32_t serial);
// Everything the file holds, read through the database; the group's members too.
StoreState ReadStore(COrbDatabaseBase* db);
// The classes the consistency walk covers.
std::vector<int32_t> StoreClasses();
// Whether the two states are equal; otherwise the first serials that differ.
testing::AssertionResult SameStore(const StoreState& got, const StoreState& want);

// The transactions of one seed, against a database or the model.
class StoreWriter {
 public:
  explicit StoreWriter(uint32_t seed) : fSeed(seed) {}
  // The model after n transactions (n = 0: the empty database after its creation).
  StoreState modelAfter(int32_t n) const;
  // Creates the counter record and the group: transaction 0.
  static void Create(COrbDatabaseBase* db);
  // The number of committed transactions the file holds.
  static int32_t Committed(COrbDatabaseBase* db);
  // Runs transaction n (n >= 1) against the database, ending with its commit. A
  // bulk transaction runs in bulk mode with a recycling commit after every tenth
  // change.
  void run(COrbDatabaseBase* db, int32_t n) const;
  // Offers the database to the recycler as a desperate one: in bulk mode, a
  // recycling commit.
  static void Recycle(COrbDatabaseBase* db);
  // Whether transaction n is a bulk one.
  static bool IsBulk(int32_t n) { return n % 9 == 4; }

  // Called right before the commit of each transaction, when set.
  std::function<void()> beforeCommit;

 private:
  struct Op {
    enum Kind { kAdd, kRank, kText, kData, kRemove, kGroup, kHash } kind;
    int32_t serial;
    int32_t value;
    int32_t classID;
  };
  struct Plan {
    std::vector<Op> ops;
    bool compact = false;
    bool bulk = false;
  };
  // The plan of transaction n against the model state before it; applies it to
  // the model.
  Plan plan(int32_t n, StoreState& model, int32_t& nextSerial) const;
  // The model after n transactions, and the next serial to hand out.
  void replay(int32_t n, StoreState& model, int32_t& nextSerial) const;
  static void Apply(const Op& op, StoreState& model);
  uint32_t fSeed;
};

// The bytes and texts the writer stores, from a value.
std::vector<unsigned char> StoreBytes(int32_t value);
std::string StoreText(int32_t value);

// Small enough that objects are dropped and read again within one transaction.
void SmallObjectCache();

}  // namespace orbtest
