// Attribute values read and written as text through an object's interfaces,
// with the type its class declares.
#include <gtest/gtest.h>

#include <string>

#include "source/Common/cfxAttributeText.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "tests/source/Common/FakeObject.h"

namespace {

using cfxtest::FakeObject;

// Every byte of Data1 differs, as do those of Data2, Data3 and Data4, so a swapped byte or field
// would show in the text. Data4 spans the last two groups: its first two bytes give 0123, the
// other six 456789ABCDEF.
const GUID kGuid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const wchar_t kGuidText[] = L"{01234567-89AB-CDEF-0123-456789ABCDEF}";
const wchar_t kNilText[] = L"{00000000-0000-0000-0000-000000000000}";

// Each test declares attributes on object_ and runs the conversion functions against it; target_
// is what reference attributes point to, and its kGuid is the text expected for them.
class AttributeText : public testing::Test {
 protected:
  void SetUp() override {
    object_ = new FakeObject();
    target_ = new FakeObject(kGuid);
  }
  // Both releases must come before the count: an object that the tested code still holds a
  // reference to then stays alive and fails the check.
  void TearDown() override {
    object_->Release();
    target_->Release();
    EXPECT_EQ(FakeObject::Live(), 0) << "a reference was not given back";
  }

  // Returns the attribute by reference so that the caller can set its value or getResult in the
  // same statement; a caller that sets neither tests the default value.
  FakeObject::Attribute& Add(cfxAttributeID id, uint32_t type) {
    FakeObject::Attribute& attribute = object_->attributes[id];
    attribute.type = type;
    return attribute;
  }

  // The text and the result; "(untouched)" when the output was not written.
  std::pair<HRESULT, std::wstring> Read(cfxAttributeID id) {
    // A non-null marker tells an output left alone from one set to null. It is compared before any
    // use, so it is never dereferenced or freed.
    wchar_t* text = reinterpret_cast<wchar_t*>(0x10);
    const HRESULT result = cfxGetAttributeValueAsString(object_, id, &text);
    if (text == reinterpret_cast<wchar_t*>(0x10)) return {result, L"(untouched)"};
    std::wstring value = text == nullptr ? L"(null)" : text;
    cfxFree(text);
    return {result, value};
  }

  FakeObject* object_ = nullptr;
  FakeObject* target_ = nullptr;
};

TEST_F(AttributeText, EachTypeReadsAsText) {
  // Written as a subtraction because 2147483648 does not fit in an int.
  Add(1, cfxI32Type).i32 = -2147483647 - 1;
  Add(2, cfxU32Type).u32 = 4294967295u;
  Add(3, cfxF64Type).f64 = 0.1;
  Add(4, cfxStringType).string = L"text";
  Add(5, cfxStringType).string = nullptr;
  Add(6, cfxReferenceType).reference = target_;
  Add(7, cfxReferenceType);
  Add(8, cfxGuidType).guid = kGuid;
  Add(9, cfxI32ArrayType).i32s = {1, 2};
  Add(10, cfxU32ArrayType).u32s = {4294967295u};
  Add(11, cfxF64ArrayType).f64s = {1.5, -0.25, 1e20};
  Add(12, cfxStringArrayType).strings = {L"a", L"", L"c d"};
  // A null element reads as NULL inside an array, while the single null reference of attribute 7
  // reads as the nil GUID.
  Add(13, cfxReferenceArrayType).references = {target_, nullptr};
  Add(14, cfxGuidArrayType).guids = {kGuid, GUID{}};
  Add(15, cfxI32ArrayType);
  Add(16, cfxBlobType);
  Add(17, cfxFastReferenceType);
  Add(18, 99);
  // A failing getter must have its own result passed on, with the output left unwritten.
  Add(19, cfxI32Type).getResult = CFX_E_NOOBJECT;
  Add(20, cfxI32ArrayType).getResult = CFX_E_NOOBJECT;
  Add(21, cfxReferenceType).getResult = CFX_E_NOOBJECT;

  const std::pair<cfxAttributeID, std::pair<HRESULT, std::wstring>> cases[] = {
      {1, {S_OK, L"-2147483648"}},
      {2, {S_OK, L"4294967295"}},
      {3, {S_OK, L"0.1"}},
      {4, {S_OK, L"text"}},
      {5, {S_OK, L""}},
      {6, {S_OK, kGuidText}},
      {7, {S_OK, kNilText}},  // an empty reference
      {8, {S_OK, kGuidText}},
      {9, {S_OK, L"{1,2}"}},
      {10, {S_OK, L"{4294967295}"}},
      {11, {S_OK, L"{1.5,-0.25,1e+20}"}},
      {12, {S_OK, L"{a,,c d}"}},
      {13, {S_OK, std::wstring(L"{") + kGuidText + L",NULL}"}},
      {14, {S_OK, std::wstring(L"{") + kGuidText + L"," + kNilText + L"}"}},
      {15, {S_OK, L"{}"}},
      {16, {E_FAIL, L"(untouched)"}},  // a blob has no text form
      {17, {E_FAIL, L"(untouched)"}},
      {18, {E_FAIL, L"(untouched)"}},
      {19, {CFX_E_NOOBJECT, L"(untouched)"}},
      {20, {CFX_E_NOOBJECT, L"(untouched)"}},
      {21, {CFX_E_NOOBJECT, L"(untouched)"}},
      {22, {CFX_E_NOATTRIBUTE, L"(untouched)"}},  // the class does not declare it
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(Read(id), expected) << "attribute " << id;
  // Attributes 6 and 13 both hand out target_; a count of 1, the fixture's own, shows that reading
  // them gave back what it took.
  EXPECT_EQ(target_->references(), 1);
}

TEST_F(AttributeText, ArraysAppendToTheCallersText) {
  Add(1, cfxI32ArrayType).i32s = {7};
  Add(2, cfxI32ArrayType).getResult = CFX_E_NOOBJECT;
  zk::qal::String text(L"x=");
  EXPECT_EQ(cfxGetArrayValueAsString(object_, 1, cfxI32ArrayType, text), S_OK);
  EXPECT_EQ(cfxGetArrayValueAsString(object_, 2, cfxI32ArrayType, text), CFX_E_NOOBJECT);
  EXPECT_EQ(cfxGetArrayValueAsString(object_, 1, cfxI32Type, text), E_FAIL);
  // The three calls append in turn: {7} for the value, {} for the failed get and {} for the type
  // that is no array. A failure therefore still adds its braces.
  EXPECT_EQ(std::wstring(text.c_str()), L"x={7}{}{}");
}

TEST_F(AttributeText, TextSetsTheDeclaredType) {
  Add(1, cfxI32Type);
  Add(2, cfxU32Type);
  Add(3, cfxF64Type);
  Add(4, cfxStringType);
  Add(6, cfxGuidType);
  Add(7, cfxBlobType);
  Add(8, cfxI32ArrayType);
  Add(9, cfxReferenceType);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 1, L"-99999999999"), S_OK);
  EXPECT_EQ(object_->attributes[1].i32, INT32_MIN);  // the 32-bit parse saturates
  // A negative number wraps for the unsigned type instead of saturating: -1 becomes 2^32 - 1.
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 2, L"-1"), S_OK);
  EXPECT_EQ(object_->attributes[2].u32, 4294967295u);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 3, L"2.5e-3"), S_OK);
  EXPECT_EQ(object_->attributes[3].f64, 2.5e-3);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 4, L"words"), S_OK);
  EXPECT_EQ(std::wstring(object_->attributes[4].string), L"words");
  // The GUID is accepted without braces and in lower case.
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 6, L"01234567-89ab-cdef-0123-456789abcdef"), S_OK);
  EXPECT_EQ(object_->attributes[6].guid.Data1, kGuid.Data1);
  EXPECT_EQ(object_->attributes[6].guid.Data4[7], kGuid.Data4[7]);
  // The count taken here must not change below: a type without a text form, the undeclared
  // attribute 5 and null arguments are all refused before any setter runs.
  const size_t sets = object_->setCalls.size();
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 7, L"1"), E_FAIL);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 8, L"1"), E_FAIL);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 9, L"1"), E_FAIL);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 5, L"1"), CFX_E_NOATTRIBUTE);
  EXPECT_EQ(cfxSetAttributeValueFromString(object_, 1, nullptr), E_POINTER);
  EXPECT_EQ(cfxSetAttributeValueFromString(nullptr, 1, L"1"), E_POINTER);
  EXPECT_EQ(object_->setCalls.size(), sets);
}

}  // namespace
