/*
 * Checks the client stubs at the level of bytes, against a listener that plays back prepared
 * replies instead of a real service. Each test gives RawListener a list of reply makers, binds to
 * its port and calls the stubs; the replies are used up in order, so the calls must follow the
 * order of the list. RaisedBy turns a raised RPC status into a value, which keeps it apart from
 * the HRESULT a stub returns. The context that create hands out is what register-user and destroy
 * then send. At the end the recorded requests are compared with bytes written out by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcNdr.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/proxy/cfxRpcClientStubs.h"
#include "tests/source/Servers/Out/Client/proxy/RawListener.h"
#include "tests/source/Servers/Out/Client/proxy/StubCalls.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"

namespace {

using clienttest::Append;
using clienttest::BindWithTimeOut;
using clienttest::LongRequest;
using clienttest::RaisedBy;
using clienttest::RawListener;
using svrtest::Bytes;
using svrtest::FaultReply;
using svrtest::Put32;
using svrtest::ShortReply;
using svrtest::kBootstrapBytes;
using svrtest::kServerBytes;

// Covers only the reply's declared byte order: the caller must already have written the body's
// integers big-endian.
Bytes BigEndianReply(const Bytes& interface, uint32_t callId, const Bytes& body) {
  return clienttest::LongReply(interface, callId, body, 0);
}

// Probe, create, register-user and destroy on one binding: the requests byte
// for byte, the replies (the last in the other byte order) decoded.
TEST(ClientStubs, SendTheRequestsByteForByteAndDecodeBothByteOrders) {
  const Bytes probeReply = {0x04, 0, 0, 0, 0, 0, 0, 0};
  // The version 0x40000, little-endian, then the 20-byte context slot: a first u32 of 7, which the
  // stub exposes as the context's value, and 16 zero bytes. The result S_OK is appended last, 28
  // bytes in all.
  Bytes createReply = {0, 0, 0x04, 0, 0x07, 0, 0, 0};
  createReply.insert(createReply.end(), 16, 0);
  Put32(createReply, 0);
  // Identity 0x11, change number 0x102 and the result 0x80040313, which must come back as
  // CFX_E_TRANSPORT.
  const Bytes registerReply = {0x11, 0, 0, 0, 0x02, 0x01, 0, 0, 0x13, 0x03, 0x04, 0x80};
  // A cleared handle and S_FALSE, big-endian.
  Bytes destroyReply(20, 0);
  Append(destroyReply, {0, 0, 0, 1});
  // The makers hold the reply bodies by reference, so the bodies are declared first and outlive
  // the listener.
  RawListener listener({
      [&](uint32_t id) { return ShortReply(kBootstrapBytes, id, probeReply); },
      [&](uint32_t id) { return ShortReply(kServerBytes, id, createReply); },
      [&](uint32_t id) { return ShortReply(kServerBytes, id, registerReply); },
      [&](uint32_t id) { return BigEndianReply(kServerBytes, id, destroyReply); },
  });
  RPC_BINDING_HANDLE binding = BindWithTimeOut(listener.port());

  uint32_t serverVersion = 0;
  HRESULT hr = E_FAIL;
  ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerGetVersion(binding, 4, 3, &serverVersion); }), RPC_S_OK);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(serverVersion, 4u);

  NDR_CCONTEXT context = nullptr;
  ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerCreate(binding, L"cli", 0x10001, 0x40000, &serverVersion, &context); }),
            RPC_S_OK);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(serverVersion, 0x40000u);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->value, 7u);

  const cfxID user = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  uint32_t identity = 0, changeNumber = 0;
  ASSERT_EQ(RaisedBy([&] {
              hr = cfxRpcServerRegisterUser(context, &user, 5, L"user", 1, L"", 2, &identity, &changeNumber);
            }),
            RPC_S_OK);
  // A failure that the service returns is an ordinary result: nothing is raised, and both outputs
  // are still decoded.
  EXPECT_EQ(hr, CFX_E_TRANSPORT);
  EXPECT_EQ(identity, 0x11u);
  EXPECT_EQ(changeNumber, 0x102u);

  ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerDestroy(binding, &context); }), RPC_S_OK);
  EXPECT_EQ(hr, S_FALSE);
  // The all-zero slot in the reply makes the stub clear the caller's pointer, so there is no
  // context left to free here.
  EXPECT_EQ(context, nullptr);

  const std::vector<Bytes> requests = listener.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], LongRequest(0, listener.CallId(0), kBootstrapBytes, {0x04, 0, 0, 0, 0x03, 0, 0, 0}));
  // Name: a one-byte unit count, the units without a terminator, padding to 4.
  const Bytes createBody = {3, 'c', 0, 'l', 0, 'i', 0, 0, 0x01, 0, 0x01, 0, 0, 0, 0x04, 0};
  // The name takes 1 + 6 = 7 bytes, so one byte of padding brings the next u32 to offset 8; then
  // come 0x10001 and 0x40000.
  EXPECT_EQ(requests[1], LongRequest(0, listener.CallId(1), kServerBytes, createBody));
  Bytes registerBody = {0x07, 0, 0, 0};
  registerBody.insert(registerBody.end(), 16, 0);
  // The id's first three fields travel little-endian, so 0x01020304 becomes 04 03 02 01, while its
  // last eight bytes keep their order.
  Append(registerBody, {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 9, 10, 11, 12, 13, 14, 15, 16});
  // The user name takes 1 + 8 = 9 bytes and three of padding. The empty string in the next append
  // is a zero count and three of padding.
  Append(registerBody, {5, 0, 0, 0, 4, 'u', 0, 's', 0, 'e', 0, 'r', 0, 0, 0, 0});
  Append(registerBody, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(requests[2], LongRequest(2, listener.CallId(2), kServerBytes, registerBody));
  Bytes destroyBody = {0x07, 0, 0, 0};
  destroyBody.insert(destroyBody.end(), 16, 0);
  // Destroy sends the same slot that create received, which is how the service finds its context
  // again.
  EXPECT_EQ(requests[3], LongRequest(1, listener.CallId(3), kServerBytes, destroyBody));

  RpcBindingFree(&binding);
}

// Replies whose every u32 is big-endian: the outputs and results come out as
// the service meant them (the context slot is little-endian in either order).
TEST(ClientStubs, DecodeU32OutputsOfRepliesInTheOtherByteOrder) {
  // The version 0x40000 is big-endian here but the 7 in the slot is still little-endian: swapping
  // the slot along with the rest would give 0x07000000.
  Bytes createReply = {0, 0x04, 0, 0, 0x07, 0, 0, 0};
  createReply.insert(createReply.end(), 16, 0);
  Append(createReply, {0, 0, 0, 0});
  RawListener listener({
      [](uint32_t id) { return BigEndianReply(kBootstrapBytes, id, {0, 0, 0, 4, 0, 0, 0, 0}); },
      [&](uint32_t id) { return BigEndianReply(kServerBytes, id, createReply); },
      [](uint32_t id) {
        // The same three values as in the previous test's register-user reply, with the bytes of
        // each reversed.
        return BigEndianReply(kServerBytes, id, {0, 0, 0, 0x11, 0, 0, 0x01, 0x02, 0x80, 0x04, 0x03, 0x13});
      },
  });
  RPC_BINDING_HANDLE binding = BindWithTimeOut(listener.port());
  uint32_t serverVersion = 0, identity = 0, changeNumber = 0;
  HRESULT hr = E_FAIL;
  ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerGetVersion(binding, 4, 3, &serverVersion); }), RPC_S_OK);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(serverVersion, 4u);
  NDR_CCONTEXT context = nullptr;
  ASSERT_EQ(RaisedBy([&] { hr = cfxRpcServerCreate(binding, L"c", 0, 0x40000, &serverVersion, &context); }),
            RPC_S_OK);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(serverVersion, 0x40000u);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->value, 7u);
  const cfxID user{};
  ASSERT_EQ(RaisedBy([&] {
              hr = cfxRpcServerRegisterUser(context, &user, 1, L"", 1, L"", 0, &identity, &changeNumber);
            }),
            RPC_S_OK);
  EXPECT_EQ(hr, CFX_E_TRANSPORT);
  EXPECT_EQ(identity, 0x11u);
  EXPECT_EQ(changeNumber, 0x102u);
  // No destroy call is made here, so the test must release the context the stub allocated.
  std::free(context);
  RpcBindingFree(&binding);
}

// A null reference raises 1780 before anything leaves; a fault or a closed
// connection is raised as its RPC status, never returned as an HRESULT.
TEST(ClientStubs, RaiseRpcStatusesForNullArgumentsAndFailedCalls) {
  // One reply only, a fault with status 1745. If any of the null calls below reached the listener
  // it would use up this reply, and the create call after them would not see it.
  RawListener listener({
      [](uint32_t id) { return FaultReply(kServerBytes, id, 1745); },
  });
  RPC_BINDING_HANDLE binding = BindWithTimeOut(listener.port());
  uint32_t value = 0;
  NDR_CCONTEXT context = nullptr;
  // A context made by hand, so that register-user gets past its first argument and the checks on
  // the later ones are reached.
  NdrClientContext record = {binding, 7};
  const cfxID id{};
  // Each call has exactly one null reference. The context variable is itself null, but its address
  // is not, so passing &context is valid.
  const std::function<void()> nullCalls[] = {
      [&] { cfxRpcServerGetVersion(binding, 4, 3, nullptr); },
      [&] { cfxRpcServerCreate(binding, nullptr, 0, 0x40000, &value, &context); },
      [&] { cfxRpcServerCreate(binding, L"c", 0, 0x40000, nullptr, &context); },
      [&] { cfxRpcServerCreate(binding, L"c", 0, 0x40000, &value, nullptr); },
      [&] { cfxRpcServerDestroy(binding, nullptr); },
      [&] { cfxRpcServerRegisterUser(nullptr, &id, 1, L"", 1, L"", 0, &value, &value); },
      [&] { cfxRpcServerRegisterUser(&record, nullptr, 1, L"", 1, L"", 0, &value, &value); },
      [&] { cfxRpcServerRegisterUser(&record, &id, 1, nullptr, 1, L"", 0, &value, &value); },
      [&] { cfxRpcServerRegisterUser(&record, &id, 1, L"", 1, nullptr, 0, &value, &value); },
      [&] { cfxRpcServerRegisterUser(&record, &id, 1, L"", 1, L"", 0, nullptr, &value); },
      [&] { cfxRpcServerRegisterUser(&record, &id, 1, L"", 1, L"", 0, &value, nullptr); },
  };
  for (const auto& call : nullCalls) EXPECT_EQ(RaisedBy(call), RPC_X_NULL_REF_POINTER);

  EXPECT_EQ(RaisedBy([&] { cfxRpcServerCreate(binding, L"c", 0, 0x40000, &value, &context); }), 1745);
  // No reply left: the listener closes the connection mid-call.
  EXPECT_NE(RaisedBy([&] { cfxRpcServerDestroy(binding, &context); }), RPC_S_OK);
  // The failed create did not set the context, and the failed destroy left it null.
  EXPECT_EQ(context, nullptr);
  // Only the two calls that were made reached the wire, in order.
  const std::vector<Bytes> requests = listener.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first byte tells the two requests apart: 0 for create, 1 for destroy.
  EXPECT_EQ(requests[0][0], 0);
  EXPECT_EQ(requests[1][0], 1);
  RpcBindingFree(&binding);
}

}  // namespace
