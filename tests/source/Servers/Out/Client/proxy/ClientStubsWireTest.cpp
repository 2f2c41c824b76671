// The client stubs of every operation against a listener that decodes
// nothing: requests byte for byte, replies of every output kind in both byte
// orders, replies that lie, and arguments refused before anything is sent.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "tests/source/Servers/Out/Client/proxy/RawListener.h"
#include "tests/source/Servers/Out/Client/proxy/StubCalls.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace {

using clienttest::Append;
using clienttest::BindWithTimeOut;
using clienttest::Bytes;
using clienttest::LongReply;
using clienttest::Put32;
using clienttest::RaisedBy;
using clienttest::RawListener;
using svrtest::kServerBytes;

// Its sixteen bytes are 1 to 16, all different, so a field that is swapped or shifted on the way
// out or in cannot compare equal by accident.
const cfxID kId = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// kId as the wire carries it from this end.
const Bytes kIdBytes = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 9, 10, 11, 12, 13, 14, 15, 16};
// The two handles carry different values, so a request sent with the wrong context shows in its
// first four bytes.
constexpr uint32_t kContext = 7, kEnum = 0x80000005;

// A context handle as it travels: the four-byte value, then sixteen zero bytes, twenty in all.
// Requests begin with one, and the reply to cfxRpcEnumCreate carries one.
Bytes Slot(uint32_t value) {
  Bytes b;
  Put32(b, value);
  b.insert(b.end(), 16, 0);
  return b;
}

// A reply body written in either byte order.
struct Wire {
  // Governs only the numbers written through u32, u16 and id; raw bytes go in as given. It also
  // picks the label that Replies puts on the message, so the body and its label agree.
  bool big = false;
  Bytes b;
  Wire& u32(uint32_t v) {
    // i counts the bytes going out. For 0x01020304 the shifts are 24, 16, 8, 0 in big-endian
    // order, giving 01 02 03 04, and 0, 8, 16, 24 in little-endian order, giving 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * (big ? 3 - i : i))));
    return *this;
  }
  Wire& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
    b.push_back(static_cast<uint8_t>(big ? v : v >> 8));
    return *this;
  }
  // The three numeric fields follow the byte order of the body, while the eight bytes of Data4 are
  // the same in both orders.
  Wire& id(const cfxID& id) {
    u32(id.Data1).u16(id.Data2).u16(id.Data3);
    b.insert(b.end(), id.Data4, id.Data4 + 8);
    return *this;
  }
  // No alignment is added here: a caller whose data does not end on a multiple of four writes the
  // padding itself, as in {'a', 'b', 'c', 0}.
  Wire& raw(const Bytes& more) {
    Append(b, more);
    return *this;
  }
};

// A listener that answers each request with the next queued body, in the
// byte order queued with it.
class Replies {
 public:
  Replies()
      : listener_([this](uint32_t callId, size_t) {
          // Queue changes the same deque, so the callback takes the lock too before it looks at
          // it.
          std::lock_guard<std::mutex> lock(mutex_);
          // A request without a queued reply gets an empty answer; calling front() on an empty
          // deque would be undefined.
          if (queue_.empty()) return Bytes{};
          // Copied before pop_front, which destroys the element.
          const Wire next = queue_.front();
          queue_.pop_front();
          // The last argument labels the byte order of the reply: 0 for big-endian integers, 0x10
          // for little-endian ones. The client has to read it to decode the numbers in the body.
          return LongReply(kServerBytes, callId, next.b, next.big ? 0 : 0x10);
        }) {
    binding = BindWithTimeOut(listener_.port());
    // Both contexts borrow the one binding, so it is freed once, in the destructor, and neither
    // context may be used after that.
    context.binding = enumeration.binding = binding;
  }
  // The body of a destructor runs before the members are destroyed, so the binding is freed while
  // the listener still exists.
  ~Replies() { RpcBindingFree(&binding); }
  void Queue(const Wire& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(body);
  }
  std::vector<Bytes> Requests() { return listener_.Requests(); }
  uint32_t CallId(size_t n) { return listener_.CallId(n); }

 private:
  // The mutex and the queue are declared before the listener because its callback uses them:
  // members are built in this order and destroyed in reverse, so both exist for the listener's
  // whole life.
  std::mutex mutex_;
  std::deque<Wire> queue_;
  RawListener listener_;

 public:
  RPC_BINDING_HANDLE binding = nullptr;
  NdrClientContext context{nullptr, kContext};
  NdrClientContext enumeration{nullptr, kEnum};
};

// The call id is chosen by the client, so the expected message is built with the id the listener
// saw, and the rest of the bytes can then be compared exactly.
Bytes Request(uint32_t operation, uint32_t callId, const Bytes& body) {
  return clienttest::LongRequest(operation, callId, kServerBytes, body);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& part : parts) Append(b, part);
  return b;
}

// One call of each argument kind, written out by hand as it must leave.
TEST(ClientStubsWire, SendEachArgumentKindByteForByte) {
  Replies r;
  NDR_CCONTEXT c = &r.context;
  unsigned char* buffer = nullptr;
  uint32_t n = 0, m = 0;
  BOOL can = 0;
  GUID ids[2] = {};
  wchar_t name[256] = {L'A', L'B'};
  const unsigned char change[3] = {1, 2, 3};
  // A returned buffer is a count, that many bytes, padding to a multiple of four and the size once
  // more. With nothing in it, only the two zero numbers remain.
  const Bytes emptyBuffer = {0, 0, 0, 0, 0, 0, 0, 0};
  // The buffer has 256 units, but 255 of them are sent: 255 * 2 = 510 bytes, here 'A', 0, 'B', 0
  // and then zeros.
  Bytes expertUnits = {'A', 0, 'B', 0};
  expertUnits.resize(510, 0);
  struct Case {
    const char* what;
    uint32_t operation;
    std::function<void()> call;
    Bytes body;
    Wire reply;
  };
  // Some layouts worth tracing: L"gr" leaves as one count byte, 2, and two units of two bytes,
  // without a terminator. The three change bytes are preceded by the size and the array count,
  // both 3, and followed by one zero byte, so that the flag starts on a multiple of four. The
  // window for two IDs is sent as maximum 2, offset 0, length 0, so no ID goes out.
  const std::vector<Case> cases = {
      {"a counted string", 17, [&] { cfxRpcServerClientBeginTransaction(c, 0x11, 0x22, 3, L"gr", &can, &n); },
       Cat({Slot(kContext), {0x11, 0, 0, 0, 0x22, 0, 0, 0, 3, 0, 0, 0}, {2, 'g', 0, 'r', 0}}),
       Wire{}.u32(1).u32(5).u32(0)},
      {"a cfxID", 5, [&] { cfxRpcServerGetObject(c, 3, &kId, &buffer, &n); },
       Cat({Slot(kContext), {3, 0, 0, 0}, kIdBytes}), Wire{}.raw(emptyBuffer).u32(0)},
      {"conformant arrays of cfxIDs", 6, [&] { cfxRpcServerGetObjectsByClass(c, 3, 1, &kId, &kId, &buffer, &n); },
       Cat({Slot(kContext), {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, kIdBytes, {1, 0, 0, 0}, kIdBytes}),
       Wire{}.raw(emptyBuffer).u32(0)},
      {"a byte array and the flag after it", 9,
       [&] { cfxRpcServerCommitChanges(c, 3, 3, change, &buffer, &n, &m, 1, &m, &buffer, &n); },
       Cat({Slot(kContext), {3, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 1, 0, 0, 0}}),
       Wire{}.raw(emptyBuffer).u32(9).u32(0).raw(emptyBuffer).u32(0)},
      {"a counted array of wide characters", 10, [&] { cfxRpcServerExportToFile(c, 3, 1, &kId, 3, L"ab"); },
       Cat({Slot(kContext), {3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, kIdBytes, {3, 0, 0, 0, 3, 0, 0, 0},
            {'a', 0, 'b', 0, 0, 0}}),
       Wire{}.u32(0)},
      {"an enumeration handle and an empty window", 22, [&] { cfxRpcEnumNext(&r.enumeration, 2, ids, &n); },
       Cat({Slot(kEnum), {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
       Wire{}.u32(2).u32(0).u32(0).u32(0).u32(1)},
      {"the expert-name buffer", 28, [&] { cfxRpcServerGetCurrentExpert(c, name); },
       Cat({Slot(kContext), expertUnits}), Wire{}.raw(Bytes(510 + 2, 0)).u32(0)},
  };
  // The replies are queued in the order of the calls, since the listener hands them out first in,
  // first out. Each has to be a complete body for its operation, or the call would raise instead
  // of returning.
  for (const Case& k : cases) r.Queue(k.reply);
  for (const Case& k : cases) EXPECT_EQ(RaisedBy(k.call), RPC_S_OK) << k.what;
  const std::vector<Bytes> requests = r.Requests();
  // Stops here on a mismatch, because the loop below indexes requests by case number.
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(requests[i], Request(cases[i].operation, r.CallId(i), cases[i].body)) << cases[i].what;
}

// Every kind of output, from a reply in each byte order.
TEST(ClientStubsWire, DecodeEveryOutputKindInBothByteOrders) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Replies r;
    NDR_CCONTEXT c = &r.context;
    // Starts a body in the byte order of this round.
    auto wire = [&] { return Wire{big, {}}; };
    HRESULT hr = E_FAIL;

    unsigned char* buffer = nullptr;
    uint32_t size = 0, fetched = 0;
    // Count 3, the three bytes with one of padding, size 3, then the result.
    r.Queue(wire().u32(3).raw({'a', 'b', 'c', 0}).u32(3).u32(S_OK));
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerGetObject(c, 1, &kId, &buffer, &size); }), RPC_S_OK);
    EXPECT_EQ(hr, S_OK);
    // The size must be right before the next line reads that many bytes through the pointer.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'a', 'b', 'c'}));
    // A buffer received from a stub belongs to the caller, who gives it back through
    // cfxRpcFreeBuffer.
    cfxRpcFreeBuffer(buffer);

    // The number fetched comes before the buffer and is independent of its size: 2 fetched, 1
    // byte.
    r.Queue(wire().u32(2).u32(1).raw({9, 0, 0, 0}).u32(1).u32(S_FALSE));
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerGetReferences(c, 1, 0, &kId, &kId, 4, &fetched, &buffer, &size); }),
              RPC_S_OK);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(fetched, 2u);
    ASSERT_EQ(size, 1u);
    EXPECT_EQ(buffer[0], 9);
    cfxRpcFreeBuffer(buffer);

    cfxDictionaryDependency* dictionaries = nullptr;
    // One record takes 16 + 4 + 4 = 24 bytes. The array count before it and the size after it both
    // count records, not bytes.
    r.Queue(wire().u32(1).id(kId).u32(0x10).u32(0x20).u32(1).u32(S_OK));
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcGetDictionaries(c, 1, &dictionaries, &size); }), RPC_S_OK);
    ASSERT_EQ(size, 1u);
    // Compared in memory with kId, so the numeric fields must have been turned into this machine's
    // order, whatever order the reply used.
    EXPECT_EQ(std::memcmp(&dictionaries[0].dictionary, &kId, 16), 0);
    EXPECT_EQ(dictionaries[0].version, 0x10u);
    EXPECT_EQ(dictionaries[0].secondVersion, 0x20u);
    cfxRpcFreeBuffer(dictionaries);

    GUID ids[2] = {};
    // A window of maximum 2, offset 0 and length 1, followed by its one ID, the number fetched and
    // the result.
    r.Queue(wire().u32(2).u32(0).u32(1).id(kId).u32(1).u32(S_FALSE));
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcEnumNext(&r.enumeration, 2, ids, &fetched); }), RPC_S_OK);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(std::memcmp(&ids[0], &kId, 16), 0);

    wchar_t name[256];
    // Filled with x, so a zero found afterwards must have been written by the call.
    std::wmemset(name, L'x', 256);
    Wire units = wire().u16('N').u16(0x263A);
    // With the two units above, this makes 255 units or 510 bytes; the extra u16(0) below brings
    // the body to 512 before the result.
    for (int i = 2; i < 255; ++i) units.u16(0);
    r.Queue(units.u16(0).u32(S_OK));  // the result aligned to 4
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerGetLastPastDueExpert(c, name); }), RPC_S_OK);
    EXPECT_EQ(std::wstring(name), L"N\x263A");
    // Only 255 units arrive, so the terminator in the last place has to come from the stub itself.
    EXPECT_EQ(name[255], L'\0');

    // changed starts as a valid pointer and changedSize as 5, so the null and the 0 expected below
    // must be written by the stub rather than left over.
    unsigned char held[1];
    unsigned char *server = nullptr, *changed = held;
    uint32_t serverSize = 0, number = 0, changedCount = 0, changedSize = 5;
    const unsigned char list[1] = {0};
    // The server's buffer {5, 6} with two bytes of padding and its size, the number 9, the count
    // 4, an empty second buffer (count 0, size 0) and the result.
    r.Queue(wire().u32(2).raw({5, 6, 0, 0}).u32(2).u32(9).u32(4).u32(0).u32(0).u32(S_OK));
    ASSERT_EQ(RaisedBy([&] {
                hr = cfxRpcServerCommitChanges(c, 1, 1, list, &server, &serverSize, &number, 1, &changedCount,
                                               &changed, &changedSize);
              }),
              RPC_S_OK);
    ASSERT_EQ(serverSize, 2u);
    EXPECT_EQ(Bytes(server, server + 2), (Bytes{5, 6}));
    EXPECT_EQ(number, 9u);
    EXPECT_EQ(changedCount, 4u);
    EXPECT_EQ(changed, nullptr) << "an empty buffer is none";
    EXPECT_EQ(changedSize, 0u);
    cfxRpcFreeBuffer(server);

    NDR_CCONTEXT made = nullptr;
    // Slot is added raw, so its bytes are the same in both rounds, unlike the result after it.
    r.Queue(wire().raw(Slot(0x80000009)).u32(S_OK));
    ASSERT_EQ(RaisedBy([&] { hr = cfxRpcEnumCreate(c, 1, 0, 1, 1, list, &made); }), RPC_S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->value, 0x80000009u) << "the slot's value is little-endian in either order";
    // The new handle takes over the binding of the context the call was made on.
    EXPECT_EQ(made->binding, r.binding);
    // The stub allocated the handle for the caller, and it is released with std::free, not with
    // cfxRpcFreeBuffer.
    std::free(made);
  }
}

// Replies whose counts disagree or would pass the caller's memory: 1783, and
// every output as it was (what was received is freed: ASan checks).
TEST(ClientStubsWire, RefuseRepliesThatLieAndLeaveTheOutputsAlone) {
  Replies r;
  NDR_CCONTEXT c = &r.context;
  const unsigned char list[1] = {0};
  // A recognisable address that is only compared, never read through.
  auto* const untouched = reinterpret_cast<unsigned char*>(0x1);
  unsigned char *a = untouched, *b = untouched;
  uint32_t n = 77, m = 77, k = 77;
  GUID ids[2] = {};
  struct Case {
    const char* what;
    Wire reply;
    std::function<void()> call;
  };
  // Shared by the cases that need one buffer and its size; a and n are its outputs.
  auto getObject = [&] { cfxRpcServerGetObject(c, 1, &kId, &a, &n); };
  auto next = [&] { cfxRpcEnumNext(&r.enumeration, 2, ids, &n); };
  // Each reply breaks one rule. The window of three would put 48 bytes into ids, which holds 32.
  // In the reply without a result, the two zeros are used up as count and size. In the last case
  // the first buffer, the number and the count are all complete before the second buffer promises
  // 8 bytes and brings 2, so a stub may store nothing until the whole reply has been decoded.
  const std::vector<Case> cases = {
      {"a buffer whose size is not its count", Wire{}.u32(3).raw({1, 2, 3, 0}).u32(4).u32(0), getObject},
      {"a count past the body", Wire{}.u32(1000).raw({1, 2, 3, 0}).u32(1000).u32(0), getObject},
      {"no result", Wire{}.u32(0).u32(0), getObject},
      {"a window wider than asked", Wire{}.u32(3).u32(0).u32(3).raw(Bytes(48, 1)).u32(3).u32(0), next},
      {"a window that starts later", Wire{}.u32(2).u32(1).u32(1).raw(Bytes(16, 1)).u32(1).u32(0), next},
      {"fetched beside the window", Wire{}.u32(2).u32(0).u32(1).raw(Bytes(16, 1)).u32(2).u32(0), next},
      {"a second buffer cut short", Wire{}.u32(1).raw({7, 0, 0, 0}).u32(1).u32(9).u32(1).u32(8).raw({1, 2}),
       [&] { cfxRpcServerCommitChanges(c, 1, 1, list, &a, &n, &m, 1, &k, &b, &n); }},
  };
  for (const Case& x : cases) r.Queue(x.reply);
  for (const Case& x : cases) {
    EXPECT_EQ(RaisedBy(x.call), RPC_X_BAD_STUB_DATA) << x.what;
    // The outputs are not reset between cases, so one stray write fails its own case and the ones
    // after it.
    EXPECT_TRUE(a == untouched && b == untouched && n == 77 && m == 77 && k == 77) << x.what;
  }
}

// Arguments no call may go out with: refused before anything is sent.
TEST(ClientStubsWire, RefuseNullReferencesAndUncarriableStringsBeforeSending) {
  Replies r;
  // c and e are usable handles; none is a handle that is itself null, which is refused in the same
  // way as a missing pointer.
  NDR_CCONTEXT c = &r.context, e = &r.enumeration, none = nullptr;
  unsigned char* buf = nullptr;
  uint32_t n = 0;
  BOOL can = 0;
  GUID ids[1] = {};
  wchar_t name[256] = {};
  const unsigned char bytes[1] = {0};
  cfxID* classes = nullptr;
  // One unit more than a count byte can express, which is 255.
  const std::wstring tooLong(256, L'g');
  // The value stays above 0xFFFF only where wchar_t is wider than 16 bits; such a unit has no
  // two-byte form on the wire.
  const wchar_t beyond[] = {L'a', static_cast<wchar_t>(0x1F600), 0};
  constexpr RPC_STATUS kNull = RPC_X_NULL_REF_POINTER;
  // A row that expects kNull has a single null pointer or handle among its arguments, so the
  // status can only come from that one.
  const std::vector<std::pair<RPC_STATUS, std::function<void()>>> cases = {
      {kNull, [&] { cfxRpcServerUnregisterUser(nullptr, 1); }},
      {kNull, [&] { cfxRpcServerGetClass(c, 1, nullptr, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetObject(none, 1, &kId, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetObject(c, 1, &kId, nullptr, &n); }},
      {kNull, [&] { cfxRpcServerGetObject(c, 1, &kId, &buf, nullptr); }},
      {kNull, [&] { cfxRpcServerGetObjectsByClass(c, 1, 1, nullptr, &kId, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetObjectsByClass(c, 1, 1, &kId, nullptr, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetReferences(c, 1, 0, &kId, &kId, 0, nullptr, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetReference(c, 1, 0, nullptr, &kId, 0, &buf, &n); }},
      {kNull, [&] { cfxRpcServerGetReference(c, 1, 0, &kId, nullptr, 0, &buf, &n); }},
      {kNull, [&] { cfxRpcServerCommitChanges(c, 1, 1, nullptr, &buf, &n, &n, 0, &n, &buf, &n); }},
      {kNull, [&] { cfxRpcServerCommitChanges(c, 1, 1, bytes, &buf, &n, nullptr, 0, &n, &buf, &n); }},
      {kNull, [&] { cfxRpcServerCommitChanges(c, 1, 1, bytes, &buf, &n, &n, 0, &n, nullptr, &n); }},
      {kNull, [&] { cfxRpcServerExportToFile(c, 1, 1, nullptr, 1, L""); }},
      {kNull, [&] { cfxRpcServerExportToFile(c, 1, 1, &kId, 1, nullptr); }},
      {kNull, [&] { cfxRpcServerImportFromFile(c, 1, 1, L"", &buf, &n, nullptr); }},
      {kNull, [&] { cfxRpcGetDictionaries(c, 1, nullptr, &n); }},
      {kNull, [&] { cfxRpcGetDictionaryClasses(c, 1, nullptr, &classes, &n); }},
      {kNull, [&] { cfxRpcGetDictionaryClasses(c, 1, &kId, &classes, nullptr); }},
      {kNull, [&] { cfxRpcServerRunResourceExperts(c, 1, 1, &kId, 1, nullptr, &buf, &n, &n); }},
      {kNull, [&] { cfxRpcServerRunResourceExpertsForObjects(c, 1, 1, nullptr, 1, bytes, &buf, &n, &n); }},
      {kNull, [&] { cfxRpcServerGetWorkingSet(c, 1, nullptr, &buf, &n); }},
      {kNull, [&] { cfxRpcServerClientBeginTransaction(c, 1, 2, 1, L"", nullptr, &n); }},
      {kNull, [&] { cfxRpcServerClientBeginTransaction(c, 1, 2, 1, L"", &can, nullptr); }},
      {kNull, [&] { cfxRpcServerClientEndTransaction(c, 1, 2, 1, nullptr); }},
      {kNull, [&] { cfxRpcServerEnumObjects(c, 1, 1, nullptr, &n, &buf, &n); }},
      {kNull, [&] { cfxRpcEnumCreate(c, 1, 0, 1, 1, bytes, nullptr); }},
      {kNull, [&] { cfxRpcEnumDestroy(r.binding, nullptr); }},
      {kNull, [&] { cfxRpcEnumNext(e, 1, nullptr, &n); }},
      {kNull, [&] { cfxRpcEnumNext(none, 1, ids, &n); }},
      {kNull, [&] { cfxRpcEnumNextObject(e, 1, nullptr, &buf, &n); }},
      {kNull, [&] { cfxRpcEnumSkip(none, 1); }},
      {kNull, [&] { cfxRpcEnumReset(none); }},
      {kNull, [&] { cfxRpcEnumClone(e, nullptr); }},
      {kNull, [&] { cfxRpcServerGetCurrentExpert(c, nullptr); }},
      {kNull, [&] { cfxRpcServerGetLastPastDueExpert(none, name); }},
      {kNull, [&] { cfxRpcServerRefreshHook(none); }},
      // One count byte: 256 units do not fit; nor does a unit above 16 bits.
      {RPC_S_INVALID_ARG, [&] { cfxRpcServerClientEndTransaction(c, 1, 2, 256, tooLong.c_str()); }},
      {RPC_S_INVALID_ARG, [&] { cfxRpcServerClientEndTransaction(c, 1, 2, 3, beyond); }},
      {RPC_S_INVALID_ARG, [&] { cfxRpcServerExportToFile(c, 1, 1, &kId, 3, beyond); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(RaisedBy(cases[i].second), cases[i].first) << "case " << i;
  // A stub that sent its request first and raised the right status afterwards would pass the loop
  // above; this line catches it.
  EXPECT_TRUE(r.Requests().empty()) << "something reached the wire";
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
