// Saving, cloning and reloading stored objects over a storage and a real database.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/schema/OrbGuid.h"
#include "source/Common/IcfxStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTypeTables.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

namespace cfxtest {
namespace {

constexpr uint32_t kIdentifier = 0xE0C10001;
constexpr uint32_t kClassIDTag = 0xE0C10003;
constexpr uint32_t kBaseClassIDTag = 0xE0C10004;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}
// Writes the bytes in memory order as 32 hex digits without dashes. The text is meant for
// comparing one GUID with another, not for matching the usual printed form.
std::string GuidText(const GUID& id) {
  std::string out;
  for (size_t i = 0; i < sizeof id; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", reinterpret_cast<const unsigned char*>(&id)[i]);
    out += byte;
  }
  return out;
}

// Notes every item written as text; from the failAt-th write on it answers E_FAIL.
class RecordingStream final : public IcfxOutputStream {
 public:
  // The tests create this stream as a local variable, so the reference count is a constant and
  // Release deletes nothing.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT WriteByte(int32_t v) override { return Note("byte " + std::to_string(v)); }
  HRESULT WriteULong(uint32_t v) override { return Note("ulong " + Hex(v)); }
  HRESULT WriteI32(int32_t v) override { return Note("i32 " + std::to_string(v)); }
  HRESULT WriteU32(uint32_t v) override { return Note("u32 " + std::to_string(v)); }
  HRESULT WriteF64(double v) override { return Note("f64 " + std::to_string(v)); }
  HRESULT WriteGuid(const GUID& v) override { return Note("guid " + GuidText(v)); }
  // Only the fact that a string was written is noted, not its text, so comparing items cannot tell
  // two strings apart.
  HRESULT WriteString(const wchar_t*) override { return Note("string"); }
  HRESULT WriteBlob(uint32_t size, const unsigned char*) override { return Note("blob " + std::to_string(size)); }
  HRESULT WriteReference(const cfxReference& r) override { return Note("reference " + GuidText(r.id)); }
  HRESULT WriteI32Array(uint32_t n, const int32_t*) override { return Note("i32s " + std::to_string(n)); }
  HRESULT WriteU32Array(uint32_t n, const uint32_t*) override { return Note("u32s " + std::to_string(n)); }
  HRESULT WriteF64Array(uint32_t n, const double*) override { return Note("f64s " + std::to_string(n)); }
  HRESULT WriteGuidArray(uint32_t n, const GUID*) override { return Note("guids " + std::to_string(n)); }
  HRESULT WriteStringArray(uint32_t n, wchar_t* const*) override { return Note("strings " + std::to_string(n)); }
  // The count is noted in hex, unlike in the other arrays, so a count of 0xffffffff shows up as
  // "ffffffff". The references themselves are not read.
  HRESULT WriteReferenceArray(uint32_t n, const cfxReference*) override { return Note("references " + Hex(n)); }

  std::vector<std::string> items;
  size_t failAt = SIZE_MAX;

 private:
  // A refused item is not added, so the size stays at failAt and later writes fail as well. With
  // failAt 3, items 0 to 2 are kept and everything after them answers E_FAIL.
  HRESULT Note(std::string item) {
    if (items.size() >= failAt) return E_FAIL;
    items.push_back(std::move(item));
    return S_OK;
  }
};

// The objects list owns one reference to each entry and TearDown releases it. Tests therefore must
// not release what Make returns or what they pass to Keep.
class PersistTest : public StorageTest {
 protected:
  void TearDown() override {
    // The order matters: the pending changes are cleared first, then the objects are released, and
    // only then does the base class take down the storage they were made over.
    StorageTestAccess::Pending(*storage)->Clear();
    for (IcfxObject* object : objects) object->Release();
    objects.clear();
    StorageTest::TearDown();
  }

  // A stored object over a new record of the class, its "Class ID" set.
  CcfxOrbObject* Make(int32_t classID, TOrbSwizzler<COrbPersistBase>* record = nullptr, bool classID_ = true) {
    TOrbSwizzler<COrbPersistBase> added = AddRecord(classID);
    if (classID_) {
      const GUID classGuid = CoreClassGuid(classID);
      EOrbGuid value;
      std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
      added->setValue(kClassIDTag, kOrbGuidType, &value);
    }
    if (record != nullptr) *record = added;
    CcfxOrbObject* object = nullptr;
    // The object is requested from the storage by the record's ID rather than constructed here.
    // The reference it returns goes into the objects list, so the caller gets a borrowed pointer.
    EXPECT_EQ(storage->InternalGetObject(added->getID(), &object), S_OK);
    objects.push_back(static_cast<IcfxObjectWithOrbID*>(object));
    return object;
  }
  IcfxObject* Keep(IcfxObject* object) {
    objects.push_back(object);
    return object;
  }
  static GUID Id(IcfxObject* object) {
    GUID id{};
    EXPECT_EQ(object->GetID(&id), S_OK);
    return id;
  }
  // Works for any IcfxObject, such as a clone, by asking it for its stored-object form. The ID is
  // read before the extra reference is released.
  static int32_t OrbID(IcfxObject* object) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_CcfxOrbObject, &out), S_OK);
    auto* stored = static_cast<CcfxOrbObject*>(out);
    const int32_t id = stored->GetRecord()->getID();
    stored->Release();
    return id;
  }

  std::vector<IcfxObject*> objects;
};

TEST_F(PersistTest, SaveWritesTheHeaderAndTheShownAttributesInOrder) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* device = Make(kDeviceID, &record);
  CcfxOrbObject* target = Make(kPCIBusID);
  const uint32_t group = 7;
  // The value goes directly into the record, not through the object's setter, so Save has to pick
  // it up from there.
  record->setValue(kGroupTag, kOrbULongType, &group);
  SetDependencies(record, {target->GetRecord()->getID()});

  RecordingStream stream;
  ASSERT_EQ(device->Save(&stream), S_OK);
  const std::vector<std::string>& items = stream.items;
  ASSERT_GE(items.size(), 5u);
  GUID identifier{};
  EXPECT_EQ(device->GetID(&identifier), S_OK);
  EXPECT_EQ(items[0], "u32 1");
  EXPECT_EQ(items[1], "guid " + GuidText(identifier));
  EXPECT_EQ(items[2], "guid " + GuidText(CoreClassGuid(kDeviceID)));
  EXPECT_EQ(items[3], "i32 " + std::to_string(record->getID()));

  // The attributes: their IDs in ascending internal order, each followed by a value.
  std::vector<uint32_t> internalIDs;
  std::vector<size_t> positions;
  // Items 0 to 4 are the header: version, identifier, class ID, record ID and attribute count.
  // After them an item starting with "ulong " is taken for an attribute ID. If a value were
  // written the same way, the count check below would fail.
  for (size_t i = 5; i < items.size(); ++i) {
    if (items[i].rfind("ulong ", 0) != 0) continue;
    const uint32_t external = static_cast<uint32_t>(std::stoul(items[i].substr(6), nullptr, 16));
    // The stream carries external IDs while the order is defined on internal ones, so they are
    // converted before the sort check.
    internalIDs.push_back(cfxAttributeIDExternalToInternal(external));
    positions.push_back(i);
  }
  EXPECT_EQ(items[4], "u32 " + std::to_string(internalIDs.size()));
  EXPECT_TRUE(std::is_sorted(internalIDs.begin(), internalIDs.end()));
  // Gives the index in items of the attribute's ID, or SIZE_MAX if it was not written. The type
  // byte follows at +1 and the value at +2, so the group attribute reads as its ID, "byte 2" and
  // "u32 7".
  const auto at = [&](uint32_t tag) {
    const auto found = std::find(internalIDs.begin(), internalIDs.end(), tag);
    return found == internalIDs.end() ? SIZE_MAX : positions[size_t(found - internalIDs.begin())];
  };
  ASSERT_NE(at(kIdentifier), SIZE_MAX) << "the identifier is an attribute too";
  EXPECT_EQ(items[at(kIdentifier) + 2], "guid " + GuidText(identifier));
  ASSERT_NE(at(kGroupTag), SIZE_MAX);
  EXPECT_EQ(items[at(kGroupTag) + 1], "byte 2");
  EXPECT_EQ(items[at(kGroupTag) + 2], "u32 7");
  ASSERT_NE(at(kDependenciesTag), SIZE_MAX);
  EXPECT_LT(at(kGroupTag), at(kDependenciesTag));
  EXPECT_EQ(items[at(kDependenciesTag)], "ulong " + Hex(cfxAttributeIDInternalToExternal(kDependenciesTag)));
  EXPECT_EQ(items[at(kDependenciesTag) + 1], "byte 12");
  // The record has one dependency, yet the array is written with the count 0xffffffff and not 1.
  EXPECT_EQ(items[at(kDependenciesTag) + 2], "references ffffffff");
  EXPECT_EQ(at(kBaseClassIDTag), SIZE_MAX) << "a class-level attribute was written";

  // Every prefix of a failing stream: the failure is the answer and nothing follows.
  for (size_t failAt = 0; failAt < items.size(); failAt += 3) {
    RecordingStream failing;
    failing.failAt = failAt;
    EXPECT_EQ(device->Save(&failing), E_FAIL);
    EXPECT_EQ(failing.items, std::vector<std::string>(items.begin(), items.begin() + long(failAt)));
  }

  // Without a class ID only the version word is written.
  CcfxOrbObject* classless = Make(kDeviceID, nullptr, false);
  RecordingStream partial;
  EXPECT_EQ(classless->Save(&partial), E_FAIL);
  EXPECT_EQ(partial.items, std::vector<std::string>{"u32 1"});
  EXPECT_EQ(device->Save(nullptr), E_POINTER);
}

TEST_F(PersistTest, CloneFormsPassTheirOptions) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* device = Make(kDeviceID, &record);
  CcfxOrbObject* bus = Make(kPCIBusID);
  CcfxOrbObject* dependency = Make(kDeviceID);
  ASSERT_EQ(device->SetReference(kBusTag, static_cast<IcfxObjectWithOrbID*>(bus)), S_OK);
  SetDependencies(record, {dependency->GetRecord()->getID()});
  const cfxAttributeID dependencies = cfxAttributeIDInternalToExternal(kDependenciesTag);

  // The forms differ in what they do with a single reference and with an array of references.
  // Clone and Clone2 with 0 copy the bus but not the dependency. The two Clone3 rows set both
  // flags alike, so they do not show which flag governs which kind.
  const struct {
    const char* name;
    std::function<HRESULT(IcfxObject**)> clone;
    bool referenceCopied;
    bool arrayCopied;
  } cases[] = {
      {"Clone(FALSE)", [&](IcfxObject** out) { return device->Clone(0, out); }, true, false},
      {"Clone2(FALSE)", [&](IcfxObject** out) { return device->Clone2(0, out); }, true, false},
      {"Clone3(FALSE, FALSE)", [&](IcfxObject** out) { return device->Clone3(0, 0, out); }, false, false},
      {"Clone3(TRUE, TRUE)", [&](IcfxObject** out) { return device->Clone3(1, 1, out); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew in each round, because the clones are kept until TearDown and the buses copied
    // for earlier rounds are still in the database.
    const int32_t buses = CountOf(kPCIBusID);
    IcfxObject* clone = nullptr;
    ASSERT_EQ(c.clone(&clone), S_OK);
    Keep(clone);
    EXPECT_NE(GuidText(Id(clone)), GuidText(Id(static_cast<IcfxObjectWithOrbID*>(device))));
    IcfxObject* copiedBus = nullptr;
    const HRESULT read = clone->GetReference(kBusTag, &copiedBus);
    if (c.referenceCopied) {
      ASSERT_EQ(read, S_OK);
      EXPECT_NE(OrbID(copiedBus), bus->GetRecord()->getID());
      EXPECT_EQ(CountOf(kPCIBusID), buses + 1);
      copiedBus->Release();
    } else {
      // A reference that is not copied reads as unset in the clone; it does not point to the
      // original's bus. The array below behaves differently: it keeps its one element in each
      // case, and without copying that element is the original dependency.
      EXPECT_EQ(read, S_FALSE);
      EXPECT_EQ(CountOf(kPCIBusID), buses);
    }
    IcfxObject* element = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(clone->GetReferenceArray(dependencies, 1, &element, &count), S_OK);
    ASSERT_EQ(count, 1u);
    // One comparison covers both outcomes: the element must be a different record when the array
    // was copied and the same record when it was not.
    EXPECT_EQ(OrbID(element) != dependency->GetRecord()->getID(), c.arrayCopied);
    element->Release();
  }
  EXPECT_EQ(device->Clone3(0, 0, nullptr), E_POINTER);
}

// A deep clone of an object that refers to 20,000 others (100,000 on the long flag),
// at the default caches: every one is copied, and the copies are in the file after
// the commit.
TEST_F(PersistTest, ADeepCloneOfAnObjectWithManyReferencesCopiesEveryOne) {
  // Setting the variable to any value, even an empty one, selects the long run, since only its
  // presence is tested.
  const int32_t count = std::getenv("CFX_LONG_TESTS") != nullptr ? 100000 : 20000;
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* device = Make(kDeviceID, &record);
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) ids.push_back(AddRecord(kPCIBusID)->getID());
  SetDependencies(record, ids);
  // The originals are committed and counted before the clone is made, so the growth measured
  // afterwards comes from the copies alone.
  Commit();
  const int32_t buses = CountOf(kPCIBusID);
  IcfxObject* clone = nullptr;
  ASSERT_EQ(device->Clone3(1, 1, &clone), S_OK);
  Keep(clone);
  EXPECT_EQ(CountOf(kPCIBusID), buses + count);
  const cfxAttributeID dependencies = cfxAttributeIDInternalToExternal(kDependenciesTag);
  uint32_t copied = 0;
  // A capacity of 0 with a null buffer asks only for the number of elements. The later call offers
  // room for one and must still answer S_OK, although the array holds thousands.
  ASSERT_EQ(clone->GetReferenceArray(dependencies, 0, nullptr, &copied), S_OK);
  EXPECT_EQ(copied, uint32_t(count));
  IcfxObject* first = nullptr;
  uint32_t one = 0;
  ASSERT_EQ(clone->GetReferenceArray(dependencies, 1, &first, &one), S_OK);
  EXPECT_NE(OrbID(first), ids[0]);
  first->Release();
  Commit();
  Reopen();
  // Counted after reopening, so the copies must have come from the file. With 20,000 buses before
  // the clone, 40,000 are expected here.
  EXPECT_EQ(CountOf(kPCIBusID), buses + count);
}

TEST_F(PersistTest, AfterARollbackObjectsReadTheirRecordsFromTheFile) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* device = Make(kDeviceID, &record);
  const uint32_t stored = 3;
  record->setValue(kGroupTag, kOrbULongType, &stored);
  Commit();
  const uint32_t changed = 9;
  record->setValue(kGroupTag, kOrbULongType, &changed);
  // The test gives up its own handle to the changed record before the revert. The object is then
  // told to reload, and must read the committed 3 and not the 9 that was rolled back.
  record.clear();
  database->revert(false);
  EXPECT_EQ(device->ReloadPersist(database), S_OK);
  uint32_t group = 0;
  EXPECT_EQ(device->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(group, stored);

  // A record that is gone leaves the object where it was.
  COrbPersistBase* before = device->GetRecord();
  database->removeObject(before, true);
  EXPECT_EQ(device->ReloadPersist(database), S_OK);
  // Only the address is compared: when the record can no longer be found, the reload answers S_OK
  // and the object keeps the pointer it had.
  EXPECT_EQ(device->GetRecord(), before);
}

}  // namespace
}  // namespace cfxtest
