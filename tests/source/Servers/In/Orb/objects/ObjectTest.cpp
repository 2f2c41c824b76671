// Stored objects over a real database: scalars, arrays and blobs, with their
// change records and class fallback.
#include <cstring>
#include <functional>
#include <string>

#include "objectdb/blob/OrbBlob.h"
#include "objectdb/blob/OrbBlobString.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/IcfxStorage.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/objects/CcfxOrbBlob.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// The tests pass this as a tag the class does not have, so getters and setters called with it are
// expected to answer CFX_E_NOATTRIBUTE.
constexpr uint32_t kMissingTag = 0x58C07777;

// One row of the scalar test. The accessors are stored as callables so that a single loop can
// drive attributes of different types. The same read runs before and after the write, which gives
// the old and the new value in the form a change record holds.
struct ScalarCase {
  const char* name;
  int32_t classID;
  uint32_t tag;
  // Writes the new value; reads the attribute back as the value record the
  // change list would hold.
  std::function<HRESULT(IcfxObject*)> write;
  std::function<CcfxValue(IcfxObject*)> read;
  CcfxValue expected;
};

// The readers use EXPECT rather than ASSERT because a fatal gtest assertion cannot be used in a
// function that returns a value. If the call fails, the initial 0 is handed on and the caller's
// comparison goes ahead.
CcfxValue ReadI32(IcfxObject* o, uint32_t tag) {
  int32_t v = 0;
  EXPECT_EQ(o->GetI32(tag, &v), S_OK);
  return CcfxValue(v);
}
CcfxValue ReadU32(IcfxObject* o, uint32_t tag) {
  uint32_t v = 0;
  EXPECT_EQ(o->GetU32(tag, &v), S_OK);
  return CcfxValue(v);
}
// GetString hands over a buffer that the caller frees with cfxFree. The value is built before the
// free and used after it, so this needs CcfxValue to hold its own text.
CcfxValue ReadString(IcfxObject* o, uint32_t tag) {
  wchar_t* v = nullptr;
  EXPECT_EQ(o->GetString(tag, &v), S_OK);
  CcfxValue value(v);
  cfxFree(v);
  return value;
}
CcfxValue ReadGuid(IcfxObject* o, uint32_t tag) {
  GUID v{};
  EXPECT_EQ(o->GetGuid(tag, &v), S_OK);
  return CcfxValue(v);
}

// Types are compared first, because the type decides which payload member may be read. Strings
// match by content, and a null string matches only another null, so null and L"" differ. A type
// without a case here compares unequal even to itself, so a scalar row of a new type needs a
// branch added.
bool Same(const cfxValue& a, const cfxValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case cfxI32Type: return a.payload.i32 == b.payload.i32;
    case cfxU32Type: return a.payload.u32 == b.payload.u32;
    case cfxF64Type: return a.payload.f64 == b.payload.f64;
    case cfxStringType:
      if (a.payload.string == nullptr || b.payload.string == nullptr) return a.payload.string == b.payload.string;
      return std::wcscmp(a.payload.string, b.payload.string) == 0;
    case cfxGuidType: return SameGuid(*a.payload.guid, *b.payload.guid);
    default: return false;
  }
}

TEST_F(ObjectModelTest, ScalarWritesReadBackAndLeaveOneModifyRecord) {
  const std::vector<ScalarCase> cases = {
      {"u32", kDisplayedID, kGroupTag, [](IcfxObject* o) { return o->SetU32(kGroupTag, 7); },
       [](IcfxObject* o) { return ReadU32(o, kGroupTag); }, CcfxValue(uint32_t(7))},
      {"i32", kDisplayedID, kIsVisibleTag, [](IcfxObject* o) { return o->SetI32(kIsVisibleTag, -5); },
       [](IcfxObject* o) { return ReadI32(o, kIsVisibleTag); }, CcfxValue(int32_t(-5))},
      {"string", kDisplayedID, kDisplayNameTag, [](IcfxObject* o) { return o->SetString(kDisplayNameTag, L"pump"); },
       [](IcfxObject* o) { return ReadString(o, kDisplayNameTag); }, CcfxValue(L"pump")},
      {"guid", kMeasurementID, kStyleTag, [](IcfxObject* o) { return o->SetGuid(kStyleTag, kSomeGuid); },
       [](IcfxObject* o) { return ReadGuid(o, kStyleTag); }, CcfxValue(kSomeGuid)},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is emptied before the object is made, so the single modify record expected below
    // also shows that creating the object leaves none of its own.
    DropPending();
    CcfxOrbObject* object = NewObject(c.classID);
    // This has to be read before the write, since it is what the record's old value is checked
    // against. The read also expects S_OK for an attribute this test has not set yet.
    const CcfxValue before = c.read(object);
    ASSERT_EQ(c.write(object), S_OK);
    EXPECT_TRUE(Same(c.read(object), c.expected));
    const std::vector<ModifyRecord> records = Modifies();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, c.tag);
    EXPECT_TRUE(Same(records[0].oldValue, before));
    EXPECT_TRUE(Same(records[0].newValue, c.expected));
    object->Release();
  }
}

TEST_F(ObjectModelTest, TwoObjectsOverOneRecordSeeEachOthersWrites) {
  TOrbSwizzler<COrbPersistBase> record;
  CcfxOrbObject* first = NewObject(kDisplayedID, &record);
  // The second object is built directly over the record that the first one uses. Reading 42
  // through it shows that a write goes to the shared record and not to a copy held by the first
  // object.
  auto* second = new CcfxOrbObject(storage, record);
  ASSERT_EQ(first->SetU32(kGroupTag, 42), S_OK);
  uint32_t read = 0;
  EXPECT_EQ(second->GetU32(kGroupTag, &read), S_OK);
  EXPECT_EQ(read, 42u);
  first->Release();
  second->Release();
}

TEST_F(ObjectModelTest, StringsEmptyAndNullStoreAnEmptyTextButRecordWhatWasPassed) {
  CcfxOrbObject* object = NewObject(kDisplayedID);
  for (const wchar_t* given : {L"", static_cast<const wchar_t*>(nullptr)}) {
    DropPending();
    // Storing "x" first gives both rounds the same known old value; without it the second round
    // would start from the empty text left by the first. The DropPending that follows removes the
    // record of this preparatory write, so only the write under test is counted.
    ASSERT_EQ(object->SetString(kDisplayNameTag, L"x"), S_OK);
    DropPending();
    ASSERT_EQ(object->SetString(kDisplayNameTag, given), S_OK);
    wchar_t* read = nullptr;
    ASSERT_EQ(object->GetString(kDisplayNameTag, &read), S_OK);
    // A null result would mean that no text was handed over. For both inputs the getter must
    // return a real, empty buffer, which is then freed.
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, L"");
    cfxFree(read);
    const std::vector<ModifyRecord> records = Modifies();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_STREQ(records[0].oldValue.payload.string, L"x");
    // The stored text is the same in both rounds, but the record keeps the difference: null stays
    // null and L"" stays an empty string.
    if (given == nullptr)
      EXPECT_EQ(records[0].newValue.payload.string, nullptr);
    else
      EXPECT_STREQ(records[0].newValue.payload.string, L"");
  }
  object->Release();
}

TEST_F(ObjectModelTest, UnknownAttributesAreRefusedAndChangeNothing) {
  CcfxOrbObject* object = NewObject(kDisplayedID);
  DropPending();
  // The outputs start with values other than zero or null, so the checks prove that a refused read
  // clears them: 9 becomes 0 and the dummy pointer becomes null. That pointer is only compared,
  // not followed.
  int32_t i = 9;
  uint32_t u = 9;
  double f = 9;
  wchar_t* s = reinterpret_cast<wchar_t*>(1);
  EXPECT_EQ(object->GetI32(kMissingTag, &i), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(object->GetU32(kMissingTag, &u), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(object->GetF64(kMissingTag, &f), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(f, 0.0);
  EXPECT_EQ(object->GetString(kMissingTag, &s), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(object->SetI32(kMissingTag, 1), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(object->SetU32(kMissingTag, 1), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(object->SetF64(kMissingTag, 1), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(object->SetString(kMissingTag, L"a"), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(object->SetGuid(kMissingTag, kSomeGuid), CFX_E_NOATTRIBUTE);
  int32_t values[2] = {1, 2};
  EXPECT_EQ(object->SetI32Array(kMissingTag, 2, values), CFX_E_NOATTRIBUTE);
  uint32_t count = 5;
  EXPECT_EQ(object->GetI32Array(kMissingTag, 0, nullptr, &count), CFX_E_NOATTRIBUTE);
  // None of the refused setters above may leave a modify record behind.
  EXPECT_TRUE(Modifies().empty());
  object->Release();
}

TEST_F(ObjectModelTest, NullOutputsAndBadArgumentsAreRefusedFirst) {
  CcfxOrbObject* object = NewObject(kResourceExpertID);
  DropPending();
  // The scalar test uses kGroupTag as an unsigned attribute, yet the signed and floating getters
  // must answer E_POINTER for it too. The null check therefore comes before any answer about the
  // attribute's type.
  EXPECT_EQ(object->GetI32(kGroupTag, nullptr), E_POINTER);
  EXPECT_EQ(object->GetU32(kGroupTag, nullptr), E_POINTER);
  EXPECT_EQ(object->GetF64(kGroupTag, nullptr), E_POINTER);
  EXPECT_EQ(object->GetGuid(kIdentifierTag, nullptr), E_POINTER);
  EXPECT_EQ(object->GetString(kDisplayNameTag, nullptr), E_POINTER);
  EXPECT_EQ(object->GetID(nullptr), E_POINTER);
  EXPECT_EQ(object->GetClass(nullptr), E_POINTER);
  EXPECT_EQ(object->EnumAttributes(nullptr), E_POINTER);
  EXPECT_EQ(object->GetAccess(nullptr), E_POINTER);
  EXPECT_EQ(object->GetBlob(kCurrentValueTag, nullptr), E_POINTER);
  EXPECT_EQ(object->QueryInterface(IID_IcfxObject, nullptr), E_POINTER);
  // Arrays: a size query needs a count, a fill needs a buffer, a write needs items.
  EXPECT_EQ(object->GetU32Array(kCascadeListTag, 0, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(object->GetU32Array(kCascadeListTag, 2, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(object->SetU32Array(kCascadeListTag, 2, nullptr), E_POINTER);
  wchar_t a[] = L"a";
  // The null sits between two valid items, so checking only the first or last one would miss it.
  // The empty change list at the end shows that no part of the array was recorded.
  wchar_t* withNull[] = {a, nullptr, a};
  EXPECT_EQ(object->SetStringArray(kPnPNamesTag, 3, withNull), E_POINTER);
  EXPECT_EQ(object->SetBlob(kCurrentValueTag, nullptr), E_POINTER);
  EXPECT_EQ(object->SetAccess(1), E_NOTIMPL);
  EXPECT_TRUE(Modifies().empty());
  object->Release();
}

TEST_F(ObjectModelTest, IdentityClassAndInterfaces) {
  GUID identifier{};
  TOrbSwizzler<COrbPersistBase> record = AddRecord(kDisplayedID, &identifier);
  const GUID classGuid = CoreClassGuid(kDisplayedID);
  EOrbGuid value;
  // The class GUID is copied byte for byte into the engine's GUID type and written straight to the
  // record, before the object exists. GetClass is later expected to answer the class with this
  // GUID.
  std::memcpy(value.fBytes, &classGuid, sizeof value.fBytes);
  record->setValue(kClassIDTag, kOrbGuidType, &value);
  auto* object = new CcfxOrbObject(storage, record);
  GUID id{};
  EXPECT_EQ(object->GetID(&id), S_OK);
  EXPECT_TRUE(SameGuid(id, identifier));
  int32_t orbID = 0;
  EXPECT_EQ(object->GetOrbID(&orbID), S_OK);
  EXPECT_EQ(orbID, record->getID());

  IcfxClass* first = nullptr;
  IcfxClass* second = nullptr;
  ASSERT_EQ(object->GetClass(&first), S_OK);
  ASSERT_EQ(object->GetClass(&second), S_OK);
  // Both calls must give the same class object, but each gives its own reference, hence the two
  // releases.
  EXPECT_EQ(first, second);
  cfxID classID{};
  EXPECT_EQ(first->GetID(&classID), S_OK);
  EXPECT_TRUE(SameGuid(classID, classGuid));
  first->Release();
  second->Release();

  void* fast = nullptr;
  void* fast2 = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject, &fast), S_OK);
  ASSERT_EQ(object->QueryInterface(IID_IcfxFastObject2, &fast2), S_OK);
  EXPECT_EQ(fast, fast2);
  static_cast<IcfxFastObject*>(fast)->Release();
  static_cast<IcfxFastObject2*>(fast2)->Release();
  void* self = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_CcfxOrbObject, &self), S_OK);
  // This IID answers the address of the IcfxObjectWithOrbID base. The Release below gives back the
  // reference that QueryInterface added; the one from new is released at the end of the test.
  EXPECT_EQ(self, static_cast<IcfxObjectWithOrbID*>(object));
  object->Release();
  void* none = &self;
  EXPECT_EQ(object->QueryInterface(IID_IcfxBlob, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // The two calls run in opposite senses: a new object reports 1, and after SetRootState(1) it
  // reports 0.
  EXPECT_EQ(object->GetRootState(), 1);
  EXPECT_EQ(object->SetRootState(1), S_OK);
  EXPECT_EQ(object->GetRootState(), 0);
  uint32_t access = 7;
  EXPECT_EQ(object->GetAccess(&access), S_OK);
  EXPECT_EQ(access, 0u);
  IcfxStorage* owner = nullptr;
  EXPECT_EQ(object->GetStorage(&owner), S_OK);
  ASSERT_NE(owner, nullptr);
  owner->Release();
  object->Release();
}

}  // namespace
}  // namespace cfxtest
