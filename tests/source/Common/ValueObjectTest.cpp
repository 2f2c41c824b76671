// Values read from and written to an object's attributes, against a fake
// object that records its setter calls and a fake storage that resolves
// references: every interface fetched is released again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/Common/CcfxOutputStream.h"
#include "source/Common/CcfxValue.h"
#include "source/Common/cfxValueFunctions.h"
#include "tests/source/Common/FakeObject.h"
#include "tests/source/Common/FakeStorage.h"
#include "tests/source/Common/StreamBytes.h"
#include "tests/source/Common/ValueSamples.h"

namespace {

using cfxtest::Bare;
using cfxtest::Block;
using cfxtest::FakeObject;
using cfxtest::Hex;
using cfxtest::Letter;
using cfxtest::Reference;
using cfxtest::Saved;

// Puts one space between calls and none at the ends. No calls at all give an empty string, which
// is what the cases expect when no setter may be reached.
std::string Joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& call : calls) text += (text.empty() ? "" : " ") + call;
  return text;
}

// The object A with its storage, which also holds B, C and the temporary
// object T; X is an ID nothing answers to.
class ValueObjects : public testing::Test {
 protected:
  // The four objects are made by the member initializers, before this runs, so 4 is taken off to
  // get the number alive before the fixture existed.
  void SetUp() override {
    liveBefore_ = FakeObject::Live() - 4;
    // A plain table from ID to object. X is left out on purpose, so looking it up fails.
    storage_.objects = {{Letter('A'), a_}, {Letter('B'), b_}, {Letter('C'), c_}, {Letter('T'), t_}};
    // T can be found in the storage yet is marked temporary, which is what separates cfxSetValue
    // from cfxSetValueNoTemporaryChecking in the tests below.
    storage_.temporary.insert(Letter('T'));
    // Only A gets a storage, because it is the only object whose attributes are read or set.
    a_->storage = &storage_;
  }
  void TearDown() override {
    // The one reference left is the test's own from new. This has to be checked before the Release
    // below, which gives up that reference and ends the object.
    for (FakeObject* o : {a_, b_, c_, t_}) EXPECT_EQ(o->references(), 1) << "a reference was not released";
    // The storage is a member and not a counted object of the test, so its balance is 0: whatever
    // the code under test took, it gave back.
    EXPECT_EQ(storage_.references(), 0);
    for (FakeObject* o : {a_, b_, c_, t_}) o->Release();
    EXPECT_EQ(FakeObject::Live(), liveBefore_);
  }

  // Returns the attribute with the given ID, making it on first use, and sets its type. The
  // contents of an existing attribute are kept, so later calls can change or inspect one that was
  // set up before.
  FakeObject::Attribute& Attribute(cfxAttributeID id, uint32_t type) {
    FakeObject::Attribute& attribute = a_->attributes[id];
    attribute.type = type;
    return attribute;
  }

  int liveBefore_ = 0;
  FakeObject* a_ = new FakeObject(Letter('A'));
  FakeObject* b_ = new FakeObject(Letter('B'));
  FakeObject* c_ = new FakeObject(Letter('C'));
  FakeObject* t_ = new FakeObject(Letter('T'));
  // Held by value, so it is still there when TearDown checks its count.
  cfxtest::FakeStorage storage_;
};

// Attributes given a type but no contents (5, 8, 10, 17, 18) are the empty or null form of that
// type, and 99 is never declared. Each value read is compared by its stream form, which starts
// with the type code and holds numbers in little-endian order: -4 is 0xFFFFFFFC and so reads
// fcffffff.
TEST_F(ValueObjects, GettingEveryTypeFromItsAttribute) {
  Attribute(1, cfxI32Type).i32 = -4;
  Attribute(2, cfxU32Type).u32 = 9;
  Attribute(3, cfxF64Type).f64 = 0.5;
  Attribute(4, cfxStringType).string = L"ab";
  Attribute(5, cfxStringType);
  Attribute(6, cfxGuidType).guid = Letter('G');
  Attribute(7, cfxReferenceType).reference = b_;
  Attribute(8, cfxReferenceType);
  Attribute(9, cfxBlobType).bytes = {1, 2, 3};
  Attribute(10, cfxBlobType);
  Attribute(11, cfxI32ArrayType).i32s = {1, -2};
  Attribute(12, cfxU32ArrayType).u32s = {3};
  Attribute(13, cfxF64ArrayType).f64s = {-2.5};
  Attribute(14, cfxStringArrayType).strings = {L"x", L""};
  Attribute(15, cfxGuidArrayType).guids = {Letter('G')};
  Attribute(16, cfxReferenceArrayType).references = {b_, nullptr, c_};
  Attribute(17, cfxReferenceArrayType);
  Attribute(18, cfxI32ArrayType);
  Attribute(19, cfxFastReferenceType);
  struct Case {
    cfxAttributeID id;
    cfxAttributeType type;  // 0: the declared type
    HRESULT result;
    std::string hex;
  };
  // 32 digits are the 16 bytes of a nil ID.
  const std::string nil(32, '0');
  // The letter G is 0x47, held in the first field of the GUID and so written with its low byte
  // first.
  const std::string g = "47000000 0000 0000 0000000000000000";
  // 40 digits are the 20 bytes that follow the ID in each record of a saved reference array. A
  // single reference is saved as its ID alone.
  const std::string noBytes(40, '0');
  // Attribute 16 shows that a null entry is kept as a record with a nil ID, so the count stays 3
  // and later entries keep their places.
  const Case cases[] = {
      {1, cfxUnspecifiedType, S_OK, "01 fcffffff"},
      {1, cfxI32Type, S_OK, "01 fcffffff"},
      {2, cfxUnspecifiedType, S_OK, "02 09000000"},
      {3, cfxUnspecifiedType, S_OK, "03 000000000000e03f"},
      {4, cfxUnspecifiedType, S_OK, "04 02000000 61006200"},
      {5, cfxUnspecifiedType, S_OK, "04 00000000"},
      {6, cfxUnspecifiedType, S_OK, "06" + g},
      {7, cfxUnspecifiedType, S_OK, "05 42000000 0000 0000 0000000000000000"},
      {8, cfxUnspecifiedType, S_OK, "05" + nil},
      {9, cfxUnspecifiedType, S_OK, "07 03000000 010203"},
      {10, cfxUnspecifiedType, S_OK, "07 00000000"},
      {11, cfxUnspecifiedType, S_OK, "08 02000000 01000000 feffffff"},
      {12, cfxUnspecifiedType, S_OK, "09 01000000 03000000"},
      {13, cfxUnspecifiedType, S_OK, "0a 01000000 00000000000004c0"},
      {14, cfxUnspecifiedType, S_OK, "0b 02000000 01000000 7800 00000000"},
      {15, cfxUnspecifiedType, S_OK, "0d 01000000" + g},
      {16, cfxUnspecifiedType, S_OK,
       "0c 03000000 42000000 0000 0000 0000000000000000" + noBytes + nil + noBytes +
           "43000000 0000 0000 0000000000000000" + noBytes},
      {17, cfxUnspecifiedType, S_OK, "0c 00000000"},
      {18, cfxUnspecifiedType, S_OK, "08 00000000"},
      {19, cfxUnspecifiedType, S_OK, "0e"},
      {99, cfxUnspecifiedType, CFX_E_NOATTRIBUTE, "00"},  // no declared type: nothing read
      {99, cfxI32Type, CFX_E_NOATTRIBUTE, "01 00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "attribute " << c.id << " as type " << c.type);
    // An unspecified type makes cfxGetValue take the attribute's declared type. A given type is
    // kept even when the read fails, so attribute 99 asked for as i32 ends as an i32 of 0.
    CcfxValue value(c.type);
    EXPECT_EQ(cfxGetValue(a_, c.id, &value), c.result);
    EXPECT_EQ(Saved(value), Hex(c.hex));
  }

  // A reference that cannot be read is the nil id and the getter's failure.
  Attribute(7, cfxReferenceType).getResult = E_UNEXPECTED;
  // A constructor cannot return the failure, so it shows only in the value, which still gets a
  // record of its own.
  CcfxValue failed(a_, 7, cfxUnspecifiedType);
  ASSERT_NE(failed.payload.reference, nullptr);
  EXPECT_EQ(Saved(failed), Hex("05" + nil));
  EXPECT_EQ(failed.payload.reference->object, nullptr);
  EXPECT_EQ(cfxGetValue(nullptr, 1, &failed), E_POINTER);
}

TEST_F(ValueObjects, SettingEveryTypeThroughItsSetter) {
  // The blob attributes are declared in advance because the fake's clientBlob flag decides which
  // call is recorded. The other cases use IDs that A has no attribute for yet.
  Attribute(9, cfxBlobType);
  FakeObject::Attribute& clientBlob = Attribute(10, cfxBlobType);
  clientBlob.clientBlob = true;
  // An empty calls text means the failure came before any setter was reached.
  struct Case {
    const char* name;
    cfxAttributeID id;
    CcfxValue value;
    HRESULT result;
    const char* calls;
  };
  // A reference array is resolved completely before its setter is called, so one bad ID after a
  // good one leaves the attribute untouched. The good one was already fetched by then, and
  // TearDown notices if it is not released. A count of 0xFFFFFFFF marks a temporary array and must
  // never be taken for a number of records.
  const Case cases[] = {
      {"i32", 1, CcfxValue(int32_t{-4}), S_OK, "SetI32(1,-4)"},
      {"u32", 2, CcfxValue(uint32_t{9}), S_OK, "SetU32(2,9)"},
      {"f64", 3, CcfxValue(0.5), S_OK, "SetF64(3,0.5)"},
      {"string", 4, CcfxValue(L"ab"), S_OK, "SetString(4,ab)"},
      {"null string as empty", 4, CcfxValue(static_cast<const wchar_t*>(nullptr)), S_OK, "SetString(4,)"},
      {"GUID", 6, CcfxValue(Letter('G')), S_OK, "SetGuid(6,G)"},
      {"GUID without a record", 6, Bare(cfxGuidType), S_OK, "SetGuid(6,nil)"},
      {"blob", 9, CcfxValue(2u, Block<unsigned char>({1, 2})), S_OK, "SetBytes(2)"},
      {"blob of the client", 10, CcfxValue(2u, Block<unsigned char>({1, 2})), S_OK, "SetBytesOrClear(2)"},
      {"empty blob of the client", 10, Bare(cfxBlobType), S_OK, "SetBytesOrClear(0)"},
      {"i32 array", 11, CcfxValue(2u, Block<int32_t>({1, -2})), S_OK, "SetI32Array(11,[1,-2])"},
      {"u32 array", 12, CcfxValue(1u, Block<uint32_t>({3})), S_OK, "SetU32Array(12,[3])"},
      {"f64 array", 13, CcfxValue(1u, Block<double>({-2.5})), S_OK, "SetF64Array(13,[-2.5])"},
      {"string array", 14, CcfxValue(2u, cfxtest::Strings({L"x", L""})), S_OK, "SetStringArray(14,[x,])"},
      {"GUID array", 15, CcfxValue(2u, Block<GUID>({Letter('G'), kCfxNilID})), S_OK, "SetGuidArray(15,[G,nil])"},
      {"empty GUID array", 15, Bare(cfxGuidArrayType), S_OK, "SetGuidArray(15,[])"},
      {"reference", 7, CcfxValue(Reference(Letter('B'))), S_OK, "SetReference(7,B)"},
      {"nil reference: no lookup", 7, CcfxValue(Reference(kCfxNilID)), S_OK, "SetReference(7,null)"},
      {"reference without a record", 7, Bare(cfxReferenceType), S_OK, "SetReference(7,null)"},
      {"missing reference", 7, CcfxValue(Reference(Letter('X'))), CFX_E_NOOBJECT, ""},
      {"temporary object", 7, CcfxValue(Reference(Letter('T'))), CFX_E_NOOBJECT, ""},
      {"reference array, a nil id of no object as a null entry", 16,
       CcfxValue(3u, Block<cfxReference>({Reference(Letter('B')), Reference(kCfxNilID), Reference(Letter('C'))})),
       S_OK, "SetReferenceArray(16,[B,null,C])"},
      {"reference array with a missing id sets nothing", 16,
       CcfxValue(2u, Block<cfxReference>({Reference(Letter('B')), Reference(Letter('X'))})), CFX_E_NOOBJECT, ""},
      {"reference array with a temporary object sets nothing", 16,
       CcfxValue(2u, Block<cfxReference>({Reference(Letter('B')), Reference(Letter('T'))})), CFX_E_NOOBJECT, ""},
      {"empty reference array", 16, Bare(cfxReferenceArrayType), S_OK, "SetReferenceArray(16,[])"},
      {"temporary reference array", 16, CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)), E_FAIL, ""},
      {"no type", 1, CcfxValue(), E_FAIL, ""},
      {"unknown type", 1, Bare(cfxFastReferenceType), E_FAIL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared before each of the two calls, so that the second cannot pass on the first
    // one's entry.
    a_->calls.clear();
    EXPECT_EQ(cfxSetValue(a_, c.id, &c.value), c.result);
    EXPECT_EQ(Joined(a_->calls), c.calls);
    a_->calls.clear();
    // The overload with the value first has to behave the same in every case, failures included.
    EXPECT_EQ(cfxSetValue(&c.value, a_, c.id), c.result);
    EXPECT_EQ(Joined(a_->calls), c.calls);
  }
  // The last blob case wrote no bytes after an earlier one had written two, so the attribute must
  // have been emptied.
  EXPECT_EQ(Attribute(10, cfxBlobType).bytes.size(), 0u);

  // A failure of the storage other than a missing object ends the call.
  storage_.failures[kCfxNilID] = E_UNEXPECTED;
  a_->calls.clear();
  const CcfxValue nilFails(2u, Block<cfxReference>({Reference(Letter('B')), Reference(kCfxNilID)}));
  EXPECT_EQ(cfxSetValue(a_, 16, &nilFails), E_UNEXPECTED);
  EXPECT_EQ(Joined(a_->calls), "");
}

// Without temporary checking a reference finds temporary objects, and a
// reference array leaves out the records whose lookup fails.
TEST_F(ValueObjects, SettingWithoutTemporaryChecking) {
  struct Case {
    const char* name;
    CcfxValue value;
    HRESULT result;
    const char* calls;
  };
  // The array case drops X and closes the gap: four records B, X, T, nil become the three entries
  // B, T, null. If every lookup fails, an empty array is set and the call still succeeds, whereas
  // a single missing reference is an error.
  const Case cases[] = {
      {"temporary object", CcfxValue(Reference(Letter('T'))), S_OK, "SetReference(7,T)"},
      {"missing reference", CcfxValue(Reference(Letter('X'))), CFX_E_NOOBJECT, ""},
      {"nil reference", CcfxValue(Reference(kCfxNilID)), S_OK, "SetReference(7,null)"},
      {"reference array", CcfxValue(4u, Block<cfxReference>({Reference(Letter('B')), Reference(Letter('X')),
                                                            Reference(Letter('T')), Reference(kCfxNilID)})),
       S_OK, "SetReferenceArray(7,[B,T,null])"},
      {"every record missing", CcfxValue(1u, Block<cfxReference>({Reference(Letter('X'))})), S_OK,
       "SetReferenceArray(7,[])"},
      {"empty reference array", Bare(cfxReferenceArrayType), S_OK, "SetReferenceArray(7,[])"},
      {"temporary reference array", CcfxValue(0xFFFFFFFFu, static_cast<cfxReference*>(nullptr)), E_FAIL, ""},
      {"other types as cfxSetValue", CcfxValue(int32_t{5}), S_OK, "SetI32(7,5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_->calls.clear();
    // All types go to attribute 7, which is enough because the recorded call names the setter as
    // well as the ID.
    EXPECT_EQ(cfxSetValueNoTemporaryChecking(a_, 7, &c.value), c.result);
    EXPECT_EQ(Joined(a_->calls), c.calls);
    a_->calls.clear();
    EXPECT_EQ(cfxSetValueNoTemporaryChecking(&c.value, a_, 7), c.result);
    EXPECT_EQ(Joined(a_->calls), c.calls);
  }
}

// What is read back from an attribute that was set is the value that was set.
TEST_F(ValueObjects, AValueSetIsTheValueGot) {
  // C stands before B so that a lost or sorted order would show.
  const CcfxValue values[] = {
      CcfxValue(L"text"),
      CcfxValue(3u, Block<double>({1, 2, 3})),
      CcfxValue(2u, Block<cfxReference>({Reference(Letter('C')), Reference(Letter('B'))})),
  };
  // Each value gets an ID of its own, so nothing left by an earlier type can make a later one
  // pass.
  cfxAttributeID id = 20;
  for (const CcfxValue& value : values) {
    SCOPED_TRACE(id);
    ASSERT_EQ(cfxSetValue(a_, id, &value), S_OK);
    // Read with no type given, so the type must come from what the setter left on the attribute.
    CcfxValue got(a_, id, cfxUnspecifiedType);
    // References are compared by ID alone, so the object pointer filled in by reading does not
    // matter.
    EXPECT_TRUE(cfxIsEqualValue(&got, &value));
    ++id;
  }
}

}  // namespace
