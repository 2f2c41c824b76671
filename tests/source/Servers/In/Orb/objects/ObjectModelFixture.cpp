/*
 * Builds stored objects over fresh records and turns the storage's pending change list into plain
 * records that tests can compare. NewObject adds a record, writes its class GUID and wraps it,
 * while ClassOf asks the storage for the class object itself. To read changes, Modifies sends a
 * Collector through the pending list, which leaves the list as it was; DropPending empties it.
 * Tests call DropPending after their setup, so that Modifies then shows only the writes under
 * test.
 */
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

#include <cstring>

#include "source/Common/IcfxChange.h"
#include "source/Common/IcfxCommit.h"

namespace cfxtest {
namespace {

// Lives on the stack for one delivery, so AddRef and Release return a fixed 1 and delete nothing.
// The vector it fills must outlive it.
class Collector final : public IcfxChangeListObserver {
 public:
  explicit Collector(std::vector<ModifyRecord>& out) : out_(out) {}
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT BeginChanges() override { return S_OK; }
  HRESULT AddObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT RemoveObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, HRESULT) override { return S_OK; }
  HRESULT ModifyObjectChange(cfxChangeSource, cfxID, cfxID, IcfxObject*, uint32_t count, const cfxAttributeID* ids,
                             const cfxValue* oldValues, const cfxValue* newValues, uint32_t, HRESULT) override {
    // One change can carry several attributes, each of which becomes its own record.
    for (uint32_t i = 0; i < count; ++i) out_.push_back({ids[i], CcfxValue(oldValues[i]), CcfxValue(newValues[i])});
    return S_OK;
  }
  HRESULT EndChanges(HRESULT) override { return S_OK; }

 private:
  std::vector<ModifyRecord>& out_;
};

}  // namespace

CcfxOrbObject* ObjectModelTest::NewObject(int32_t classID, TOrbSwizzler<COrbPersistBase>* record) {
  TOrbSwizzler<COrbPersistBase> added = AddRecord(classID);
  const GUID classGuid = CoreClassGuid(classID);
  EOrbGuid value;
  std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
  added->setValue(kClassIDTag, kOrbGuidType, &value);
  if (record != nullptr) *record = added;
  return new CcfxOrbObject(storage, added);
}

CcfxOrbClass* ObjectModelTest::ClassOf(int32_t classID) {
  CcfxOrbClass* found = nullptr;
  EXPECT_EQ(storage->InternalGetClass(CoreClassGuid(classID), &found), S_OK);
  return found;
}

std::vector<ModifyRecord> ObjectModelTest::Modifies() {
  std::vector<ModifyRecord> out;
  Collector collector(out);
  // The storage may have no pending list, which counts as no changes.
  CcfxChangeList* pending = StorageTestAccess::Pending(*storage);
  if (pending != nullptr) pending->DeliverChanges(&collector);
  return out;
}

void ObjectModelTest::DropPending() {
  if (CcfxChangeList* pending = StorageTestAccess::Pending(*storage)) pending->Clear();
}

void ObjectModelTest::TearDown() {
  // The pending list holds the objects it names.
  if (storage != nullptr) DropPending();
  StorageTest::TearDown();
}

// A null block and an empty one both give an empty vector.
std::vector<unsigned char> BytesOf(const cfxValue& value) {
  const auto& block = value.payload.blob;
  if (block.items == nullptr) return {};
  return std::vector<unsigned char>(block.items, block.items + block.count);
}

}  // namespace cfxtest
