/*
 * Checks the COM-style support layer, from comparing GUIDs to looking up interfaces, counting
 * references, locking and sending debug text. The interface tests run against a small object with
 * two interfaces and a map built afresh for each test, and its plain reference count shows which
 * calls took a reference. The debug tests install a collecting hook before each test and clear it
 * afterwards, because the hook outlives no single call and points into the fixture. Misuse is
 * checked with death tests, which run the failing statement in a child process.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/ComBase.h"
#include "support/ComPtr.h"
#include "support/DebugMessage.h"
#include "support/GuidCompare.h"
#include "support/InterfaceMap.h"
#include "support/ZKMutex.h"

namespace {

constexpr GUID kLow = {0x00000001, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// The top bit is set, so a signed comparison would put this below kLow. The cases expect it above.
constexpr GUID kHigh = {0xFFFFFFFF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kByte7F = {1, 2, 3, {0x7F, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID kByte80 = {1, 2, 3, {0x80, 0, 0, 0, 0, 0, 0, 0}};
// Data2 must decide before Data3: 0x0001 sorts below 0x8000 even though this value has the larger
// Data3.
constexpr GUID kData2Low = {1, 0x0001, 0xFFFF, {}};
constexpr GUID kData2High = {1, 0x8000, 0x0000, {}};
constexpr GUID kLastByte = {1, 2, 3, {0, 0, 0, 0, 0, 0, 0, 1}};

TEST(GuidCompare, OrdersFieldByFieldAsUnsigned) {
  struct Case {
    GUID a, b;
    int expected;
  };
  const Case cases[] = {
      {kLow, kHigh, -1},          {kHigh, kLow, 1},          {kByte80, kByte7F, 1},
      {kData2Low, kData2High, -1}, {kByte7F, kByte7F, 0},    {kByte7F, kLastByte, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zk::qal::CompareGuids(c.a, c.b), c.expected);
    // Equality has to agree with the ordering, so it holds exactly where the comparison gives 0.
    EXPECT_EQ(zk::qal::GuidEquals(c.a, c.b), c.expected == 0);
  }
}

// An object with two interfaces at different offsets, counting references.
constexpr IID kIidFirst = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr IID kIidSecond = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr IID kIidByFunction = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};
// Neither listed in the map nor accepted by AnswerByFunction, so a query for it walks to the end
// marker.
constexpr IID kIidAbsent = {0x44444444, 0x4444, 0x4444, {4, 4, 4, 4, 4, 4, 4, 4}};

// Both interfaces derive from IUnknown without virtual inheritance, so a Widget holds two separate
// IUnknown parts. Converting a Widget pointer straight to IUnknown would be ambiguous, which is
// why the tests cast through IFirst or ISecond.
class IFirst : public IUnknown {};
class ISecond : public IUnknown {};

class Widget : public IFirst, public ISecond {
 public:
  // Declines everything, so a successful query in the map tests can only come from the map walk.
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs; }
  // Does not delete at zero, so a Widget can live on the stack or inside a fixture.
  uint32_t Release() override { return --refs; }
  uint32_t refs = 1;
};

uintptr_t OffsetOf(Widget& w, IUnknown* i) {
  return static_cast<uintptr_t>(reinterpret_cast<char*>(i) - reinterpret_cast<char*>(&w));
}

// A global because the map stores a plain function address, which cannot carry the fixture with
// it.
int g_functionCalls = 0;

// Answers with the first interface for kIidByFunction, declines anything else.
HRESULT AnswerByFunction(void* object, REFIID iid, void** out, uintptr_t data) {
  // Counted before the IID is checked, so declined calls count too.
  ++g_functionCalls;
  if (!zk::qal::GuidEquals(iid, kIidByFunction)) return E_NOINTERFACE;
  // Here data is the byte offset from the second column of the map entry.
  auto* unknown = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + data);
  unknown->AddRef();
  *out = unknown;
  return S_OK;
}

struct MapFixture : ::testing::Test {
  void SetUp() override {
    g_functionCalls = 0;
    first = OffsetOf(widget, static_cast<IFirst*>(&widget));
    second = OffsetOf(widget, static_cast<ISecond*>(&widget));
    // The third column tells the entries apart: an offset marker, a function address or the end
    // marker. The function entry has no IID and is reached by any query that the two entries above
    // it did not answer.
    map = {{
        {&kIidFirst, first, kZKMapOffset},
        {&kIidSecond, second, kZKMapOffset},
        {nullptr, first, reinterpret_cast<uintptr_t>(&AnswerByFunction)},
        {nullptr, 0, kZKMapEnd},
    }};
  }
  HRESULT Query(REFIID iid, void** out) {
    return CZKComObjectRootBase::QueryInterfaceFromMap(&widget, map.data(), iid, out);
  }
  Widget widget;
  uintptr_t first = 0, second = 0;
  std::array<ZKInterfaceMapEntry, 4> map{};
};

TEST_F(MapFixture, FindsListedInterfacesAndAddsAReference) {
  void* out = nullptr;
  // The second interface lies at a different address from the first, so a walk that ignored the
  // offset would return the wrong pointer.
  ASSERT_EQ(Query(kIidSecond, &out), S_OK);
  EXPECT_EQ(out, static_cast<ISecond*>(&widget));
  EXPECT_EQ(widget.refs, 2u);
  EXPECT_EQ(g_functionCalls, 0);
}

TEST_F(MapFixture, BothFormsOfIUnknownAnswerWithTheFirstEntry) {
  // The usual IUnknown id with the first two bytes of its tail exchanged, 0xC0 and 0.
  const IID swapped = {0, 0, 0, {0, 0xC0, 0, 0, 0, 0, 0, 0x46}};
  for (const IID& iid : {IID_IUnknown, swapped}) {
    void* out = nullptr;
    ASSERT_EQ(Query(iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IFirst*>(&widget));
  }
  // The initial reference plus one for each of the two forms.
  EXPECT_EQ(widget.refs, 3u);
}

TEST_F(MapFixture, FunctionEntriesAnswerOrPassTheWalkOn) {
  void* out = nullptr;
  ASSERT_EQ(Query(kIidByFunction, &out), S_OK);
  EXPECT_EQ(out, static_cast<IFirst*>(&widget));
  EXPECT_EQ(widget.refs, 2u);

  // Starts non-null so the check below proves that a failed query writes null.
  out = &widget;
  EXPECT_EQ(Query(kIidAbsent, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // One call answered and one declined.
  EXPECT_EQ(g_functionCalls, 2);
  EXPECT_EQ(widget.refs, 2u);
}

TEST_F(MapFixture, MisuseEndsTheProcess) {
  void* out = nullptr;
  EXPECT_DEATH(CZKComObjectRootBase::QueryInterfaceFromMap(&widget, map.data(), kIidFirst, nullptr), "");
  // The first entry now names a function instead of an offset, and even a query for its own IID
  // must end the process.
  map[0].kind = reinterpret_cast<uintptr_t>(&AnswerByFunction);
  EXPECT_DEATH(Query(kIidFirst, &out), "");
}

TEST(Interlocked, StepsReturnTheNewCount) {
  int32_t count = 1;
  EXPECT_EQ(zkInterlockedIncrement(&count), 2);
  EXPECT_EQ(zkInterlockedIncrement(&count), 3);
  EXPECT_EQ(zkInterlockedDecrement(&count), 2);
}

TEST(Interlocked, RefusedStepsChangeNothing) {
  struct Case {
    bool increment;
    int32_t before, limit;
    bool stepped;
    int32_t after;
  };
  // The limit works differently for each step. An increment is refused at the limit itself, so 3
  // with limit -1 becomes 4 while -1 stays. The decrements with limit 1 step from 1 to 0 but are
  // refused at 0 and -5.
  const Case cases[] = {
      {true, 3, -1, true, 4},   {true, -1, -1, false, -1}, {false, 1, 1, true, 0},
      {false, 0, 1, false, 0},  {false, -5, 1, false, -5},
  };
  for (const Case& c : cases) {
    int32_t count = c.before, result = 0;
    const bool stepped = c.increment ? zkInterlockedIncrementUnless(&count, c.limit, &result)
                                     : zkInterlockedDecrementFrom(&count, c.limit, &result);
    EXPECT_EQ(stepped, c.stepped) << c.before;
    EXPECT_EQ(count, c.after) << c.before;
    // The result receives the count in both outcomes: the new value after a step, the unchanged
    // one after a refusal.
    EXPECT_EQ(result, c.after) << c.before;
  }
}

TEST(Interlocked, ConcurrentStepsLoseNothing) {
  int32_t count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each pass adds one overall, two up and one down, so four threads of 2000 passes must end
      // at 8000. A lost update would shift the total.
      for (int i = 0; i < 2000; ++i) {
        zkInterlockedIncrement(&count);
        zkInterlockedIncrement(&count);
        zkInterlockedDecrement(&count);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count, 4 * 2000);
}

TEST(ZKMutex, KnowsItsHolder) {
  CZKMutex mutex;
  EXPECT_FALSE(mutex.isHeldByCaller());
  mutex.lock();
  EXPECT_TRUE(mutex.isHeldByCaller());
  bool heldByOther = true;
  // Asks from another thread while this one holds the lock. Joining at once makes the result ready
  // to read.
  std::thread([&] { heldByOther = mutex.isHeldByCaller(); }).join();
  EXPECT_FALSE(heldByOther);
  mutex.unlock();
  EXPECT_FALSE(mutex.isHeldByCaller());
}

TEST(StatusToHResult, NegativeStatusesMapIntoTheFacility) {
  // The negated status supplies the low 16 bits, so -0x1234 gives 0x800A1234. INT32_MIN has no low
  // bits set and gives 0x800A0000, while zero and positive statuses give 0.
  const std::pair<int32_t, uint32_t> cases[] = {
      {-1, 0x800A0001u}, {-0x1234, 0x800A1234u}, {5, 0u}, {0, 0u}, {INT32_MIN, 0x800A0000u}};
  for (auto [status, expected] : cases) EXPECT_EQ(static_cast<uint32_t>(zkStatusToHResult(status)), expected);
}

// Collects the messages handed to the hook; optionally sends one from inside.
class Collector : public IZKDebugMessageHook {
 public:
  void OnDebugMessage(const char* text) override {
    texts.emplace_back(text);
    if (reenter) zkDebugMessage("nested");
  }
  std::vector<std::string> texts;
  bool reenter = false;
};

struct DebugMessageFixture : ::testing::Test {
  void SetUp() override { zkSetDebugMessageHook(&hook); }
  // The hook is a member of the fixture, so it must be unregistered before the fixture is
  // destroyed.
  void TearDown() override { zkClearDebugMessageHook(); }
  Collector hook;
};

TEST_F(DebugMessageFixture, GuidFieldsArePaddedWithBlanks) {
  zkDebugMessageGuid(GUID{0xABCD, 1, 0x2345, {5, 0xAB, 0, 0x10, 1, 2, 3, 4}});
  ASSERT_EQ(hook.texts.size(), 1u);
  // Lowercase hex, padded to 8, 4 and 4 places and then 2 for each byte: 0xABCD gets four blanks,
  // and the bytes 5 and 0xAB print as " 5ab".
  EXPECT_EQ(hook.texts[0], "    abcd-   1-2345- 5ab 010 1 2 3 4");
}

TEST_F(DebugMessageFixture, LongTextsAreCutAndOnlyAHookReceives) {
  std::string longText(3000, 'x');
  zkDebugMessage("%s", longText.c_str());
  ASSERT_EQ(hook.texts.size(), 1u);
  EXPECT_EQ(hook.texts[0], std::string(1023, 'x'));

  zkClearDebugMessageHook();
  zkDebugMessage("unseen");
  EXPECT_EQ(hook.texts.size(), 1u);
}

TEST_F(DebugMessageFixture, AMessageFromInsideTheHookIsDropped) {
  hook.reenter = true;
  zkDebugMessage("outer %d", 1);
  EXPECT_EQ(hook.texts, std::vector<std::string>{"outer 1"});
  // The hook still sends its nested message, which is dropped again, so this adds exactly one
  // text.
  zkDebugMessage("again");
  EXPECT_EQ(hook.texts.size(), 2u);
}

TEST(ComPtr, ReleasesItsReferenceAndRefusesAnEmptyDereference) {
  Widget widget;
  {
    // The pointer takes over the existing reference without adding one: 1, then 2 from the direct
    // AddRef and 3 through the holder. Release brings it to 2 and the holder's destructor to 1.
    CZKComPtr<IFirst> holder(&widget);
    widget.AddRef();
    EXPECT_EQ(holder.get(), static_cast<IFirst*>(&widget));
    EXPECT_EQ(holder->AddRef(), 3u);
    widget.Release();
  }
  EXPECT_EQ(widget.refs, 1u);
  CZKComPtr<IFirst> empty;
  EXPECT_DEATH(empty->AddRef(), "");
}

}  // namespace
