// Writes through stored objects and their blobs: every writer refused at every
// point it reaches changes neither the record nor the pending list, and writes
// through live, pending-removal and purged objects (and to them as targets) are
// answered as a user would expect.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbIDSwizzler.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using orbtestpoints::ArmPoint;
using orbtestpoints::PointsReached;
using orbtestpoints::TakeLockdown;


// What the record holds for tag, byte for byte, in the member's own type.
std::vector<unsigned char> Held(COrbPersistBase* record, uint32_t tag) {
  // Dispatches on the type the record itself reports, so one helper serves all the writers. Blobs,
  // strings and references each need their own way of reading; whatever is left falls through to
  // the fixed buffer at the end.
  const uint8_t type = record->getTagType(tag);
  if (type == kOrbBlobType) {
    EOrbBlob* blob = nullptr;
    // A value that cannot be read, a null blob and a blob without bytes all come back as an empty
    // vector, so callers cannot tell "never set" from "set to nothing".
    if (!record->getValue(tag, type, &blob) || blob == nullptr || blob->getLength() <= 0) return {};
    const auto* bytes = static_cast<const unsigned char*>(blob->getBlob());
    return std::vector<unsigned char>(bytes, bytes + blob->getLength());
  }
  if (type == kOrbBlobUnicodeType) {
    EOrbUnicode text;
    EXPECT_TRUE(record->getValue(tag, type, &text));
    // The characters are copied out before the local text goes out of scope. The result counts
    // whole wchar_t units and leaves out the terminator, so L"bc" gives two units.
    const std::wstring copy(text.text());
    const auto* bytes = reinterpret_cast<const unsigned char*>(copy.c_str());
    return std::vector<unsigned char>(bytes, bytes + copy.size() * sizeof(wchar_t));
  }
  if (type == kOrbIDSwizzlerType) {
    // Only the target's ID is compared, since that is what the reference names. The pointer is
    // used unchecked, so the tag must be a reference member that the record really has.
    auto* reference = static_cast<COrbIDSwizzler*>(record->getValuePtr(tag, type));
    const int32_t id = reference->getTargetID();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&id);
    return std::vector<unsigned char>(bytes, bytes + sizeof id);
  }
  // Sixteen bytes are enough for a GUID, the widest member read this way. The buffer starts as
  // zeros, so a narrower value compares reliably: a four-byte number fills the first four bytes
  // and leaves twelve zeros.
  alignas(16) unsigned char number[16] = {};
  EXPECT_TRUE(record->getValue(tag, type, number));
  return std::vector<unsigned char>(number, number + sizeof number);
}

// Turns the list into text that can be compared before and after a write. A record of ID 12 whose
// old and new values both have type 3 becomes "12:3>3;". Number, order, IDs and types of the
// records are covered, but not the values themselves.
std::string Listed(const std::vector<ModifyRecord>& records) {
  std::string out;
  for (const ModifyRecord& record : records) {
    out += std::to_string(record.id) + ":" + std::to_string(record.oldValue.type) + ">" +
           std::to_string(record.newValue.type) + ";";
  }
  return out;
}

// Adds ownership to the fixture: whatever a test or a writer's preparation makes goes into kept
// and is released in TearDown, so the other members and the lambdas can hold plain borrowed
// pointers.
class WriteTest : public ObjectModelTest {
 public:
  void TearDown() override {
    DropPending();
    // Blobs first: each holds its owner.
    for (auto held = kept.rbegin(); held != kept.rend(); ++held) (*held)->Release();
    kept.clear();
    ObjectModelTest::TearDown();
  }
  // An object of the class kept until the test ends.
  CcfxOrbObject* Keep(int32_t classID) {
    // The reference that NewObject hands out passes to kept, so callers must not release the
    // result. Going through one named interface gives the conversion to IUnknown a single path.
    CcfxOrbObject* object = NewObject(classID);
    kept.push_back(static_cast<IcfxObjectWithOrbID*>(object));
    return object;
  }
  // Only a cast: no reference is added, so the result is valid just as long as the object is held
  // elsewhere, usually by kept.
  static IcfxObject* Itf(CcfxOrbObject* object) { return static_cast<IcfxObjectWithOrbID*>(object); }

  // Owns one reference for each entry. Order matters, because TearDown releases from the back: a
  // blob must be pushed after the object it came from.
  std::vector<IUnknown*> kept;
  // Targets and the blob a writer's preparation made for its write.
  std::vector<IcfxObject*> spare;
  // Borrowed from kept and replaced by each preparation that gets a blob, so a write must follow
  // its own preparation directly.
  IcfxBlob* blob = nullptr;
};

// One writer: the class of its object, the member it changes, how to give the
// member a first value, and the write itself (which must change that value).
struct Writer {
  const char* name;
  int32_t classID;
  uint32_t tag;
  // Runs while the object is live and may make further objects through Keep. The tests drop the
  // pending changes it causes before they look at the list.
  std::function<void(WriteTest&, CcfxOrbObject*)> prepare;
  // Call it only after prepare has run for the same object: several writes take their arguments
  // from spare or blob, which prepare fills.
  std::function<HRESULT(WriteTest&, CcfxOrbObject*)> write;
};

// The sample values are static because the lambdas use them without capturing them and are called
// long after this function has returned.
std::vector<Writer> Writers() {
  static int32_t i32s[] = {7, 8, 9};
  static uint32_t u32s[] = {1, 2};
  static double f64s[] = {0.5, 1.5};
  static GUID guids[] = {{1, 2, 3, {4}}, {5, 6, 7, {8}}};
  static wchar_t a[] = L"a";
  static wchar_t bc[] = L"bc";
  static wchar_t* strings[] = {a, bc};
  static unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // Targets are made while preparing, so that a write makes no object itself.
  const auto dependOn = [](WriteTest& t, CcfxOrbObject* o, int n) {
    // The vector may go at the end of the call, since kept holds the targets. The array is written
    // under kDependencies, while the table gives kDependenciesTag as the place where Held looks
    // for the outcome.
    std::vector<IcfxObject*> targets;
    for (int i = 0; i < n; ++i) targets.push_back(WriteTest::Itf(t.Keep(kPCIBusID)));
    return o->SetReferenceArray(kDependencies, uint32_t(targets.size()), targets.data());
  };
  const auto spares = [](WriteTest& t, int n) {
    // The list is shared by all writers, so it is emptied first; otherwise spare[0] would still be
    // a target of an earlier preparation.
    t.spare.clear();
    for (int i = 0; i < n; ++i) t.spare.push_back(WriteTest::Itf(t.Keep(kPCIBusID)));
  };
  // In each entry the write must leave bytes other than those prepared, or the refusal test could
  // not tell a refused write from one that went through. SetI32 goes from 3 to -4, for example,
  // and SetI32Array grows from {7, 8} to {7, 8, 9}.
  return {
      {"SetI32", kDisplayedID, kIsVisibleTag, [](WriteTest&, CcfxOrbObject* o) { o->SetI32(kIsVisibleTag, 3); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetI32(kIsVisibleTag, -4); }},
      {"SetU32", kDisplayedID, kGroupTag, [](WriteTest&, CcfxOrbObject* o) { o->SetU32(kGroupTag, 3); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetU32(kGroupTag, 4); }},
      {"SetF64 into an integer", kDisplayedID, kIsVisibleTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetI32(kIsVisibleTag, 3); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetF64(kIsVisibleTag, 9.75); }},
      {"SetGuid", kMeasurementID, kStyleTag, [](WriteTest&, CcfxOrbObject* o) { o->SetGuid(kStyleTag, guids[0]); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetGuid(kStyleTag, guids[1]); }},
      {"SetString", kDisplayedID, kDisplayNameTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetString(kDisplayNameTag, L"before"); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetString(kDisplayNameTag, L"after, longer"); }},
      {"SetReference", kDeviceID, kBusTag,
       [spares](WriteTest& t, CcfxOrbObject* o) {
         // Two targets are needed: the first is the value before, the second the value written, so
         // the stored ID has to change.
         spares(t, 2);
         o->SetReference(kBusTag, t.spare[0]);
       },
       [](WriteTest& t, CcfxOrbObject* o) { return o->SetReference(kBusTag, t.spare[1]); }},
      {"SetReference to none", kDeviceID, kBusTag,
       [](WriteTest& t, CcfxOrbObject* o) { o->SetReference(kBusTag, WriteTest::Itf(t.Keep(kPCIBusID))); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetReference(kBusTag, nullptr); }},
      {"SetI32Array", kDataID, kCurrentValueTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetI32Array(kCurrentValueTag, 2, i32s); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetI32Array(kCurrentValueTag, 3, i32s); }},
      {"SetU32Array", kDisplayedID, kCascadeListTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetU32Array(kCascadeListTag, 1, u32s); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetU32Array(kCascadeListTag, 2, u32s); }},
      {"SetF64Array emptied", kDataID, kCurrentValueTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetF64Array(kCurrentValueTag, 2, f64s); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetF64Array(kCurrentValueTag, 0, nullptr); }},
      {"SetGuidArray", kResourceExpertID, kPnPGuidsTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetGuidArray(kPnPGuidsTag, 1, guids); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetGuidArray(kPnPGuidsTag, 2, guids); }},
      {"SetStringArray", kResourceExpertID, kPnPNamesTag,
       [](WriteTest&, CcfxOrbObject* o) { o->SetStringArray(kPnPNamesTag, 1, strings); },
       [](WriteTest&, CcfxOrbObject* o) { return o->SetStringArray(kPnPNamesTag, 2, strings); }},
      {"SetReferenceArray", kDeviceID, kDependenciesTag,
       [dependOn, spares](WriteTest& t, CcfxOrbObject* o) {
         // The two targets already in the array are different objects from the three spares, so
         // the write replaces every entry as well as the length.
         dependOn(t, o, 2);
         spares(t, 3);
       },
       [](WriteTest& t, CcfxOrbObject* o) { return o->SetReferenceArray(kDependencies, 3, t.spare.data()); }},
      {"AddToReferenceArray", kDeviceID, kDependenciesTag,
       [dependOn, spares](WriteTest& t, CcfxOrbObject* o) {
         // The spare is not among the two existing dependencies, so adding it makes a third entry
         // and not a duplicate.
         dependOn(t, o, 2);
         spares(t, 1);
       },
       [](WriteTest& t, CcfxOrbObject* o) { return o->AddToReferenceArray(kDependencies, t.spare[0]); }},
      {"RemoveFromReferenceArray", kDeviceID, kDependenciesTag,
       [spares](WriteTest& t, CcfxOrbObject* o) {
         // Here the array holds the spares themselves, so removing spare[0] finds an entry and
         // leaves one behind.
         spares(t, 2);
         o->SetReferenceArray(kDependencies, 2, t.spare.data());
       },
       [](WriteTest& t, CcfxOrbObject* o) { return o->RemoveFromReferenceArray(kDependencies, t.spare[0]); }},
      {"blob SetBytes", kDataID, kCurrentValueTag,
       [](WriteTest& t, CcfxOrbObject* o) {
         // The blob is fetched once the member has a value. Its reference goes to kept, after the
         // owner, and t.blob only borrows it. The write then puts five bytes in place of the one
         // integer.
         o->SetI32Array(kCurrentValueTag, 1, i32s);
         IcfxBlob* blob = nullptr;
         ASSERT_EQ(o->GetBlob(kCurrentValueTag, &blob), S_OK);
         t.kept.push_back(blob);
         t.blob = blob;
       },
       [](WriteTest& t, CcfxOrbObject*) { return t.blob->SetBytes(sizeof bytes, bytes); }},
  };
}

// Each writer, refused at each test point it reaches, with the pending list empty
// and with the list already holding a change of the same object: the answer is
// E_OUTOFMEMORY and the record and the list are exactly as before.
TEST_F(WriteTest, ARefusedWriteLeavesRecordAndListAsTheyWere) {
  const struct {
    const char* name;
    bool listHoldsTheObject;
  } lists[] = {{"empty list", false}, {"list holding the object", true}};
  TakeLockdown();
  for (const Writer& writer : Writers()) {
    for (const auto& list : lists) {
      SCOPED_TRACE(std::string(writer.name) + ", " + list.name);
      // A fresh object for every point, prepared the same way.
      const auto fresh = [&](TOrbSwizzler<COrbPersistBase>& record) {
        CcfxOrbObject* object = Keep(writer.classID);
        // The caller's swizzler takes the record before anything is written, and Held later reads
        // through it to compare before and after.
        record.assign(object->GetRecord());
        writer.prepare(*this, object);
        DropPending();
        // A change of another attribute of the object.
        if (list.listHoldsTheObject && writer.tag != kGroupTag) {
          EXPECT_EQ(object->SetU32(kGroupTag, 77), S_OK);
        } else if (list.listHoldsTheObject) {
          // SetU32 itself writes kGroupTag, so for that writer the extra change goes to another
          // member. With the same member, the list would already hold the change under test.
          EXPECT_EQ(object->SetI32(kIsVisibleTag, 77), S_OK);
        }
        return object;
      };
      // Two passes: the first lets the write succeed and collects the names of the points it
      // passes, the second arms those points one at a time. Each run gets an object of its own,
      // because a repeated write would find its value already there.
      std::vector<std::string> points;
      for (const char* kind : {"TestHookNT", "TestHook"}) {
        TOrbSwizzler<COrbPersistBase> record;
        CcfxOrbObject* object = fresh(record);
        const std::vector<unsigned char> before = Held(record, writer.tag);
        const std::vector<std::string> reached =
            PointsReached(kind, [&] { EXPECT_EQ(writer.write(*this, object), S_OK); });
        // A write that changed nothing would also pass the "exactly as before" check below, and
        // prove nothing by it.
        EXPECT_NE(Held(record, writer.tag), before) << "the write changes nothing";
        points.insert(points.end(), reached.begin(), reached.end());
      }
      // Without any point the loop below would not run and the writer would seem to pass.
      ASSERT_FALSE(points.empty());
      for (const std::string& point : points) {
        SCOPED_TRACE(point);
        TOrbSwizzler<COrbPersistBase> record;
        CcfxOrbObject* object = fresh(record);
        const std::vector<unsigned char> before = Held(record, writer.tag);
        const std::string listed = Listed(Modifies());
        ArmPoint(point);
        // Starts as success, so that a write which throws also fails the check for E_OUTOFMEMORY.
        HRESULT hr = S_OK;
        EXPECT_NO_THROW(hr = writer.write(*this, object));
        // Disarmed before the checks and before the next object is prepared, so that only the
        // write under test can be refused.
        ArmPoint("none");
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        EXPECT_EQ(Held(record, writer.tag), before);
        EXPECT_EQ(Listed(Modifies()), listed);
        EXPECT_TRUE(TakeLockdown());
      }
    }
  }
}

// The object written through, the target written into a reference, or both, live,
// pending removal, purged, removed by a commit of the storage, or rolled back since
// they were made.
enum class State { kLive, kPending, kPurged, kCommitted, kRolledBack };

// Used for trace messages only. The last return is reached just for a value that is not one of the
// enumerators.
const char* Name(State state) {
  switch (state) {
    case State::kLive: return "live";
    case State::kPending: return "pending removal";
    case State::kPurged: return "purged";
    case State::kCommitted: return "removal committed";
    case State::kRolledBack: return "rolled back";
  }
  return "";
}

TEST_F(WriteTest, WritesThroughAnObjectAnswerForWhatItIsNow) {
  // A pending removal can still be undone, so writes through it are taken and
  // recorded (applying them is optional once the removal is); an object that has
  // left the database, or whose removal a commit made durable, takes none.
  const struct {
    State state;
    HRESULT expected;
  } states[] = {{State::kLive, S_OK},
                {State::kPending, S_OK},
                {State::kPurged, CFX_E_NOOBJECT},
                {State::kCommitted, CFX_E_NOOBJECT},
                {State::kRolledBack, CFX_E_NOOBJECT}};
  for (const Writer& writer : Writers()) {
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(writer.name) + ", " + Name(s.state));
      CcfxOrbObject* object = nullptr;
      if (s.state == State::kRolledBack) {
        // Everything made so far is committed first, so the Revert below takes back only this
        // object's creation and its preparation.
        Commit();
        ASSERT_EQ(storage->InternalCreateInstance(CoreClassGuid(writer.classID), true, &object), S_OK);
        kept.push_back(Itf(object));
        writer.prepare(*this, object);
        ASSERT_EQ(storage->Revert(), S_OK);
      } else {
        object = Keep(writer.classID);
        // The first value is given while the object is still live, because the later states are
        // expected to refuse writes.
        writer.prepare(*this, object);
        if (s.state != State::kLive) {
          ASSERT_EQ(storage->RemoveObject(Itf(object)), S_OK);
        }
        if (s.state == State::kPurged) {
          ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
        }
        if (s.state == State::kCommitted) {
          ASSERT_EQ(static_cast<IcfxStorage*>(storage)->Commit(0, nullptr), S_OK);
        }
      }
      // A blob got before the object left must refuse as its owner does.
      IcfxBlob* blob = nullptr;
      if (writer.tag == kCurrentValueTag) object->GetBlob(kCurrentValueTag, &blob);
      // Drops what the preparation and the removal recorded, so that Modifies afterwards speaks
      // only for the writes made below.
      DropPending();
      const std::vector<unsigned char> before = Held(object->GetRecord(), writer.tag);
      EXPECT_EQ(writer.write(*this, object), s.expected);
      if (blob != nullptr) {
        unsigned char one = 1;
        EXPECT_EQ(blob->SetBytes(1, &one), s.expected) << "through a blob";
        blob->Release();
      }
      if (SUCCEEDED(s.expected)) {
        // For an accepted write it is enough that something was recorded; what it recorded is not
        // compared here.
        EXPECT_FALSE(Modifies().empty());
      } else {
        EXPECT_TRUE(Modifies().empty());
        EXPECT_EQ(Held(object->GetRecord(), writer.tag), before);
      }
      DropPending();
    }
  }
}

TEST_F(WriteTest, AReferenceNamesOnlyALiveTarget) {
  const struct {
    State state;
    HRESULT expected;
  } states[] = {{State::kLive, S_OK}, {State::kPending, CFX_E_NOOBJECT}, {State::kPurged, CFX_E_NOOBJECT}};
  const struct {
    const char* name;
    uint32_t tag;
    std::function<HRESULT(CcfxOrbObject*, IcfxObject*)> write;
  } writes[] = {
      {"SetReference", kBusTag, [](CcfxOrbObject* o, IcfxObject* t) { return o->SetReference(kBusTag, t); }},
      {"SetReferenceArray", kDependenciesTag,
       [](CcfxOrbObject* o, IcfxObject* t) { return o->SetReferenceArray(kDependencies, 1, &t); }},
      {"AddToReferenceArray", kDependenciesTag,
       [](CcfxOrbObject* o, IcfxObject* t) { return o->AddToReferenceArray(kDependencies, t); }},
  };
  for (const auto& w : writes) {
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(w.name) + ", target " + Name(s.state));
      CcfxOrbObject* holder = Keep(kDeviceID);
      CcfxOrbObject* target = Keep(kPCIBusID);
      // Noted while the target is live, because the search at the end needs the ID after the
      // target has been purged.
      const int32_t targetID = target->GetRecord()->getID();
      if (s.state != State::kLive) {
        ASSERT_EQ(storage->RemoveObject(Itf(target)), S_OK);
      }
      if (s.state == State::kPurged) {
        ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
      }
      // The removal is itself a pending change. With it dropped, an empty list means that the
      // refused write recorded nothing.
      DropPending();
      const std::vector<unsigned char> before = Held(holder->GetRecord(), w.tag);
      EXPECT_EQ(w.write(holder, Itf(target)), s.expected);
      if (SUCCEEDED(s.expected)) continue;
      EXPECT_TRUE(Modifies().empty());
      EXPECT_EQ(Held(holder->GetRecord(), w.tag), before);
      // Nothing names the target once it is gone either.
      if (s.state == State::kPending) {
        // Brings the pending case to the same end as the purged one, so the search below runs with
        // the target gone in both.
        ASSERT_EQ(storage->PurgeRemovedObjects(), S_OK);
      }
      const std::vector<unsigned char> after = Held(holder->GetRecord(), w.tag);
      // Reads the bytes as a row of four-byte IDs: twelve bytes are compared at offsets 0, 4 and
      // 8, a single reference once, and an empty value not at all.
      for (size_t at = 0; at + sizeof targetID <= after.size(); at += sizeof targetID)
        EXPECT_NE(std::memcmp(after.data() + at, &targetID, sizeof targetID), 0);
    }
  }
}

}  // namespace
}  // namespace cfxtest
