// Commit and lookup times of the object database, printed only: built on Linux and
// for Windows (run under wine64), so the two builds can be seen side by side. An
// emulator's times decide nothing; nothing here is compared against a goal.
//
// Usage: objectdb_realtime_timing FILE  (FILE is replaced)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "objectdb/database/OrbDatabaseBase.h"
#include "objectdb/index/OrbOrder.h"
#include "objectdb/index/OrbTypeMember.h"
#include "objectdb/schema/OrbClassIDs.h"
#include "objectdb/schema/OrbError.h"
#include "objectdb/schema/OrbMetaClass.h"
#include "objectdb/schema/OrbPersist.h"
#include "objectdb/schema/OrbRecordMember.h"
#include "objectdb/schema/OrbString.h"

namespace {

// Registers one small class with a single number member and an index over it, fills a fresh
// database file in batches, then opens the file again read-only and looks objects up by ID. Static
// initialisers build the member list and the metaclass before main runs; main adds the index and
// sorts the metaclasses before it opens a database. The IDs gathered while adding are what the
// lookup phase draws from.
constexpr int32_t kTimedClass = 0x7D01;
constexpr uint32_t kNumberTag = OrbMakeTag(kOrbLongDataType, 0x6E6D);
constexpr int32_t kObjects = 2000;
constexpr int32_t kPerCommit = 100;

class Timed : public COrbPersist {
 public:
  int32_t getClassID() const override { return kTimedClass; }
  COrbRecordMember* getMembers() const override { return FMembers; }
  static COrbRecordMember* FMembers;
  int32_t number = 0;
};

COrbRecordMember* Timed::FMembers = COrbPersistBase::CreateMetadata(
    COrbRecordMember::JoinMembers(new TOrbTypeMember<POrbLongType>(OrbOffsetOf(Timed, number), kNumberTag, "Number"),
                                  nullptr),
    kTimedClass);

void NewTimed(COrbSwizzler& ref) { ref.assign(new Timed); }

// Defined after FMembers on purpose: statics of one source file initialise in order, so the member
// list exists by the time its address is passed here.
COrbMetaSwizzler gMeta(new COrbMetaClass(kTimedClass, kOrbPersistClassID, "Timed", &Timed::FMembers, &NewTimed,
                                         nullptr, false));

double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  // Starts from nothing, journal included; the results are ignored because neither file need
  // exist.
  std::remove(argv[1]);
  std::remove((std::string(argv[1]) + ".jnl").c_str());
  COrbOrder order;
  order.addTag(kNumberTag);
  COrbMetaClassBase::AddIndex(kTimedClass, new COrbIndex(uint32_t(OrbTypedIndexID(kOrbLongType)), kTimedClass, 1, order),
                              false);
  COrbMetaClassBase::SortMetaClasses();
  using Clock = std::chrono::steady_clock;
  std::vector<int32_t> ids;
  try {
    Clock::duration committing{};
    {
      // The block ends this handle before the file is opened again, so the lookups go through a
      // new database object.
      TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
      if (db->open(COrbString(argv[1]), kOrbPermReadWrite, true) != 0) return 1;
      db->setJournalling(true);
      for (int32_t n = 0; n < kObjects; ++n) {
        TOrbSwizzler<Timed> object(new Timed);
        // 7 and 2000 share no factor, so every value from 0 to 1999 occurs once but not in rising
        // order: n = 285 gives 1995, n = 286 gives 2.
        object->number = n * 7 % kObjects;
        db->addObject(object, true, nullptr);
        ids.push_back(object->getID());
        // First true at n = 99. kObjects has to stay a multiple of kPerCommit, or the last objects
        // would never be committed. Only the commit is timed, not the adding.
        if ((n + 1) % kPerCommit == 0) {
          const auto start = Clock::now();
          if (!db->commit(0, false)) return 1;
          committing += Clock::now() - start;
        }
      }
      db->close();
    }
    TOrbSwizzler<COrbDatabaseBase> db(new COrbDatabaseBase);
    if (db->open(COrbString(argv[1]), kOrbPermRead, false) != 0) return 1;
    // The fixed seed makes every build draw the same positions in ids; a position can come up more
    // than once.
    std::mt19937 random(7);
    const auto start = Clock::now();
    int32_t found = 0;
    for (int32_t i = 0; i < kObjects; ++i) {
      COrbSwizzler object;
      COrbPersistBase::FindByID(object, db, kTimedClass, ids[random() % ids.size()], false, 0);
      if (object.getObject() != nullptr) ++found;
    }
    const auto looking = Clock::now() - start;
    db->close();
    // The commit sum is divided by 2000 / 100 = 20 commits, the lookup time by all 2000 attempts,
    // found or not.
    std::printf("commit of %d new objects (journalled): %.0f us; lookup by ID (cold file, %d found): %.1f us\n",
                kPerCommit, Micros(committing) / (kObjects / kPerCommit), found, Micros(looking) / kObjects);
  } catch (int32_t error) {
    std::fprintf(stderr, "failed with %d\n", int(error));
    return 1;
  }
  return 0;
}
