// The storage's query: the records a selection of its class, subclass flag and
// combined key yields, and how it answers bad input and failures.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "objectdb/index/OrbIterator.h"
#include "objectdb/index/OrbSelect.h"
#include "source/Common/IcfxEnum.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/In/Orb/objects/CcfxOrbQuery.h"
#include "tests/source/Servers/In/Orb/objects/RecordDatabase.h"

namespace orbrecord {
namespace {

// Record IDs are given out by the database, so tests name records by their position in the row
// table. The ids list, filled in row order, translates between the two.
class QueryTest : public RecordDatabaseTest {
 protected:
  // Five records: (class, number, unsigned, real, text, guid number).
  void SetUp() override {
    RecordDatabaseTest::SetUp();
    struct Row {
      int32_t classID;
      int32_t number;
      uint32_t unsignedNumber;
      double real;
      const wchar_t* text;
      uint32_t guid;
    };
    // The rows overlap on purpose so that each term picks a different set. Number 3 is in rows 0
    // and 1, the text "abc" in rows 0 and 2, and row 4 has the same text in capitals. Changing a
    // value here means working out the expected lists again.
    const Row rows[] = {
        {kConfigured, 3, 7, 1.5, L"abc", 100}, {kDerived, 3, 8, 2.5, L"xyz", 101},
        {kDerived, 4, 7, 1.5, L"abc", 102},    {kConfigured, 5, 9, 3.5, L"", 103},
        {kConfigured, 4, 7, 4.5, L"ABC", 104},
    };
    for (const Row& row : rows) {
      TOrbSwizzler<Record> record = add(row.classID);
      record->setValue(kNumberTag, kOrbLongType, &row.number);
      record->setValue(kUnsignedTag, kOrbULongType, &row.unsignedNumber);
      record->setValue(kRealTag, kOrbDoubleType, &row.real);
      SetText(record, row.text);
      const EOrbGuid guid = EngineGuid(GuidOf(row.guid));
      record->setValue(kGuidTag, kOrbGuidType, &guid);
      ids.push_back(record->getID());
    }
    commit();
  }

  // The positions (0 to 4) of the records the query's selection yields, ascending.
  std::vector<int> Matches(CcfxOrbQuery* query) {
    // The selection is built from the query's class, subclass flag and key, with no order given.
    // The positions are sorted at the end so that the order of iteration does not matter.
    const COrbSelect select(query->classID, query->subclasses != 0, query->key(),
                            static_cast<const COrbOrder*>(nullptr));
    TOrbSwizzler<COrbIteratorBase> it;
    db->getIterator(it, select, true, -1, false);
    std::vector<int> out;
    TOrbSwizzler<COrbPersistBase> object;
    // The loop ends when the iterator leaves the handle empty.
    for (it->currentObject(object); object; it->nextObject(object)) {
      const auto at = std::find(ids.begin(), ids.end(), object->getID());
      // A record that is not one of the five rows becomes -1, which no expected list contains, so
      // it fails the comparison instead of going unnoticed.
      out.push_back(at == ids.end() ? -1 : static_cast<int>(at - ids.begin()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<int32_t> ids;
};

TEST_F(QueryTest, SelectsTheRecordsItsTermsDescribe) {
  using Terms = std::function<void(CcfxOrbQuery*)>;
  // Returns a callable that adds the term later, once the query exists. The number is captured by
  // value because the callable outlives this call; the text version captures only the pointer,
  // which is enough for string literals.
  const auto number = [](int32_t n) { return [n](CcfxOrbQuery* q) { EXPECT_EQ(q->AddI32Term(kNumberTag, n), S_OK); }; };
  const auto text = [](const wchar_t* t) {
    return [t](CcfxOrbQuery* q) { EXPECT_EQ(q->AddStringTerm(kTextTag, t), S_OK); };
  };
  struct Case {
    const char* name;
    int32_t classID;
    BOOL subclasses;
    cfxQueryOperator op;
    std::vector<Terms> terms;
    std::vector<int> expected;
  };
  // Operator 0 requires all terms and a non-zero one requires at least one. Number 3 gives {0, 1}
  // and "abc" gives {0, 2}, so "and" yields {0} and "or" yields {0, 1, 2}. With the subclass flag,
  // kConfigured also takes in the kDerived rows 1 and 2.
  const Case cases[] = {
      {"no terms, subclasses", kConfigured, 1, 0, {}, {0, 1, 2, 3, 4}},
      {"no terms, own class only", kConfigured, 0, 0, {}, {0, 3, 4}},
      {"subclass only", kDerived, 0, 0, {}, {1, 2}},
      {"i32", kConfigured, 1, 0, {number(3)}, {0, 1}},
      {"i32 without subclasses", kConfigured, 0, 0, {number(3)}, {0}},
      {"u32", kConfigured, 1, 0, {[](CcfxOrbQuery* q) { EXPECT_EQ(q->AddU32Term(kUnsignedTag, 7), S_OK); }}, {0, 2, 4}},
      {"f64", kConfigured, 1, 0, {[](CcfxOrbQuery* q) { EXPECT_EQ(q->AddF64Term(kRealTag, 1.5), S_OK); }}, {0, 2}},
      {"guid", kConfigured, 1, 0, {[](CcfxOrbQuery* q) { EXPECT_EQ(q->AddGuidTerm(kGuidTag, GuidOf(103)), S_OK); }}, {3}},
      {"string regards case", kConfigured, 1, 0, {text(L"abc")}, {0, 2}},
      {"string ignoring case",
       kConfigured,
       1,
       0,
       {[](CcfxOrbQuery* q) { EXPECT_EQ(q->AddCaseInsensitiveStringTerm(kTextTag, L"ABC"), S_OK); }},
       {0, 2, 4}},
      {"empty string", kConfigured, 1, 0, {text(L"")}, {3}},
      {"and", kConfigured, 1, 0, {number(3), text(L"abc")}, {0}},
      {"or", kConfigured, 1, 1, {number(3), text(L"abc")}, {0, 1, 2}},
      {"or, any non-zero operator", kConfigured, 1, 7, {number(5), text(L"xyz")}, {1, 3}},
      {"and, nothing satisfies both", kConfigured, 1, 0, {number(5), text(L"abc")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* query = new CcfxOrbQuery(c.classID, c.subclasses, c.op);
    for (const Terms& add : c.terms) add(query);
    // These two fields stay at zero and null even after terms were added; the terms take effect
    // through key(), which Matches uses.
    EXPECT_EQ(query->termCount, 0u);
    EXPECT_EQ(query->terms, nullptr);
    EXPECT_EQ(Matches(query), c.expected);
    query->Release();
  }
}

TEST_F(QueryTest, AnswersItsInterfacesAndRefusesBadInput) {
  auto* query = new CcfxOrbQuery(kConfigured, 1, 0);
  const struct {
    const IID* iid;
    HRESULT result;
    void* expected;
  } interfaces[] = {
      {&IID_IUnknown, S_OK, static_cast<IcfxQuery2*>(query)},
      {&IID_IcfxQuery, S_OK, static_cast<IcfxQuery2*>(query)},
      {&IID_IcfxQuery2, S_OK, static_cast<IcfxQuery2*>(query)},
      {&IID_CcfxOrbQuery, S_OK, query},
      {&IID_IcfxEnumID, E_NOINTERFACE, nullptr},
  };
  for (const auto& entry : interfaces) {
    // Starts out non-null, so the refused interface must set it to null to pass.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(query->QueryInterface(*entry.iid, &out), entry.result);
    EXPECT_EQ(out, entry.expected);
    if (out != nullptr) query->Release();
  }
  EXPECT_EQ(query->QueryInterface(IID_IcfxQuery, nullptr), E_POINTER);

  EXPECT_EQ(query->AddStringTerm(kTextTag, nullptr), E_POINTER);
  EXPECT_EQ(query->AddCaseInsensitiveStringTerm(kTextTag, nullptr), E_POINTER);
  EXPECT_EQ(Matches(query), (std::vector<int>{0, 1, 2, 3, 4})) << "a refused term was added";
  // Each successful QueryInterface was paired with a release, so the reference from new is the
  // last one. A result of 0 shows that the refused calls did not add a reference either.
  EXPECT_EQ(query->Release(), 0u);
}

// Each term's out-of-memory path answers E_OUTOFMEMORY, sets the lockdown event and
// leaves the terms added before it.
TEST_F(QueryTest, OutOfMemoryKeepsEarlierTerms) {
  const std::vector<std::function<HRESULT(CcfxOrbQuery*)>> adds = {
      [](CcfxOrbQuery* q) { return q->AddI32Term(kNumberTag, 4); },
      [](CcfxOrbQuery* q) { return q->AddU32Term(kUnsignedTag, 9); },
      [](CcfxOrbQuery* q) { return q->AddF64Term(kRealTag, 2.5); },
      [](CcfxOrbQuery* q) { return q->AddGuidTerm(kGuidTag, GuidOf(100)); },
      [](CcfxOrbQuery* q) { return q->AddStringTerm(kTextTag, L"abc"); },
      [](CcfxOrbQuery* q) { return q->AddCaseInsensitiveStringTerm(kTextTag, L"abc"); },
  };
  // Clears an event that may still be set from before, so that the checks below see only what this
  // test causes.
  TakeLockdown();
  for (size_t i = 0; i < adds.size(); ++i) {
    SCOPED_TRACE(i);
    auto* query = new CcfxOrbQuery(kConfigured, 1, 0);
    ASSERT_EQ(query->AddI32Term(kNumberTag, 3), S_OK);
    // A trial run on a separate query finds the throwing points this term reaches. The query under
    // test is left as it was, and a term that reaches no point fails the test instead of passing
    // without a check.
    const std::vector<std::string> points = PointsReached("TestHook", [&] {
      auto* scratch = new CcfxOrbQuery(kConfigured, 1, 1);
      EXPECT_EQ(adds[i](scratch), S_OK);
      scratch->Release();
    });
    ASSERT_FALSE(points.empty());
    for (const std::string& point : points) {
      ArmPoint(point);
      EXPECT_EQ(adds[i](query), E_OUTOFMEMORY);
      // Disarmed before anything else runs, because an armed point goes on throwing at each later
      // call.
      ArmPoint("none");
      EXPECT_TRUE(TakeLockdown());
    }
    // The query joins its terms with "and", so a failed term that had stayed would narrow the
    // result. Number 4 would leave nothing, and the real 2.5 would leave only row 1. Getting {0,
    // 1} shows that only the first term, number 3, is in effect.
    EXPECT_EQ(Matches(query), (std::vector<int>{0, 1}));
    query->Release();
  }
}

}  // namespace
}  // namespace orbrecord
