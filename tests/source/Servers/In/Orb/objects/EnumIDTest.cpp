// The ID enumerator over a real database iterator: which records it yields for
// objects and for classes, how it steps, and a randomized comparison with a model.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "source/Servers/In/Orb/objects/CcfxOrbEnumID.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "source/Servers/In/Orb/storage/CcfxOrbStorage.h"
#include "tests/source/Servers/In/Orb/objects/RecordDatabase.h"

namespace orbrecord {
namespace {

// What the enumerator should make of one iterator entry.
struct Entry {
  GUID identifier;
  // Compared for equality only: Keeps never treats a subclass as a match for onlyClass.
  int32_t classID;
  uint16_t flags;  // the flags the test gave it: class record, temporary, not taken in
};

// The fixture keeps a handle on each record it makes and works out the expected answers from those
// records, so a test never takes the enumerator's own word for what it should yield.
class EnumIDTest : public RecordDatabaseTest {
 protected:
  void SetUp() override {
    RecordDatabaseTest::SetUp();
    HRESULT hr = E_FAIL;
    // The constructor reports through hr, which starts as E_FAIL so that a constructor that left
    // it alone would be caught by the assertion.
    storage = new CcfxOrbStorage(hr);
    ASSERT_EQ(hr, S_OK);
  }
  void TearDown() override {
    // The record handles and the storage are given up before the base fixture tears itself down,
    // the reverse of the order in SetUp.
    records.clear();
    storage->Release();
    RecordDatabaseTest::TearDown();
  }

  // A record of the class with those flags set; entered in the model.
  void Make(int32_t classID, uint16_t flags) {
    TOrbSwizzler<Record> record = add(classID);
    if ((flags & kOrbTemporaryFlag) != 0) record->setTemporary(true);
    // The flags are read again after setTemporary and only ORed, so bits the record already
    // carries survive. The temporary flag is masked out here because it goes through setTemporary
    // alone.
    record->setFlags(uint16_t(record->getFlags() | (flags & (kClassRecordFlag | kNotTakenInFlag))));
    records.push_back(record);
  }

  // The enumerator over class 20 and below (or a query's selection), in kind.
  CcfxOrbEnumID* Enumerate(int32_t kind, CcfxOrbQuery* query = nullptr) {
    // With no query the selection is the configured class with its subclasses and no key. The
    // caller owns the returned enumerator and must Release it.
    const COrbSelect select(query != nullptr ? query->classID : kConfigured,
                            query != nullptr ? query->subclasses != 0 : true, query != nullptr ? query->key() : nullptr,
                            static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, select, true, -1, false);
    return new CcfxOrbEnumID(storage, query, it, kind);
  }

  // The iterator's entries in order, as the model sees them.
  std::vector<Entry> Entries() {
    std::vector<Entry> out;
    // The outer loop sets the order, that of allIDs; records itself is in the order of creation.
    // An ID that Make did not add contributes no entry.
    for (int32_t id : allIDs()) {
      for (const auto& record : records)
        if (record->getID() == id) out.push_back({IdentifierOf(record), record->getClassID(), record->getFlags()});
    }
    return out;
  }

  // Temporary records drop out for either kind. Kind 0 also drops class records and those not
  // taken in, while the other kind needs the class flag and ignores the not-taken-in one: a record
  // with both flags is kept for kind 1 and dropped for kind 0.
  static bool Keeps(const Entry& entry, int32_t kind, int32_t onlyClass) {
    if ((entry.flags & kOrbTemporaryFlag) != 0) return false;
    if (kind != 0 ? (entry.flags & kClassRecordFlag) == 0 : (entry.flags & (kClassRecordFlag | kNotTakenInFlag)) != 0)
      return false;
    // A negative onlyClass lets every class through.
    return onlyClass < 0 || entry.classID == onlyClass;
  }

  // Reads from the current position and leaves the enumerator at its end, so a second pass needs
  // Reset. A failure ends the loop just like S_FALSE and shows up only as a list that is too
  // short.
  static std::vector<GUID> All(IcfxEnumID* ids) {
    std::vector<GUID> out;
    GUID id;
    uint32_t fetched = 0;
    while (ids->Next(1, &id, &fetched) == S_OK) out.push_back(id);
    return out;
  }

  // Order counts, not just content. The empty case is settled before memcmp because data() of an
  // empty vector may be null.
  static bool Same(const std::vector<GUID>& a, const std::vector<GUID>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(GUID)) == 0);
  }

  std::vector<GUID> Expected(int32_t kind, int32_t onlyClass = -1) {
    std::vector<GUID> out;
    for (const Entry& entry : Entries())
      if (Keeps(entry, kind, onlyClass)) out.push_back(entry.identifier);
    return out;
  }

  CcfxOrbStorage* storage = nullptr;
  // Grows with each Make and is cleared only in TearDown, so a test that adds records in rounds
  // walks all the earlier ones too.
  std::vector<TOrbSwizzler<Record>> records;
};

// Of the seven records, the first and third are plain objects and the second and sixth are plain
// class records, hence two of each. The temporary and not-taken-in ones drop out. Without
// subclasses one of each pair is left.
TEST_F(EnumIDTest, YieldsObjectsOrClassesByTheirFlags) {
  Make(kConfigured, 0);
  Make(kDerived, kClassRecordFlag);
  Make(kDerived, 0);
  Make(kConfigured, kOrbTemporaryFlag);
  Make(kConfigured, kNotTakenInFlag);
  Make(kConfigured, kClassRecordFlag);
  Make(kDerived, kClassRecordFlag | kOrbTemporaryFlag);

  const struct {
    const char* name;
    int32_t kind;
    BOOL subclasses;
    // A fixed number beside the model's list: if the model and the enumerator both lost the same
    // record, only this would show it.
    size_t count;
    int32_t onlyClass;
  } cases[] = {
      {"objects", 0, 1, 2, -1},
      {"classes", 1, 1, 2, -1},
      {"objects of class 20 only", 0, 0, 1, kConfigured},
      {"classes of class 20 only", 1, 0, 1, kConfigured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* query = new CcfxOrbQuery(kConfigured, c.subclasses, 0);
    CcfxOrbEnumID* ids = Enumerate(c.kind, query);
    // The test gives up its reference before the first step, so the enumerator has to work without
    // the caller keeping the query alive.
    query->Release();
    const std::vector<GUID> got = All(ids);
    EXPECT_EQ(got.size(), c.count);
    EXPECT_TRUE(Same(got, Expected(c.kind, c.onlyClass)));
    ids->Release();
  }
  // Without a query every class counts.
  CcfxOrbEnumID* ids = Enumerate(0);
  EXPECT_TRUE(Same(All(ids), Expected(0)));
  ids->Release();
}

TEST_F(EnumIDTest, StepsAsTheCallerAsks) {
  // No flags are set, so all five records are kept and positions in the list match raw entries.
  for (int i = 0; i < 5; ++i) Make(i % 2 == 0 ? kConfigured : kDerived, 0);
  const std::vector<GUID> all = Expected(0);
  CcfxOrbEnumID* ids = Enumerate(0);

  // If Next(0) wrote nothing, count would be 99 while the later Next(0) would leave the 2 of the
  // step before it, and the comparison would fail.
  uint32_t fetched = 99;
  EXPECT_EQ(ids->Next(0, nullptr, &fetched), S_OK);
  const uint32_t count = fetched;
  GUID out[8];
  EXPECT_EQ(ids->Next(2, out, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_TRUE(Same({out[0], out[1]}, {all[0], all[1]}));
  EXPECT_EQ(ids->Next(0, nullptr, &fetched), S_OK);
  EXPECT_EQ(fetched, count) << "the count does not depend on the position";

  IcfxEnumID* clone = nullptr;
  // Two entries are consumed here, so the clone and the original must each yield all[2] next,
  // whichever moves first.
  ASSERT_EQ(ids->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, out, &fetched), S_OK);
  EXPECT_TRUE(Same({out[0]}, {all[2]}));
  EXPECT_EQ(ids->Next(1, out, &fetched), S_OK);
  EXPECT_TRUE(Same({out[0]}, {all[2]})) << "the clone moved its original";

  // Three entries are consumed by now. Skip(1) passes all[3], so a request for eight gets only
  // all[4]: S_FALSE with a count of 1.
  EXPECT_EQ(ids->Skip(1), S_OK);
  EXPECT_EQ(ids->Next(8, out, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_TRUE(Same({out[0]}, {all[4]}));
  EXPECT_EQ(ids->Reset(), S_OK);
  EXPECT_TRUE(Same(All(ids), all));
  EXPECT_EQ(ids->Reset(), S_OK);
  EXPECT_EQ(ids->Skip(6), S_FALSE) << "five entries";
  EXPECT_EQ(ids->Next(1, out, &fetched), S_FALSE);

  // The walk is already at its end, so E_POINTER here also shows that the arguments are checked
  // before the end is reported.
  EXPECT_EQ(ids->Next(1, out, nullptr), E_POINTER);
  EXPECT_EQ(ids->Next(1, nullptr, &fetched), E_POINTER);
  EXPECT_EQ(ids->Clone(nullptr), E_POINTER);
  // Starts non-null to show that a refused interface clears the pointer.
  void* unknown = reinterpret_cast<void*>(1);
  EXPECT_EQ(ids->QueryInterface(IID_IcfxEnumObject, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  // All three interfaces must give the same pointer. Each successful query adds a reference, which
  // the Release in the loop pays back.
  for (const IID* iid : {&IID_IUnknown, &IID_IcfxEnumID, &IID_CcfxOrbEnumID}) {
    ASSERT_EQ(ids->QueryInterface(*iid, &unknown), S_OK);
    EXPECT_EQ(unknown, static_cast<IcfxEnumID*>(ids));
    ids->Release();
  }
  clone->Release();
  ids->Release();
}

// Random records, random steps: Next, Skip within the entries, Reset and Clone, each
// checked against a model of the iterator's entries. CFX_LONG_TESTS=1 runs longer.
TEST_F(EnumIDTest, AgreesWithAModelOverRandomSteps) {
  // Only the presence of the variable counts; its value is not read.
  const bool longRun = std::getenv("CFX_LONG_TESTS") != nullptr;
  const char* fixed = std::getenv("CFX_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("EnumIDTest seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Three of the six choices are plain, so about half the records are objects that kind 0 keeps.
  const uint16_t flagChoices[] = {0, 0, 0, kClassRecordFlag, kOrbTemporaryFlag, kNotTakenInFlag};
  const int rounds = longRun ? 200 : 12;
  for (int round = 0; round < rounds; ++round) {
    const int n = static_cast<int>(random() % 30);
    // n may be 0, so the first round can run over no records at all. Later rounds add to what is
    // there.
    for (int i = 0; i < n; ++i) Make(random() % 3 == 0 ? kDerived : kConfigured, flagChoices[random() % 6]);
    const std::vector<Entry> entries = Entries();
    for (int32_t kind : {0, 1}) {
      struct Walker {
        IcfxEnumID* ids;
        // Counts raw entries, the filtered ones too, because that is what Skip counts.
        size_t position;  // entries consumed
      };
      std::vector<Walker> walkers{{Enumerate(kind), 0}};
      std::string log;
      for (int step = 0; step < 40; ++step) {
        const size_t which = random() % walkers.size();
        Walker& w = walkers[which];
        const unsigned op = random() % 4;
        // Logs walker, operation letter and position: " 0:N@5" is a Next on walker 0 at entry 5.
        log += " " + std::to_string(which) + ":" + "NSRC"[op] + "@" + std::to_string(w.position);
        switch (op) {
          case 0: {
            const uint32_t want = 1 + random() % 5;
            std::vector<GUID> expected;
            size_t at = w.position;
            // The model stops right behind the last entry it kept. With kept, dropped, kept and
            // want 1, it ends at 1 and the dropped entry is still ahead.
            while (expected.size() < want && at < entries.size()) {
              if (Keeps(entries[at], kind, -1)) expected.push_back(entries[at].identifier);
              ++at;
            }
            // The walk stands on the next kept entry, or at the end, after its last step.
            std::vector<GUID> got(want);
            uint32_t fetched = 0;
            const HRESULT hr = w.ids->Next(want, got.data(), &fetched);
            // Cut to what was fetched, so that unused slots do not count as a difference.
            got.resize(fetched);
            ASSERT_TRUE(Same(got, expected)) << "round " << round << " step " << step << " walker at " << w.position
                                              << " of " << entries.size() << " want " << want << " got " << got.size()
                                              << " expected " << expected.size() << log;
            ASSERT_EQ(hr, fetched == want ? S_OK : S_FALSE);
            w.position = at;
            if (fetched < want) w.position = entries.size();
            break;
          }
          case 1: {
            // At the end there is nothing to skip, and the modulo below would divide by zero.
            // Elsewhere the step stays short of the end, so S_OK is the only right answer: with 10
            // entries and position 7, by is 0 to 2.
            if (w.position >= entries.size()) break;
            const uint32_t by = static_cast<uint32_t>(random() % (entries.size() - w.position));
            ASSERT_EQ(w.ids->Skip(by), S_OK);
            w.position += by;
            break;
          }
          case 2:
            ASSERT_EQ(w.ids->Reset(), S_OK);
            w.position = 0;
            break;
          default: {
            IcfxEnumID* clone = nullptr;
            ASSERT_EQ(w.ids->Clone(&clone), S_OK);
            // The new walker is built from w.position before the vector grows. Growth may move the
            // elements, so w must not be used after this.
            walkers.push_back({clone, w.position});
            break;
          }
        }
      }
      for (Walker& w : walkers) w.ids->Release();
    }
  }
}

}  // namespace
}  // namespace orbrecord
