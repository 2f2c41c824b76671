// Stored classes: read-only attributes, types, base classes, reference arrays,
// meta-attributes and the class stream.
#include <cstring>
#include <vector>

#include "objectdb/schema/OrbGuid.h"
#include "objectdb/schema/OrbString.h"
#include "objectdb/schema/OrbTypes.h"
#include "source/Common/CcfxInputStream.h"
#include "source/Common/CcfxOutputStream.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTypeTables.h"
#include "source/Common/cfxValueFunctions.h"
#include "source/Servers/In/Orb/objects/CcfxOrbMetaAttribute.h"
#include "tests/source/Servers/In/Orb/objects/ObjectModelFixture.h"

namespace cfxtest {
namespace {

// The tag by which callers ask for the dependencies, with 0xEE in its top byte. In the record the
// same list sits under 0xE2C0C005, so the class has to translate between the two forms.
constexpr uint32_t kExternalDependencies = 0xEEC00005;

// Gives the nil GUID and a failed expectation if the attribute cannot be read.
GUID BaseOf(IcfxClass* c) {
  GUID base{};
  EXPECT_EQ(c->GetGuid(kBaseClassTag, &base), S_OK);
  return base;
}

TEST_F(ObjectModelTest, ClassesRefuseEverySetterButTheBaseClass) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  int32_t i32s[1] = {1};
  wchar_t* strings[1] = {nullptr};
  // The calls mix null pointers, zero counts and setters of different types on one attribute, and
  // get the same code throughout. The refusal therefore comes before any check of the arguments.
  // SetGuid is refused here because it names the identifier; it accepts the base class tag.
  const HRESULT answers[] = {
      displayed->SetI32(kIsVisibleTag, 1),
      displayed->SetU32(kGroupTag, 1),
      displayed->SetF64(kGroupTag, 1),
      displayed->SetString(kDisplayNameTag, L"x"),
      displayed->SetBlob(kCurrentValueTag, nullptr),
      displayed->SetReference(kBusTag, nullptr),
      displayed->SetI32Array(kCascadeListTag, 1, i32s),
      displayed->SetU32Array(kCascadeListTag, 0, nullptr),
      displayed->SetF64Array(kCascadeListTag, 0, nullptr),
      displayed->SetGuidArray(kCascadeListTag, 0, nullptr),
      displayed->SetStringArray(kCascadeListTag, 1, strings),
      displayed->SetReferenceArray(kExternalDependencies, 0, nullptr),
      displayed->AddToReferenceArray(kExternalDependencies, nullptr),
      displayed->RemoveFromReferenceArray(kExternalDependencies, nullptr),
      displayed->SetGuid(kIdentifierTag, kSomeGuid),
  };
  for (HRESULT answer : answers) EXPECT_EQ(answer, CFX_E_READONLY);
  EXPECT_TRUE(Modifies().empty());
  displayed->Release();
}

TEST_F(ObjectModelTest, TypesAreTheClassAndItsAncestorsAndOnlyGrow) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  const GUID own = CoreClassGuid(kDisplayedID);
  const GUID root = CoreClassGuid(kConfiguredID);
  // Both the class itself and its root are in the list, and the answer is position 1, the earlier
  // of the two matches.
  cfxID candidates[3] = {kSomeGuid, own, root};
  int32_t index = 9;
  EXPECT_EQ(displayed->IsType(3, candidates, &index), S_OK);
  EXPECT_EQ(index, 1);
  // Neither of the first two is an ancestor, so the search has to go on to position 2.
  cfxID rootThird[3] = {kSomeGuid, kTestClass, root};
  EXPECT_EQ(displayed->IsType(3, rootThird, &index), S_OK);
  EXPECT_EQ(index, 2);
  cfxID unrelated[2] = {kSomeGuid, CoreClassGuid(kDeviceID)};
  // No match is a success code with index -1, so callers must compare with S_OK and not just test
  // for failure.
  EXPECT_EQ(displayed->IsType(2, unrelated, &index), S_FALSE);
  EXPECT_EQ(index, -1);
  // An empty list is reported before the null array is looked at: count 0 gives E_INVALIDARG,
  // while count 1 with the same null gives E_POINTER.
  EXPECT_EQ(displayed->IsType(0, nullptr, &index), E_INVALIDARG);
  EXPECT_EQ(displayed->IsType(1, nullptr, &index), E_POINTER);
  EXPECT_EQ(displayed->IsType(1, candidates, nullptr), E_POINTER);

  // A stored object answers through its class.
  CcfxOrbObject* object = NewObject(kDisplayedID);
  EXPECT_EQ(object->IsType(3, rootThird, &index), S_OK);
  EXPECT_EQ(index, 2);
  object->Release();

  // Re-parenting: the new parent answers at once, former ancestors stay known.
  const GUID managed = BaseOf(displayed);
  // The base class is the one attribute a class lets itself be given. The change must reach
  // GetBaseClass at once, so a base remembered earlier may not be answered.
  ASSERT_EQ(displayed->SetGuid(kBaseClassTag, root), S_OK);
  IcfxClass* base = nullptr;
  ASSERT_EQ(displayed->GetBaseClass(&base), S_OK);
  cfxID baseID{};
  EXPECT_EQ(base->GetID(&baseID), S_OK);
  EXPECT_TRUE(SameGuid(baseID, root));
  base->Release();
  cfxID former[1] = {managed};
  // The former parent is no longer on the path to the root, yet it still counts: a type once known
  // is not taken back.
  EXPECT_EQ(displayed->IsType(1, former, &index), S_OK);
  // A parent chain that closes on itself still ends.
  ASSERT_EQ(displayed->SetGuid(kBaseClassTag, CoreClassGuid(kDeviceID)), S_OK);
  // The same list gave S_FALSE before the change. Now the device class at position 1 is the parent
  // and matches, and the walk up the parents has to stop although it meets a class twice.
  EXPECT_EQ(displayed->IsType(2, unrelated, &index), S_OK);
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(Modifies().empty()) << "a class records no change";
  displayed->Release();
}

TEST_F(ObjectModelTest, BaseClassOfARootIsNoneOfAChildTheStoragesClass) {
  CcfxOrbClass* root = ClassOf(kConfiguredID);
  // Starts as a non-null value, so the null checked below must have been written by the call.
  // Callers may rely on it even when the answer is S_FALSE.
  IcfxClass* base = reinterpret_cast<IcfxClass*>(1);
  EXPECT_EQ(root->GetBaseClass(&base), S_FALSE);
  EXPECT_EQ(base, nullptr);
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  ASSERT_EQ(displayed->GetBaseClass(&base), S_OK);
  CcfxOrbClass* expected = nullptr;
  ASSERT_EQ(storage->InternalGetClass(BaseOf(displayed), &expected), S_OK);
  // Compares the pointers and not the GUIDs: the base must be the very object the storage hands
  // out, not a second one for the same class.
  EXPECT_EQ(base, static_cast<IcfxClass*>(expected));
  expected->Release();
  base->Release();
  displayed->Release();
  root->Release();
}

// A class remembers the base it found; once the storage has let that class
// object go, the base must be the storage's current one, never the freed one.
TEST_F(ObjectModelTest, BaseClassFollowsTheStoragesClassCache) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  IcfxClass* base = nullptr;
  // This first call makes the class remember its base. Without it, dropping the cache below would
  // leave nothing outdated to detect.
  ASSERT_EQ(displayed->GetBaseClass(&base), S_OK);
  base->Release();
  StorageTestAccess::DropClassCache(*storage);
  // The remembered object may be gone by now, so the class has to ask the storage again, and the
  // pointer must equal the one the storage gives out.
  ASSERT_EQ(displayed->GetBaseClass(&base), S_OK);
  CcfxOrbClass* expected = nullptr;
  ASSERT_EQ(storage->InternalGetClass(BaseOf(displayed), &expected), S_OK);
  EXPECT_EQ(base, static_cast<IcfxClass*>(expected));
  cfxID root[1] = {CoreClassGuid(kConfiguredID)};
  int32_t index = -1;
  // The type check goes up through the base classes too, so it must also work after the cache was
  // dropped.
  EXPECT_EQ(displayed->IsType(1, root, &index), S_OK);
  expected->Release();
  base->Release();
  displayed->Release();
}

TEST_F(ObjectModelTest, ClassFixedAnswers) {
  CcfxOrbClass* c = ClassOf(kDisplayedID);
  // The out pointers in this test start as 1, so the null checks prove that the failing calls
  // clear them.
  IcfxError* error = reinterpret_cast<IcfxError*>(1);
  EXPECT_EQ(c->Check(&error), E_FAIL);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(c->Commit(nullptr), E_POINTER);
  EXPECT_EQ(c->Revert(), E_FAIL);
  IcfxObject* clone = reinterpret_cast<IcfxObject*>(1);
  EXPECT_EQ(c->Clone(1, &clone), E_FAIL);
  EXPECT_EQ(clone, nullptr);
  uint32_t access = 0;
  EXPECT_EQ(c->GetAccess(&access), S_OK);
  EXPECT_EQ(access, 25u);
  IcfxEnumID* ids = reinterpret_cast<IcfxEnumID*>(1);
  // The attribute is a reference array, and the class still refuses to list it as an enumeration.
  EXPECT_EQ(c->GetReferenceArrayAsEnum(nullptr, kExternalDependencies, &ids), CFX_E_TYPEMISMATCH);
  EXPECT_EQ(ids, nullptr);
  int32_t classID = 0;
  EXPECT_EQ(c->GetDatabaseClassID(&classID), S_OK);
  EXPECT_EQ(classID, kDisplayedID);
  EXPECT_EQ(c->GetDatabaseClassID(nullptr), E_POINTER);
  IcfxClass* self = nullptr;
  EXPECT_EQ(c->GetClass(&self), S_OK);
  EXPECT_EQ(self, static_cast<IcfxClass*>(c));
  // GetClass on a class answers the class itself with a reference added, which is given back here.
  self->Release();
  void* ex = nullptr;
  EXPECT_EQ(c->QueryInterface(IID_IcfxClassEx, nullptr), E_POINTER);
  EXPECT_EQ(c->QueryInterface(IID_CcfxOrbClass, &ex), S_OK);
  EXPECT_EQ(ex, static_cast<IcfxClassEx*>(c));
  // Returns the reference QueryInterface added. The one from ClassOf is still held, so the object
  // can be used until the last Release.
  c->Release();
  wchar_t* name = nullptr;
  EXPECT_EQ(c->GetName(&name), S_OK);
  EXPECT_STREQ(name, L"Displayed");
  cfxFree(name);
  c->Release();
}

TEST_F(ObjectModelTest, ClassReferenceArraysSkipMissingRecordsAndFollowTheStoredCount) {
  TOrbSwizzler<COrbPersistBase> first = AddRecord(kDisplayedID);
  TOrbSwizzler<COrbPersistBase> third = AddRecord(kDisplayedID);
  CcfxOrbClass* c = ClassOf(kDisplayedID);
  // The middle ID has no record behind it, so the stored count is 3 while two objects can be made.
  SetDependencies(c->GetRecord(), {first->getID(), 999999, third->getID()});
  uint32_t count = 0;
  // With capacity 0 a null array is allowed and the call just reports the stored count, the
  // missing record included. It is thus an upper limit for what a later call returns.
  EXPECT_EQ(c->GetReferenceArray(kExternalDependencies, 0, nullptr, &count), S_OK);
  EXPECT_EQ(count, 3u);
  // A capacity far beyond what is stored must not size anything.
  std::vector<IcfxObject*> objects(1000, nullptr);
  // S_FALSE says that a stored reference was skipped. The array has 1000 slots and the stated
  // capacity is far larger, which works because no more than the three stored references are
  // followed.
  EXPECT_EQ(c->GetReferenceArray(kExternalDependencies, 0x7FFFFFFF, objects.data(), &count), S_FALSE);
  ASSERT_EQ(count, 2u);
  int32_t id = 0;
  static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(objects[0]))->GetOrbID(&id);
  EXPECT_EQ(id, first->getID());
  // The gap is closed: the third stored reference lands in slot 1, directly after the first, so
  // positions in the array are not positions in the stored list.
  static_cast<CcfxOrbObject*>(static_cast<IcfxObjectWithOrbID*>(objects[1]))->GetOrbID(&id);
  EXPECT_EQ(id, third->getID());
  EXPECT_EQ(objects[2], nullptr);
  objects[0]->Release();
  objects[1]->Release();
  // With room for one, the search ends at the first record, before the missing one, so the answer
  // is S_OK although more is stored.
  EXPECT_EQ(c->GetReferenceArray(kExternalDependencies, 1, objects.data(), &count), S_OK);
  EXPECT_EQ(count, 1u);
  objects[0]->Release();
  EXPECT_EQ(c->GetReferenceArray(kIdentifierTag, 1, objects.data(), &count), CFX_E_TYPEMISMATCH);
  // The slot still held the pointer released above, so null here shows that a refused call clears
  // the slots it was given.
  EXPECT_EQ(objects[0], nullptr);
  // A null array is an error as soon as the capacity is not 0.
  EXPECT_EQ(c->GetReferenceArray(kExternalDependencies, 1, nullptr, &count), E_POINTER);
  c->Release();
}

TEST_F(ObjectModelTest, MetaAttributesDescribeTheirMember) {
  CcfxOrbClass* c = ClassOf(kDisplayedID);
  struct Case {
    uint32_t asked;
    uint32_t id;
    uint32_t type;
    uint32_t flags;
    const wchar_t* name;
  };
  // The base class ID is the one entry with flag 1. The cascade list is a plain array and comes
  // out as U32, so the type is taken from the element code in the tag and not from the base byte
  // alone.
  const Case cases[] = {
      {kExternalDependencies, kExternalDependencies, cfxReferenceArrayType, 0, L"Dependencies"},
      {kBaseClassTag, kBaseClassTag, cfxGuidType, 1, L"Base Class ID"},
      {kIdentifierTag, kIdentifierTag, cfxGuidType, 0, L"Identifier"},
      {kCascadeListTag, kCascadeListTag, cfxU32ArrayType, 0, L"UI Cascade List"},
      {kDisplayNameTag, kDisplayNameTag, cfxStringType, 0, L"Display Name"},
  };
  for (const Case& k : cases) {
    IcfxMetaAttribute* meta = nullptr;
    ASSERT_EQ(c->GetMetaAttribute(k.asked, &meta), S_OK);
    uint32_t value = 0;
    EXPECT_EQ(meta->GetID(&value), S_OK);
    EXPECT_EQ(value, k.id);
    EXPECT_EQ(meta->GetType(&value), S_OK);
    EXPECT_EQ(value, k.type);
    EXPECT_EQ(meta->GetFlags(&value), S_OK);
    EXPECT_EQ(value, k.flags);
    wchar_t* name = nullptr;
    EXPECT_EQ(meta->GetName(&name), S_OK);
    EXPECT_STREQ(name, k.name);
    // GetName returns a new copy on each call, which the caller frees.
    cfxFree(name);
    EXPECT_EQ(meta->GetName(nullptr), E_POINTER);
    meta->Release();
  }
  IcfxMetaAttribute* none = reinterpret_cast<IcfxMetaAttribute*>(1);
  // The top byte 0x58 is a valid U32 type, but no member has this tag. The answer therefore
  // depends on the members of the class and not on the form of the tag.
  EXPECT_EQ(c->GetMetaAttribute(0x58C07777, &none), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(none, nullptr);
  c->Release();
}

// The parts have no names in the stream, so they must be read in the order written: marker, class
// GUID, name, parent GUID, record ID, then the attributes and the values, each led by a count. One
// read too many or too few shifts everything after it.
TEST_F(ObjectModelTest, ClassStreamCarriesIdentityOwnAttributesAndValues) {
  CcfxOrbClass* root = ClassOf(kConfiguredID);
  CcfxOutputStream out;
  ASSERT_EQ(root->Save(&out), S_OK);
  CcfxInputStream in(out.Size(), out.Data());
  uint32_t marker = 0;
  ASSERT_EQ(in.ReadU32(&marker), S_OK);
  EXPECT_EQ(marker, 1u);
  GUID id{};
  ASSERT_EQ(in.ReadGuid(&id), S_OK);
  EXPECT_TRUE(SameGuid(id, CoreClassGuid(kConfiguredID)));
  wchar_t* name = nullptr;
  ASSERT_EQ(in.ReadString(&name), S_OK);
  EXPECT_STREQ(name, L"Configured");
  cfxFree(name);
  // Starts as another GUID, so the nil parent found below must have come from the stream.
  GUID base = kSomeGuid;
  ASSERT_EQ(in.ReadGuid(&base), S_OK);
  EXPECT_TRUE(SameGuid(base, GUID{})) << "a root class has the nil parent";
  int32_t recordID = 0;
  ASSERT_EQ(in.ReadI32(&recordID), S_OK);
  EXPECT_EQ(recordID, root->GetRecord()->getID());
  // Every attribute of the root class is its own; the flags mark the
  // class-level one.
  uint32_t own = 0;
  ASSERT_EQ(in.ReadU32(&own), S_OK);
  EXPECT_EQ(own, 5u);
  EXPECT_EQ(int32_t(own), root->GetOwnAttributeCount());
  std::vector<uint32_t> flagged;
  // An attribute is its tag, name, type and flags. The name and the type are read just to move on
  // to the next field.
  for (uint32_t i = 0; i < own; ++i) {
    uint32_t attribute = 0;
    int32_t type = 0;
    int32_t flags = 0;
    ASSERT_EQ(in.ReadU32(&attribute), S_OK);
    ASSERT_EQ(in.ReadString(&name), S_OK);
    cfxFree(name);
    ASSERT_EQ(in.ReadI32(&type), S_OK);
    ASSERT_EQ(in.ReadI32(&flags), S_OK);
    if (flags != 0) flagged.push_back(attribute);
  }
  EXPECT_EQ(flagged, std::vector<uint32_t>{kBaseClassTag});
  uint32_t values = 0;
  ASSERT_EQ(in.ReadU32(&values), S_OK);
  EXPECT_EQ(values, 5u);
  // Starts at 0 so that the first tag passes; after that, an equal or smaller tag fails, which
  // also rules out duplicates.
  uint32_t previous = 0;
  for (uint32_t i = 0; i < values; ++i) {
    uint32_t attribute = 0;
    ASSERT_EQ(in.ReadULong(&attribute), S_OK);
    // The stream carries external tags but is sorted by the internal ones, and the two orders can
    // differ. The dependencies are 0xEEC00005 outside and 0xE2C0C005 inside, so they sort before
    // 0xE2C0E001 internally and after it externally.
    EXPECT_GT(cfxAttributeIDExternalToInternal(attribute), previous) << "ascending internal tags";
    previous = cfxAttributeIDExternalToInternal(attribute);
    CcfxValue holder;
    // Takes exactly one value from the stream, whatever its type, and so leaves the reader at the
    // next tag. A failure stops the test because the later reads would be out of step.
    ASSERT_EQ(cfxLoadValue(&in, &holder), S_OK) << std::hex << attribute;
    if (attribute == kIdentifierTag) {
      ASSERT_EQ(holder.type, cfxGuidType);
      EXPECT_TRUE(SameGuid(*holder.payload.guid, CoreClassGuid(kConfiguredID)));
    }
  }
  root->Release();
}

TEST_F(ObjectModelTest, AClassWhoseRecordAReloadCannotFindKeepsItsRecord) {
  CcfxOrbClass* displayed = ClassOf(kDisplayedID);
  COrbPersistBase* before = displayed->GetRecord();
  EXPECT_EQ(displayed->ReloadPersist(database), S_OK);
  EXPECT_EQ(displayed->GetRecord()->getID(), before->getID());
  // A second, newly created database without the class's record. It uses its own file next to the
  // fixture's, so the first one is not touched.
  TOrbSwizzler<COrbDatabaseBase> other(new COrbDatabaseBase);
  ASSERT_EQ(other->open(COrbString((path + ".other").c_str()), kOrbPermReadWrite, true), 0);
  // Not finding the record is not an error: the answer is S_OK and the class goes on with the
  // record it had, checked by pointer below.
  EXPECT_EQ(displayed->ReloadPersist(other), S_OK);
  EXPECT_EQ(displayed->GetRecord(), before);
  cfxID id{};
  // The identity is read again to show that the kept record is still usable and not just still
  // pointed at.
  EXPECT_EQ(displayed->GetID(&id), S_OK);
  EXPECT_TRUE(SameGuid(id, CoreClassGuid(kDisplayedID)));
  other.clear();
  displayed->Release();
}

}  // namespace
}  // namespace cfxtest
