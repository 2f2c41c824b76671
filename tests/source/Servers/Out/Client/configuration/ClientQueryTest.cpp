// The client query: its terms and record, its refusals, and Matches against a
// stand-in object whose class chain and values the cases choose.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/configuration/CcfxClientQuery.h"
#include "tests/source/Common/InterfaceStubs.h"
#include "tests/source/Servers/Out/Client/configuration/ForeignQuery.h"

// The n-th point passed from the moment it is set (counting from 1) acts, as
// an exhausted heap would; 0 leaves every point alone.
static int g_failAt = 0;
// Points passed since the last reset. It has to be set back to 0 whenever g_failAt is set, because
// a count already beyond g_failAt would never equal it again.
static int g_passed = 0;

// Called at each point with its name, which is ignored. The equality makes one setting fail once:
// with g_failAt 2 the first call returns 0, the second throws and the third returns 0 again. While
// g_failAt is 0 the count stands still.
extern "C" int32_t cfxTestHook(const char*) {
  if (g_failAt != 0 && ++g_passed == g_failAt) throw std::bad_alloc();
  return 0;
}

namespace {

// The three classes of the cases: ObjectFake is of class kDerived, counts as a kBase through
// IsType, and is no kOther.
constexpr cfxID kBase = {0xb0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr cfxID kDerived = {0xd0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr cfxID kOther = {0xe0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

// A class that answers only its ID.
class ClassStub : public IcfxClass {
 public:
  explicit ClassStub(const cfxID& id) : id_(id) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Constant counts: the stub lives as a member of ObjectFake, so references neither extend its
  // life nor end it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT GetID(cfxID* out) override {
    *out = id_;
    return S_OK;
  }
// Gives a method its whole body, placed after override. The variadic parameter list lets the macro
// be used with empty parentheses.
#define NOTIMPL(...) \
  { return E_NOTIMPL; }
  HRESULT GetClass(IcfxClass**) override NOTIMPL();
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override NOTIMPL();
  HRESULT Check(IcfxError**) override NOTIMPL();
  HRESULT Commit(IcfxError**) override NOTIMPL();
  HRESULT Revert() override NOTIMPL();
  HRESULT EnumAttributes(IcfxEnumAttributeID**) override NOTIMPL();
  HRESULT SetI32(cfxAttributeID, int32_t) override NOTIMPL();
  HRESULT SetU32(cfxAttributeID, uint32_t) override NOTIMPL();
  HRESULT SetF64(cfxAttributeID, double) override NOTIMPL();
  HRESULT SetGuid(cfxAttributeID, GUID) override NOTIMPL();
  HRESULT SetString(cfxAttributeID, const wchar_t*) override NOTIMPL();
  HRESULT SetBlob(cfxAttributeID, IcfxBlob*) override NOTIMPL();
  HRESULT SetReference(cfxAttributeID, IcfxObject*) override NOTIMPL();
  HRESULT SetI32Array(cfxAttributeID, uint32_t, int32_t*) override NOTIMPL();
  HRESULT SetU32Array(cfxAttributeID, uint32_t, uint32_t*) override NOTIMPL();
  HRESULT SetF64Array(cfxAttributeID, uint32_t, double*) override NOTIMPL();
  HRESULT SetGuidArray(cfxAttributeID, uint32_t, GUID*) override NOTIMPL();
  HRESULT SetStringArray(cfxAttributeID, uint32_t, wchar_t**) override NOTIMPL();
  HRESULT SetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**) override NOTIMPL();
  HRESULT GetI32(cfxAttributeID, int32_t*) override NOTIMPL();
  HRESULT GetU32(cfxAttributeID, uint32_t*) override NOTIMPL();
  HRESULT GetF64(cfxAttributeID, double*) override NOTIMPL();
  HRESULT GetGuid(cfxAttributeID, GUID*) override NOTIMPL();
  HRESULT GetString(cfxAttributeID, wchar_t**) override NOTIMPL();
  HRESULT GetBlob(cfxAttributeID, IcfxBlob**) override NOTIMPL();
  HRESULT GetReference(cfxAttributeID, IcfxObject**) override NOTIMPL();
  HRESULT GetI32Array(cfxAttributeID, uint32_t, int32_t*, uint32_t*) override NOTIMPL();
  HRESULT GetU32Array(cfxAttributeID, uint32_t, uint32_t*, uint32_t*) override NOTIMPL();
  HRESULT GetF64Array(cfxAttributeID, uint32_t, double*, uint32_t*) override NOTIMPL();
  HRESULT GetGuidArray(cfxAttributeID, uint32_t, GUID*, uint32_t*) override NOTIMPL();
  HRESULT GetStringArray(cfxAttributeID, uint32_t, wchar_t**, uint32_t*) override NOTIMPL();
  HRESULT GetReferenceArray(cfxAttributeID, uint32_t, IcfxObject**, uint32_t*) override NOTIMPL();
  HRESULT AddToReferenceArray(cfxAttributeID, IcfxObject*) override NOTIMPL();
  HRESULT RemoveFromReferenceArray(cfxAttributeID, IcfxObject*) override NOTIMPL();
  HRESULT GetReferenceArrayAsEnum(IcfxQuery*, cfxAttributeID, IcfxEnumID**) override NOTIMPL();
  HRESULT Clone(BOOL, IcfxObject**) override NOTIMPL();
  HRESULT GetAccess(uint32_t*) override NOTIMPL();
  HRESULT SetAccess(uint32_t) override NOTIMPL();
  HRESULT GetStorage(IcfxStorage**) override NOTIMPL();
  HRESULT GetName(wchar_t**) override NOTIMPL();
  HRESULT GetBaseClass(IcfxClass**) override NOTIMPL();
  HRESULT GetMetaAttribute(cfxAttributeID, IcfxMetaAttribute**) override NOTIMPL();
  HRESULT EnumMetaAttributes(IcfxEnumAttributeID**) override NOTIMPL();
#undef NOTIMPL

 private:
  cfxID id_;
};

// An object of class kDerived (derived from kBase) with typed values; a getter
// of another type answers CFX_E_TYPEMISMATCH, an absent attribute
// CFX_E_NOATTRIBUTE. The i32/u32 exchange is the real proxy's, so i32 and u32
// read the same slot here.
class ObjectFake : public cfxtest::ObjectStub {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // Tests create the fake on the stack, so a Release by the query must not delete it.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  // The object's own ID equals the unrelated class's ID. A query that compared the class with the
  // object's ID would therefore match in the case "unrelated class", which expects no match.
  HRESULT GetID(cfxID* out) override {
    *out = kOther;
    return S_OK;
  }
  // Hands out the member itself, so the pointer is good only as long as this fake exists.
  HRESULT GetClass(IcfxClass** out) override {
    *out = &class_;
    return S_OK;
  }
  // Answers the position of the first listed class the object belongs to: for {kOther, kBase} it
  // sets 1 and returns S_OK. With no hit it sets -1 and returns S_FALSE, which is a success code,
  // so callers have to look at more than FAILED.
  HRESULT IsType(uint32_t count, cfxID* classes, int32_t* out) override {
    // Counted before the failure is answered, so a test sees the failing calls too.
    ++isTypeCalls;
    if (isTypeFailure != S_OK) return isTypeFailure;
    for (uint32_t i = 0; i < count; ++i) {
      if (std::memcmp(&classes[i], &kBase, 16) == 0 || std::memcmp(&classes[i], &kDerived, 16) == 0) {
        *out = int32_t(i);
        return S_OK;
      }
    }
    *out = -1;
    return S_FALSE;
  }
  // The stored 0xFFFFFFFF of attribute 6 comes out as -1 here and unchanged from GetU32, which is
  // why both an i32 term of -1 and a u32 term of 0xFFFFFFFF match it.
  HRESULT GetI32(cfxAttributeID id, int32_t* out) override { return Read(id, 'i', [&](const Value& v) { *out = int32_t(v.u); }); }
  HRESULT GetU32(cfxAttributeID id, uint32_t* out) override { return Read(id, 'i', [&](const Value& v) { *out = v.u; }); }
  HRESULT GetF64(cfxAttributeID id, double* out) override { return Read(id, 'f', [&](const Value& v) { *out = v.f; }); }
  HRESULT GetGuid(cfxAttributeID id, GUID* out) override { return Read(id, 'g', [&](const Value& v) { *out = v.g; }); }
  HRESULT GetString(cfxAttributeID id, wchar_t** out) override {
    // The caller gets a duplicate instead of a pointer into the map.
    return Read(id, 's', [&](const Value& v) { cfxDuplicateString2(v.s.c_str(), out); });
  }

  struct Value {
    // The default argument is needed because the map's operator[] creates an empty Value before it
    // is assigned. Type 0 equals none of the letters the getters ask for.
    explicit Value(char t = 0) : type(t) {}
    char type;
    uint32_t u = 0;
    double f = 0;
    GUID g{};
    std::wstring s;
  };
  std::map<cfxAttributeID, Value> values;
  // Anything but S_OK makes IsType answer it at once, leaving its output untouched.
  HRESULT isTypeFailure = S_OK;
  int isTypeCalls = 0;

 private:
  // Looks for the attribute first and compares its type second, so a missing one is told apart
  // from one of another type. Fill runs only when both fit; on failure the caller's output keeps
  // its value.
  template <class Fill>
  HRESULT Read(cfxAttributeID id, char type, Fill fill) {
    const auto found = values.find(id);
    if (found == values.end()) return CFX_E_NOATTRIBUTE;
    if (found->second.type != type) return CFX_E_TYPEMISMATCH;
    fill(found->second);
    return S_OK;
  }
  ClassStub class_{kDerived};
};

// Holds the one reference Create hands out and releases it at the end of the scope. The
// constructor uses EXPECT because ASSERT returns from the function, which a constructor does not
// allow; the destructor therefore copes with a query that was not created.
struct QueryRef {
  CcfxClientQuery* query = nullptr;
  QueryRef(const cfxID& classID, BOOL subclasses, cfxQueryOperator op = 0) {
    EXPECT_EQ(CcfxClientQuery::Create(nullptr, classID, subclasses, op, "test", &query), S_OK);
  }
  ~QueryRef() {
    if (query != nullptr) query->Release();
  }
  CcfxClientQuery* operator->() const { return query; }
};

// Serves i32 and u32 values alike, since both getters read type 'i' from the same field.
ObjectFake::Value Number(uint32_t u) {
  ObjectFake::Value v{'i'};
  v.u = u;
  return v;
}
ObjectFake::Value Double(double f) {
  ObjectFake::Value v{'f'};
  v.f = f;
  return v;
}
ObjectFake::Value Text(const wchar_t* s) {
  ObjectFake::Value v{'s'};
  v.s = s;
  return v;
}
ObjectFake::Value Guid(const GUID& g) {
  ObjectFake::Value v{'g'};
  v.g = g;
  return v;
}

// The values kMatchCases is written against, with attribute IDs 1 to 6. Attribute 2 lies 1e-10
// above 1.0 to expose a comparison with a tolerance, 3 and 5 hold a sharp s whose folded form is
// longer than the original, and 6 has every bit set so that signed and unsigned reads differ.
// Changing a value here changes the expected results there.
ObjectFake SampleObject() {
  ObjectFake object;
  object.values[1] = Number(7);
  object.values[2] = Double(1.0000000001);
  object.values[3] = Text(L"Stra\u00dfe Abc");
  object.values[4] = Guid(kBase);
  object.values[5] = Text(L"\u00df");
  object.values[6] = Number(0xFFFFFFFFu);
  return object;
}

TEST(ClientQuery, StringTermsRefuseNullAndEmptyTextsAndAddNothing) {
  QueryRef query(kBase, 1);
  EXPECT_EQ(query->AddStringTerm(3, nullptr), E_POINTER);
  EXPECT_EQ(query->AddCaseInsensitiveStringTerm(3, nullptr), E_POINTER);
  EXPECT_EQ(query->AddStringTerm(3, L""), E_INVALIDARG);
  EXPECT_EQ(query->AddCaseInsensitiveStringTerm(3, L""), E_INVALIDARG);
  // The record lists terms only after this call, so without it the zero below would hold even if a
  // refused term had been added.
  query->PrepareTerms();
  EXPECT_EQ(query->Record()->termCount, 0u);
  EXPECT_EQ(query->Record()->terms, nullptr);
}

TEST(ClientQuery, PreparedRecordListsTheTermsInOrderWithOwnCopiesOfTexts) {
  // Subclasses 0 and operator 1 differ from what most tests pass, so the checks below show that
  // both reach the record.
  QueryRef query(kDerived, 0, 1);
  std::wstring text = L"abc";
  ASSERT_EQ(query->AddI32Term(1, -5), S_OK);
  ASSERT_EQ(query->AddI32Term(1, 6), S_OK);
  ASSERT_EQ(query->AddCaseInsensitiveStringTerm(3, text.c_str()), S_OK);
  ASSERT_EQ(query->AddStringTerm(3, text.c_str()), S_OK);
  ASSERT_EQ(query->AddGuidTerm(4, kBase), S_OK);
  ASSERT_EQ(query->AddF64Term(2, 0.5), S_OK);
  ASSERT_EQ(query->AddU32Term(6, 9), S_OK);
  // Before PrepareTerms the record sends nothing.
  EXPECT_EQ(query->Record()->termCount, 0u);
  // Changes the caller's buffer between adding and preparing: the record must still say "abc",
  // which proves that the text was copied when the term was added.
  text[0] = L'X';
  query->PrepareTerms();
  const cfxQuery* record = query->Record();
  EXPECT_EQ(std::memcmp(&record->classID, &kDerived, 16), 0);
  EXPECT_EQ(record->subclasses, 0);
  EXPECT_EQ(record->op, 1);
  ASSERT_EQ(record->termCount, 7u);
  const cfxQueryTerm* t = record->terms;
  // The type numbers the checks below fix: 1 for i32, 2 for u32, 3 for f64, 4 for strings of
  // either kind and 6 for GUIDs. The two string kinds differ only in caseSensitive.
  EXPECT_EQ(t[0].type, 1u);
  EXPECT_EQ(t[0].operand.i32, -5);
  EXPECT_EQ(t[1].operand.i32, 6);
  EXPECT_EQ(t[2].type, 4u);
  EXPECT_EQ(t[2].caseSensitive, 0);
  EXPECT_EQ(std::wstring(t[2].operand.string), L"abc");
  EXPECT_EQ(t[3].caseSensitive, 1);
  // Equal texts are not shared: each string term has a buffer of its own.
  EXPECT_NE(t[3].operand.string, t[2].operand.string);
  EXPECT_EQ(t[4].type, 6u);
  EXPECT_EQ(t[5].type, 3u);
  EXPECT_EQ(t[5].operand.f64, 0.5);
  EXPECT_EQ(t[6].type, 2u);
  EXPECT_EQ(t[6].operand.u32, 9u);
  // Only the term added by AddStringTerm, at index 3, carries the flag; the number and GUID terms
  // leave it 0 as well.
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(t[i].caseSensitive, i == 3 ? 1 : 0) << i;
  }
}

TEST(ClientQuery, FailedAppendsLeaveTheListAsItWas) {
  QueryRef query(kBase, 1);
  ASSERT_EQ(query->AddI32Term(1, 1), S_OK);
  // With point 1 both calls fail at their first allocation. With point 2 the string term gets past
  // its first point and fails at the second, while the u32 term has one point only and is added.
  // The list thus grows from one term to two.
  for (int point = 1; point <= 2; ++point) {
    g_failAt = point;
    g_passed = 0;
    const HRESULT string = query->AddStringTerm(3, L"x");
    // Armed anew for the second call: the string term has already moved the count up to the
    // failing point.
    g_failAt = point;
    g_passed = 0;
    const HRESULT number = query->AddU32Term(6, 2);
    // Switched off before the checks and PrepareTerms, so that nothing outside the two calls can
    // fail.
    g_failAt = 0;
    EXPECT_EQ(string, E_OUTOFMEMORY) << point;
    if (point == 1) {
      EXPECT_EQ(number, E_OUTOFMEMORY);
    }
  }
  query->PrepareTerms();
  // The one term from before, and the u32 term whose only point was passed
  // when the second point was asked to fail.
  ASSERT_EQ(query->Record()->termCount, 2u);
  // The second term is the u32 one, so the failed string terms left no half-built entry between
  // the two.
  EXPECT_EQ(query->Record()->terms[1].type, 2u);
}

// One row of the table below. The terms are a plain function pointer, so the lambdas that add them
// cannot capture anything. Expected is 0 (S_OK) for a match and 1 (S_FALSE) for none.
struct MatchCase {
  const char* name;
  cfxID classID;
  BOOL subclasses;
  void (*terms)(CcfxClientQuery*);
  HRESULT expected;
};

// Each row runs against SampleObject, class test first. A nil class accepts the object whatever
// the subclasses flag says, while kBase needs that flag because the object is a kDerived. A
// getter's failure counts as no match and not as an error: attribute 99 is absent and attribute 3
// is no GUID, yet both rows expect 1.
const MatchCase kMatchCases[] = {
    {"nil class, no terms", cfxID{}, 1, [](CcfxClientQuery*) {}, 0},
    {"nil class without subclasses", cfxID{}, 0, [](CcfxClientQuery*) {}, 0},
    {"base class with subclasses", kBase, 1, [](CcfxClientQuery*) {}, 0},
    {"base class without subclasses", kBase, 0, [](CcfxClientQuery*) {}, 1},
    {"own class without subclasses", kDerived, 0, [](CcfxClientQuery*) {}, 0},
    {"unrelated class", kOther, 1, [](CcfxClientQuery*) {}, 1},
    {"i32 equal", kBase, 1, [](CcfxClientQuery* q) { q->AddI32Term(1, 7); }, 0},
    {"i32 differs", kBase, 1, [](CcfxClientQuery* q) { q->AddI32Term(1, 8); }, 1},
    {"i32 term on the u32 bits", kBase, 1, [](CcfxClientQuery* q) { q->AddI32Term(6, -1); }, 0},
    {"u32 term", kBase, 1, [](CcfxClientQuery* q) { q->AddU32Term(6, 0xFFFFFFFFu); }, 0},
    {"absent attribute", kBase, 1, [](CcfxClientQuery* q) { q->AddI32Term(99, 0); }, 1},
    {"f64 off by 1e-10", kBase, 1, [](CcfxClientQuery* q) { q->AddF64Term(2, 1.0); }, 1},
    {"f64 exact", kBase, 1, [](CcfxClientQuery* q) { q->AddF64Term(2, 1.0000000001); }, 0},
    {"string exact", kBase, 1, [](CcfxClientQuery* q) { q->AddStringTerm(3, L"Stra\u00dfe Abc"); }, 0},
    {"string other case", kBase, 1, [](CcfxClientQuery* q) { q->AddStringTerm(3, L"strasse abc"); }, 1},
    {"folded: sharp s to ss, case", kBase, 1,
     [](CcfxClientQuery* q) { q->AddCaseInsensitiveStringTerm(3, L"STRASSE aBC"); }, 0},
    {"folded: one character against two", kBase, 1,
     [](CcfxClientQuery* q) { q->AddCaseInsensitiveStringTerm(5, L"SS"); }, 0},
    {"folded: prefix only", kBase, 1, [](CcfxClientQuery* q) { q->AddCaseInsensitiveStringTerm(3, L"strasse"); }, 1},
    {"folded: one letter off", kBase, 1,
     [](CcfxClientQuery* q) { q->AddCaseInsensitiveStringTerm(3, L"strasse abd"); }, 1},
    {"GUID equal", kBase, 1, [](CcfxClientQuery* q) { q->AddGuidTerm(4, kBase); }, 0},
    {"GUID differs", kBase, 1, [](CcfxClientQuery* q) { q->AddGuidTerm(4, kDerived); }, 1},
    {"GUID term on a string", kBase, 1, [](CcfxClientQuery* q) { q->AddGuidTerm(3, kBase); }, 1},
    {"all terms hold", kBase, 1,
     [](CcfxClientQuery* q) {
       // With operator 0, the default of QueryRef, all terms must hold: 7 equals 7, the GUIDs
       // agree and the sharp s folds to the same text on both sides.
       q->AddI32Term(1, 7);
       q->AddGuidTerm(4, kBase);
       q->AddCaseInsensitiveStringTerm(5, L"\u00df");
     },
     0},
    {"the last term fails", kBase, 1,
     [](CcfxClientQuery* q) {
       // Two terms on one attribute: 7 equals 7, but 7 is not 8, so the first match must not
       // decide the result.
       q->AddI32Term(1, 7);
       q->AddI32Term(1, 8);
     },
     1},
};

TEST(ClientQuery, MatchesTable) {
  for (const MatchCase& c : kMatchCases) {
    // Object and query are made anew for each row, so no terms carry over.
    ObjectFake object = SampleObject();
    QueryRef query(c.classID, c.subclasses);
    c.terms(query.query);
    // PrepareTerms was not called: Matches works on the terms as they were added, unlike the
    // record.
    EXPECT_EQ(query->Matches(&object), c.expected) << c.name;
  }
}

TEST(ClientQuery, MatchesAnswersTheClassTestsFailureAndTheNilClassAsksNothing) {
  ObjectFake object = SampleObject();
  object.isTypeFailure = CFX_E_DISCONNECTED;
  // The failure comes back unchanged instead of as "no match", so a caller can tell a lost
  // connection from an object that does not fit. The temporary QueryRef lives until the end of the
  // statement, which covers the call.
  EXPECT_EQ(QueryRef(kBase, 1)->Matches(&object), CFX_E_DISCONNECTED);
  EXPECT_EQ(QueryRef(cfxID{}, 1)->Matches(&object), 0);
  // Only the kBase query asked; the nil class was answered without IsType, or its failure would
  // have shown above.
  EXPECT_EQ(object.isTypeCalls, 1);
}

TEST(ClientQuery, OnlyItsOwnQueriesAreTakenAsClientQueries) {
  clienttest::ForeignQuery foreign;
  // Starts as a non-null pointer so that the check for nullptr proves the refusal clears the
  // output. It is never dereferenced.
  CcfxClientQuery* found = reinterpret_cast<CcfxClientQuery*>(&foreign);
  EXPECT_EQ(CcfxClientQuery::FromInterface(&foreign, &found), CFX_E_INVALIDOBJECT);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(CcfxClientQuery::FromInterface(nullptr, &found), CFX_E_INVALIDOBJECT);

  QueryRef own(kBase, 1);
  IcfxQuery* asked = nullptr;
  // Goes through the interface a caller would hold, so FromInterface has to recognise the object
  // behind it.
  ASSERT_EQ(own->QueryInterface(IID_IcfxQuery, reinterpret_cast<void**>(&asked)), S_OK);
  ASSERT_EQ(CcfxClientQuery::FromInterface(asked, &found), S_OK);
  EXPECT_EQ(found, own.query);
  // FromInterface handed out a reference of its own, and QueryInterface another; the first one
  // stays with QueryRef.
  found->Release();
  asked->Release();
}

}  // namespace
