// The service's interfaces: the shared description read as the engine reads
// it, the version probe and context creation as golden wire bytes through a
// raw socket, and who may destroy a context, through the test client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rpc/NdrFormat.h"
#include "rpc/Rpc.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Interface/cfxRpcInterface.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"
#include "tests/source/Servers/Out/Server/RpcOwnedClient.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/RpcWireBytes.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

// The runtime starts threads: every call runs in a child of its own, so that
// the installation children fork from a process without them.
int InChild(const std::function<void()>& checks) {
  // Flushed before the fork so that text still buffered here is not copied into the child and
  // printed a second time with the child's own output.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    checks();
    // The child leaves through _Exit, so neither the exit handlers nor the test runner it
    // inherited go on in it. A failed assertion in the checks only marks the child's copy of the
    // test, so the exit status is what carries the result back to the parent.
    std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
  }
  return zk::qal::osdep::test::WaitFor(child);
}

// ---- The description, walked as the engine walks it.

struct Walk {
  // The bounds of the type string that the walk checks its pointers against. The first problem
  // found lands in fault, and an empty fault after the walk means that none was seen.
  const uint8_t* types = cfxrpc::TypeFormat();
  size_t size = cfxrpc::TypeFormatSize();
  std::string fault;

  // True when the n bytes from at lie wholly in the type string. With n = 1 the last byte of the
  // string passes and the position just past it does not.
  bool Inside(const uint8_t* at, size_t n) const { return at >= types && at + n <= types + size; }
  void Fail(const uint8_t* at, const char* what) {
    // Keeps the first fault only: the walk goes on after it, and later messages may be mere
    // consequences. The offset is counted from the start of the type string, so at has to point
    // into that string, or be its start when the fault lies in a procedure.
    if (fault.empty()) fault = std::string(what) + " at type offset " + std::to_string(at - types);
  }
  // Resolves the offset stored at field and gives back null when it leads outside the string.
  // Callers test the result before they descend, so a bad offset is recorded once and not read
  // through.
  const uint8_t* Follow(const uint8_t* field) {
    const uint8_t* target = ndr::Follow(field);
    if (!Inside(target, 1)) Fail(field, "an offset outside the string");
    return Inside(target, 1) ? target : nullptr;
  }
  // An array element is either a single base type byte or an embedded entry, whose offset sits two
  // bytes in and has to lead to a structure. An element of another kind is a fault.
  void Element(const uint8_t* at) {
    if (ndr::IsBase(*at)) return;
    if (*at != ndr::kEmbedded) return Fail(at, "an element the engine does not read");
    if (const uint8_t* s = Follow(at + 2)) Structure(s);
  }
  // The first byte of a count descriptor has to be a type with a size, since that is how the count
  // would be fetched. Only this byte is checked, not where the count is taken from.
  void Descriptor(const uint8_t* at) {
    if (ndr::TypeSize(*at) == 0) Fail(at, "a descriptor without a count type");
  }
  // Adds up the wire sizes of the members and compares the sum with the size the structure
  // declares. Two 4-byte members beside an embedded 16-byte structure, for example, have to be
  // declared as 24 bytes.
  void Structure(const uint8_t* at) {
    if (*at != ndr::kStruct) return Fail(at, "not a structure");
    uint32_t wire = 0;
    // Members start after a 4-byte header. The bounds test comes before the read, so a structure
    // without its end mark stops at the end of the string.
    for (const uint8_t* m = at + 4; Inside(m, 1) && *m != ndr::kEnd; ++m) {
      if (ndr::IsBase(*m)) {
        wire += ndr::TypeSize(*m);
      } else if (*m == ndr::kEmbedded) {
        const uint8_t* s = Follow(m + 2);
        // The comma puts both steps under the one condition: the embedded structure is checked
        // itself, then its declared size is counted into the outer one.
        if (s != nullptr) Structure(s), wire += ndr::WireSize(s);
        // An embedded entry takes four bytes: three are skipped here and the loop's own increment
        // takes the fourth.
        m += 3;
      } else {
        return Fail(m, "a member the engine does not read");
      }
    }
    if (wire != ndr::WireSize(at)) Fail(at, "members that do not fill the structure");
  }
  // Checks one type and what it refers to. Only pointers recurse into this method, and each step
  // raises the depth, so a description whose pointers lead back to themselves ends in a fault at
  // depth 9 and not in endless recursion.
  void Type(const uint8_t* at, int depth = 0) {
    if (depth > 8 || !Inside(at, 2)) return Fail(at, "a type outside the string");
    switch (*at) {
      case ndr::kRefPointer:
      case ndr::kUniquePointer:
        // A simple pointer carries its pointee's code in the third byte and has no offset to
        // follow. Other pointers hold an offset there, which leads to a full type description.
        if ((at[1] & ndr::kSimplePointer) != 0) {
          if (!ndr::IsBase(at[2]) && !ndr::IsWideString(at[2])) Fail(at, "a simple pointee the engine does not read");
        } else if (const uint8_t* target = Follow(at + 2)) {
          Type(target, depth + 1);
        }
        return;
      case ndr::kStruct:
        return Structure(at);
      // The header takes four bytes and the count descriptor the next four, so the element starts
      // at 8. The varying form below has a second descriptor for the part actually sent, which
      // moves its element to 12.
      case ndr::kConformantArray:
        Descriptor(at + 4);
        return Element(at + 8);
      case ndr::kConformantVaryingArray:
        Descriptor(at + 4), Descriptor(at + 8);
        return Element(at + 12);
      case ndr::kSmallFixedArray:
        // The declared size is in bytes and has to divide evenly by the element size: 510 bytes of
        // 2-byte units make 255 elements, whereas 511 would be a fault.
        if (ndr::U16(at + 2) % ndr::TypeSize(at[4] == 0 ? 1 : at[4]) != 0) Fail(at, "a size not of whole elements");
        return Element(at + 4);
      case ndr::kWString:
      case ndr::kWStringSized:
        if (at[1] != ndr::kFormatPad) Fail(at, "a string without its pad");
        return;
      case ndr::kContextHandle:
        // Accepted by its code alone: a context handle has nothing here that needs following.
        return;
      default:
        return Fail(at, "a code the engine does not interpret");
    }
  }
  // One procedure: the arguments in order as kinds ('M' ...), each checked.
  std::string Procedure(const uint8_t* p) {
    // Entries differ in length: N takes two bytes, M, P and Q take four, and S ends the list. For
    // "MNNQQS" the entries start at 0, 4, 6, 8 and 12, and S is found at 16. The limit of 32
    // entries stops a procedure that has no S.
    std::string kinds;
    for (int n = 0; n < 32; ++n) {
      kinds += static_cast<char>(*p);
      switch (*p) {
        case 'N':
          // Faults in a procedure are reported against the start of the type string, because p
          // points into another string and its distance from types would mean nothing.
          if (!ndr::IsBase(p[1])) Fail(types, "a base entry without a base type");
          p += 2;
          break;
        case 'M':
        case 'P':
        case 'Q':
          // The offset is compared with the size before it is used, so Type is not started outside
          // the string. The comma records the fault first and then returns the kinds gathered so
          // far, which makes the comparison in the test show where the walk stopped.
          if (ndr::U16(p + 2) >= size) return Fail(types, "a type offset outside the string"), kinds;
          Type(types + ndr::U16(p + 2));
          p += 4;
          break;
        case 'S':
          // The result has to be a long followed by the end code '['. The kinds are returned even
          // when that fails, as the fault is already recorded.
          if (p[1] != ndr::kLong || p[2] != '[') Fail(types, "a result that is not an ended long");
          return kinds;
        default:
          Fail(types, "an unknown parameter entry");
          return kinds;
      }
    }
    Fail(types, "an unended procedure");
    return kinds;
  }
};

// One Walk goes through all the procedures, so its fault is examined once, after the last of them,
// and tells of the first problem in the whole description. The kinds are compared per operation,
// which tells a wrong argument list apart from a wrong type.
TEST(RpcInterfaces, EveryProcedureNamesOnlyTypesTheEngineInterpretsWithTheArgumentsOfItsOperation) {
  // The kinds of each operation's arguments, from the interface table: M in,
  // N u32 in, P in and out, Q out, S the result.
  const char* const expected[cfxrpc::kOperationCount] = {
      "MNNQQS",      "PS",        "MMNMNMNQQS", "MNS",     "MNMQQS",     "MNMQQS",    "MNNMMQQS", "MNNMMNQQQS",
      "MNNMMNQQS",   "MNNMQQQNQQQS", "MNNMNMS", "MNNMQQQS", "MNQQS",   "MNMQQS",     "MNNMNMQQQS", "MNNMNMQQQS",
      "MNQQQS",      "MNNNMQQS",  "MNNNMS",     "MNNMQQQS", "MNNNNMQS",  "PS",         "MNPQS",     "MNQQQS",
      "MNS",         "MS",        "MQS",        "MPS",     "MPS",        "MS"};
  // The table above has one entry for each operation number in order, so an operation added or
  // moved needs its string at the same index.
  Walk walk;
  for (uint32_t op = 0; op < cfxrpc::kOperationCount; ++op)
    EXPECT_EQ(walk.Procedure(cfxrpc::Procedure(op)), expected[op]) << "operation " << op;
  EXPECT_EQ(walk.Procedure(cfxrpc::BootstrapProcedure()), "NNQS");
  EXPECT_EQ(walk.fault, "");
  // Operations with the same arguments share one procedure.
  for (const auto& [a, b] : {std::pair{4u, 5u}, {14u, 15u}, {27u, 28u}})
    EXPECT_EQ(cfxrpc::ProcedureOffset(a), cfxrpc::ProcedureOffset(b));

  // The types whose sizes the wire depends on.
  const cfxrpc::TypeOffsets& at = cfxrpc::Types();
  // Later tests build and compare raw bytes on the strength of these sizes: IDs are sent as 16
  // bytes, and dictionary records are compared as 24 bytes each.
  EXPECT_EQ(ndr::WireSize(cfxrpc::Type(at.id)), 16u);
  EXPECT_EQ(ndr::WireSize(cfxrpc::Type(at.dictionaryDependency)), 24u);
  // The two bytes after the code hold the declared maximum in characters. It counts the
  // terminator, so 39 admits a name of 38 characters.
  EXPECT_EQ(ndr::U16(cfxrpc::Type(at.clientName) + 2), 39u);
  EXPECT_EQ(*cfxrpc::Type(at.clientName), ndr::kWStringSized);
  // The expert name is described as a pointer, so its offset is followed first; the array it leads
  // to is what holds the size.
  const uint8_t* expert = ndr::Follow(cfxrpc::Type(at.expertName) + 2);
  EXPECT_EQ(expert[0], ndr::kSmallFixedArray);
  EXPECT_EQ(ndr::U16(expert + 2), 510u) << "255 wide characters";
}

TEST(RpcInterfaces, DescriptorsCarryTheIdentitiesAndOperationCounts) {
  const struct {
    RPC_SERVER_INTERFACE* interface;
    const char* uuid;
    uint32_t operations;
  } cases[] = {{cfxRpcServerInterface(), "158513d1-adcb-11d3-aa08-005004d131ee", 30},
               {cfxRpcBootstrapInterface(), "f52d0817-1176-427c-9637-ae177aebd682", 1}};
  for (const auto& c : cases) {
    // UuidToString allocates the text, so each string is freed before the variable is used for the
    // next one.
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToString(&c.interface->InterfaceId.SyntaxGUID, &text), RPC_S_OK);
    EXPECT_STREQ(text, c.uuid);
    RpcStringFree(&text);
    ASSERT_EQ(UuidToString(&c.interface->TransferSyntax.SyntaxGUID, &text), RPC_S_OK);
    // Both interfaces have to name the standard NDR transfer syntax, version 2.0, which is how
    // their arguments are encoded on the wire.
    EXPECT_STREQ(text, "8a885d04-1ceb-11c9-9fe8-08002b104860");
    RpcStringFree(&text);
    EXPECT_EQ(c.interface->InterfaceId.MajorVersion, 1);
    EXPECT_EQ(c.interface->InterfaceId.MinorVersion, 0);
    EXPECT_EQ(c.interface->TransferSyntax.MajorVersion, 2);
    EXPECT_EQ(c.interface->DispatchTable->DispatchTableCount, c.operations);
    // The descriptor contains pointers, so its size depends on the pointer width, and 0x44 holds
    // only where a pointer takes 4 bytes.
    if (sizeof(void*) == 4) {
      EXPECT_EQ(c.interface->Length, 0x44u);
    }
  }
}

// ---- Golden bytes.

TEST(RpcInterfaces, TheVersionProbeAnswersFourOnlyToMinimumThreeByteForByte) {
  // The checks run in a child process because starting the server starts threads. An ASSERT in the
  // lambda leaves only the lambda; the child then reports the failure through its exit status,
  // which is compared at the end.
  const int status = InChild([] {
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    // Each reply body is the version followed by the result, both little-endian, so 09 03 04 80
    // reads as 0x80040309. Only a minimum of exactly 3 is accepted: 2 and 4 are both refused with
    // version 0, while a larger maximum still gets 4.
    const struct {
      uint32_t maxVersion, minVersion;
      Bytes replyBody;
    } cases[] = {
        {4, 3, {0x04, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
        {0xFFFFFFFF, 3, {0x04, 0, 0, 0, 0x00, 0x00, 0x00, 0x00}},
        {4, 2, {0x00, 0, 0, 0, 0x09, 0x03, 0x04, 0x80}},
        {4, 4, {0x00, 0, 0, 0, 0x09, 0x03, 0x04, 0x80}},
    };
    GUID bootstrap;
    std::memcpy(&bootstrap, kBootstrapBytes.data(), 16);
    // The call number changes with each request and is expected back in the reply, so an answer to
    // another call would not match.
    uint32_t callId = 7;
    for (const auto& c : cases) {
      Bytes body;
      Put32(body, c.maxVersion);
      Put32(body, c.minVersion);
      EXPECT_EQ(RawCall(port, bootstrap, 0, callId, body), ShortReply(kBootstrapBytes, callId, c.replyBody))
          << "minimum " << c.minVersion;
      ++callId;
    }
    // Big-endian integers are converted by the procedure's description; the reply is little-endian.
    EXPECT_EQ(RawCall(port, bootstrap, 0, 19, {0, 0, 0, 4, 0, 0, 0, 3}, 0),
              ShortReply(kBootstrapBytes, 19, {0x04, 0, 0, 0, 0, 0, 0, 0}));
    // A request cut short, operations the interfaces lack, an unknown interface.
    EXPECT_EQ(RawCall(port, bootstrap, 0, 20, {3, 0, 0, 0, 3}), FaultReply(kBootstrapBytes, 20, 1766));
    // Operations count from 0. The bootstrap interface has one, so 1 is the first number out of
    // range; the server interface has 30, so 30 is its first.
    EXPECT_EQ(RawCall(port, bootstrap, 1, 21, {4, 0, 0, 0, 3, 0, 0, 0}), FaultReply(kBootstrapBytes, 21, 1745));
    GUID server, unknown;
    std::memcpy(&server, kServerBytes.data(), 16);
    std::memcpy(&unknown, kServerBytes.data(), 16);
    // One flipped bit makes an identity that belongs to neither interface. The fault for it
    // carries sixteen zero bytes in place of an interface identity.
    unknown.Data1 ^= 1;
    EXPECT_EQ(RawCall(port, server, 30, 22, {}), FaultReply(kServerBytes, 22, 1745));
    EXPECT_EQ(RawCall(port, unknown, 0, 23, {4, 0, 0, 0, 3, 0, 0, 0}), FaultReply(Bytes(16, 0), 23, 1759));

    // The same through the engine's client routines.
    RPC_BINDING_HANDLE binding = BindTo(port);
    // Starts at a value the service does not send, so that the 4 below is known to come from the
    // call. The refused call then has to set it back to 0.
    uint32_t version = 99;
    EXPECT_EQ(CallGetVersion(binding, 4, 3, &version), S_OK);
    EXPECT_EQ(version, 4u);
    EXPECT_EQ(CallGetVersion(binding, 4, 2, &version), CFX_E_NOSERVER);
    EXPECT_EQ(version, 0u);
    RpcBindingFree(&binding);
    StopRpcServer();
  });
  EXPECT_EQ(status, kChildDone);
}

TEST(RpcInterfaces, CreateTakesAThirtyEightCharacterNameAndRefusesThirtyNineByteForByte) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");  // the configuration is loaded from here on
    ASSERT_GT(first, 0);
    // The in-process context made above stays for the whole test. That is why the manager's count
    // comes back to 1 and not to 0, and why the cookies made over the wire are expected to go on
    // from first.
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    GUID server;
    std::memcpy(&server, kServerBytes.data(), 16);

    const std::string name38 = "{00000000-1111-2222-3333-444444444444}";
    ASSERT_EQ(name38.size(), 38u);
    const Bytes request = CreateBody(name38, 0, kNewClient);
    // One length byte, 38 characters of two bytes, three bytes of padding up to a multiple of 4,
    // then mode and version of four bytes each: 1 + 76 + 3 + 4 + 4 = 88.
    ASSERT_EQ(request.size(), 88u);
    const Bytes reply = RawCall(port, server, 0, 5, request);
    // Server version 0x30000, the next cookie in a 20-byte slot, S_OK.
    Bytes body = {0x00, 0x00, 0x03, 0x00};
    Put32(body, static_cast<uint32_t>(first + 1));
    body.insert(body.end(), 16, 0);
    Put32(body, 0);
    EXPECT_EQ(reply, ShortReply(kServerBytes, 5, body));
    // The raw connection has closed: its context ran down with it.
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 1; }));

    // The same request with big-endian integers and characters: the same answer, the next cookie.
    Bytes swapped = {38};
    // Each character is sent high byte first, so the zero comes before the letter. The length in
    // front is a single byte and has no order to swap.
    for (const char c : name38) swapped.insert(swapped.end(), {0, static_cast<uint8_t>(c)});
    swapped.insert(swapped.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0});  // pad, mode 0, version 0x40000
    ASSERT_EQ(swapped.size(), 88u);
    body = {0x00, 0x00, 0x03, 0x00};
    // The cookie moves on by one although the earlier context has already run down: numbers are
    // not handed out again.
    Put32(body, static_cast<uint32_t>(first + 2));
    body.insert(body.end(), 16, 0);
    Put32(body, 0);
    // The last argument of 0 marks the request as big-endian, as in the version probe. The
    // expected reply is built the ordinary way, since answers are little-endian whatever the
    // request used.
    EXPECT_EQ(RawCall(port, server, 0, 7, swapped, 0), ShortReply(kServerBytes, 7, body));
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 1; }));

    // With 39 characters the name and its terminator need 40 places where 39 are declared. The
    // call ends as a fault and not as a result from the service, so no context may be listed.
    const Bytes refused = RawCall(port, server, 0, 6, CreateBody(name38 + "x", 0, kNewClient));
    EXPECT_EQ(refused, FaultReply(kServerBytes, 6, 1766)) << "a name beyond its declared maximum is bad stub data";
    EXPECT_EQ(manager->GetServerContextCount(), 1u);
    // A NUL inside the name: the client would be known by its first part only.
    const std::string cut = std::string("{cut}") + '\0' + "{rest}";
    EXPECT_EQ(RawCall(port, server, 0, 8, CreateBody(cut, 0, kNewClient)), FaultReply(kServerBytes, 8, 1766));
    EXPECT_EQ(manager->GetServerContextCount(), 1u);
    // A terminator sent as the last unit is no part of the name.
    body = {0x00, 0x00, 0x03, 0x00};
    // Two creations were refused since the cookie first + 2, and this one gets first + 3: a
    // refused request does not use up a cookie.
    Put32(body, static_cast<uint32_t>(first + 3));
    body.insert(body.end(), 16, 0);
    Put32(body, 0);
    // The same character that is refused in the middle of a name is accepted at its end, where
    // cutting the name there loses nothing.
    EXPECT_EQ(RawCall(port, server, 0, 9, CreateBody(std::string("{whole}") + '\0', 0, kNewClient)),
              ShortReply(kServerBytes, 9, body));
    StopRpcServer();
  });
}

// ---- Who may destroy a context.

TEST(RpcInterfaces, ACookieCountsOnlyOnTheConnectionThatMadeIt) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    // Two bindings stand for two clients, each with a connection of its own. The rest of the test
    // depends on the service telling them apart although both can present the same cookie.
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE other = BindTo(port);
    uint32_t version = 0;
    NDR_CCONTEXT context = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{owner}", 0, kNewClient, &version, &context), S_OK);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(version, 0x30000u);
    const uint32_t cookie = context->value;
    // One context is the in-process one and the other was just created over the wire.
    EXPECT_EQ(manager->GetServerContextCount(), 2u);

    // The same cookie from another connection, and one nobody holds: refused, nothing changed.
    for (const uint32_t value : {cookie, cookie + 100}) {
      // The first round sends the real cookie through the wrong connection, the second an unknown
      // cookie through the right one. The handle record is made by hand, and because a refused
      // destruction leaves it in place, it has to be freed here.
      NDR_CCONTEXT foreign = HandleRecord(value == cookie ? other : owner, value);
      EXPECT_EQ(CallDestroy(value == cookie ? other : owner, &foreign), E_INVALIDARG) << value;
      ASSERT_NE(foreign, nullptr) << "the handle stays open after a failed destruction";
      EXPECT_EQ(foreign->value, value);
      std::free(foreign);
    }
    // Looks the context up inside the service, to show that the refusals left it alive and not
    // merely that they returned an error.
    EXPECT_EQ(ContextOf(static_cast<int32_t>(cookie)) != nullptr, true);
    // The other connection ending must not run the owner's context down:
    // the refused handle never became its own.
    RpcBindingFree(&other);
    // There is no change to wait for, since success means that nothing happens. The fixed pause
    // gives a mistaken rundown the time to show before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(manager->GetServerContextCount(), 2u);

    // A failed creation hands back the mark and lists nothing.
    NDR_CCONTEXT failed = nullptr;
    // An empty name is refused, yet the handle comes back non-null with a marker value. Callers
    // therefore have to judge by the result and not by the pointer, and still have to free the
    // record.
    EXPECT_EQ(CallCreate(owner, L"", 0, kNewClient, &version, &failed), CFX_E_INVALIDOBJECT);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->value, 0xBADCBADCu);
    // The marker is not a usable cookie: destroying it is refused in the same way as destroying an
    // unknown context.
    EXPECT_EQ(CallDestroy(owner, &failed), E_INVALIDARG);
    std::free(failed);

    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    // A successful destruction clears the caller's handle, so nothing remains to be freed, unlike
    // after the refusals above.
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(manager->GetServerContextCount(), 1u);

    // One connection holds at most 64 contexts; the next creation is refused and lists nothing.
    std::vector<NDR_CCONTEXT> many;
    // The owner's first context is gone by now, so all 64 creations fit and the 65th is the one
    // refused. The index keeps the names distinct.
    for (int i = 0; i < 64; ++i) {
      NDR_CCONTEXT more = nullptr;
      ASSERT_EQ(CallCreate(owner, L"{many-" + std::to_wstring(i) + L"}", 0, kNewClient, &version, &more), S_OK) << i;
      many.push_back(more);
    }
    NDR_CCONTEXT refusedHandle = nullptr;
    EXPECT_EQ(CallCreate(owner, L"{one-too-many}", 0, kNewClient, &version, &refusedHandle), CFX_E_SERVERBUSY);
    ASSERT_NE(refusedHandle, nullptr);
    EXPECT_EQ(refusedHandle->value, 0xBADCBADCu);
    std::free(refusedHandle);
    // The 64 contexts of this connection and the in-process one; the refused creation added
    // nothing.
    EXPECT_EQ(manager->GetServerContextCount(), 1u + 64u);
    for (NDR_CCONTEXT& more : many) EXPECT_EQ(CallDestroy(owner, &more), S_OK);

    // A context whose connection drops runs down.
    ASSERT_EQ(CallCreate(owner, L"{dropped}", 0, kNewClient, &version, &context), S_OK);
    EXPECT_EQ(manager->GetServerContextCount(), 2u);
    RpcBindingFree(&owner);
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 1; }));
    // The connection went away without a destroy call, so the client's own record of the handle
    // was not cleared and is freed by hand.
    std::free(context);
    StopRpcServer();
  });
}

// Users are registered and removed only through the context's own connection;
// the refresh hook answers for any context.
TEST(RpcInterfaces, UsersAreTheOwnersOnlyAndTheRefreshHookAnswersAnyContext) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE other = BindTo(port);
    uint32_t version = 0;
    NDR_CCONTEXT context = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{owner}", 0, kNewClient, &version, &context), S_OK);
    // Pairs the owner's cookie with the other connection's binding. It lives on the stack and is
    // not passed to CallDestroy, so nothing has to free it.
    NdrClientContext foreign{other, context->value};
    cfxID global{};
    // The first and the last part of the ID are set, so that an ID cut short or shifted on the
    // wire would fail the comparison below.
    global.Data1 = 0x01020304;
    global.Data4[7] = 0x99;

    struct Case {
      const char* what;
      RPC_BINDING_HANDLE binding;
      NDR_CCONTEXT handle;
      HRESULT result;
    };
    // Both start at 77 to show that a refused registration writes zeros into its outputs and does
    // not just leave them alone. A null handle has to be refused with the same result as a foreign
    // one.
    uint32_t identity = 77, change = 77;
    for (const Case& c : {Case{"another connection", other, &foreign, CFX_E_NOSERVER},
                          Case{"no context", owner, nullptr, CFX_E_NOSERVER}}) {
      EXPECT_EQ(CallRegisterUser(c.binding, c.handle, global, L"user", L"group", 0, &identity, &change), c.result)
          << c.what;
      EXPECT_EQ(identity, 0u) << c.what;
      EXPECT_EQ(change, 0u) << c.what;
    }
    ASSERT_EQ(CallRegisterUser(owner, context, global, L"user", L"group", 0, &identity, &change), S_OK);
    // The user as the context keeps it: ID, name and group crossed the wire whole.
    CcfxRpcContext::XUser user;
    // Reads the user directly from the service's context, not over the wire, so the check does not
    // rest on a second call being right.
    ASSERT_EQ(ContextOf(static_cast<int32_t>(context->value))->GetUser(identity, user), S_OK);
    EXPECT_TRUE(SameId(user.id, global));
    EXPECT_EQ(std::wstring(user.name.c_str()), L"user");
    EXPECT_EQ(std::wstring(user.group.c_str()), L"group");

    // A declared length that does not hold the name and its terminator is bad stub data.
    uint32_t ignored = 0;
    // "user" needs five units with its terminator, but only 4 are declared. A fault reaches the
    // client as a thrown RpcStatusError, while a refusal by the service comes back as a result, so
    // an ordinary return here is a failure.
    try {
      CallRegisterUser(owner, context, global, L"user", L"group", 0, &ignored, &ignored, 4);
      ADD_FAILURE() << "a name longer than its declared length was taken";
    } catch (const RpcStatusError& error) {
      EXPECT_EQ(error.status, 1766);
    }

    // The foreign attempt comes first and the user is read again after it, to prove that the
    // refusal removed nothing. The owner's second removal gives S_FALSE: a user already gone is
    // not an error.
    EXPECT_EQ(CallUnregisterUser(other, &foreign, identity), CFX_E_NOSERVER);
    EXPECT_EQ(ContextOf(static_cast<int32_t>(context->value))->GetUser(identity, user), S_OK) << "still there";
    EXPECT_EQ(CallUnregisterUser(owner, context, identity), S_OK);
    EXPECT_EQ(CallUnregisterUser(owner, context, identity), S_FALSE);

    // The cast gives the null the same type as the other two handles; a bare nullptr in the list
    // would keep the loop's element type from being deduced.
    for (const NDR_CCONTEXT handle : {context, &foreign, static_cast<NDR_CCONTEXT>(nullptr)})
      EXPECT_EQ(CallRefreshHook(handle == &foreign ? other : owner, handle), S_OK);

    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

// A client transaction is ended only by its owner's connection, and is free
// for the next client once that connection drops.
TEST(RpcInterfaces, AClientTransactionIsTheOwnersAndEndsWithItsConnection) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE next = BindTo(port);
    uint32_t version = 0, last = 0;
    NDR_CCONTEXT a = nullptr, b = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{a}", 0, kNewClient, &version, &a), S_OK);
    ASSERT_EQ(CallCreate(next, L"{b}", 0, kNewClient, &version, &b), S_OK);
    BOOL granted = 0;
    ASSERT_EQ(CallBeginTransaction(owner, a, 10, 20, L"group", &granted, &last), S_OK);
    EXPECT_EQ(granted, 1);

    NdrClientContext foreign{next, a->value};
    // Both outputs are set to what they must not be afterwards, so a refusal that left them
    // untouched would be noticed.
    granted = 1, last = 5;
    EXPECT_EQ(CallBeginTransaction(next, &foreign, 10, 20, L"group", &granted, &last), CFX_E_NOSERVER);
    EXPECT_EQ(granted, 0);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(CallEndTransaction(next, &foreign, 10, 20, L"group"), CFX_E_NOSERVER);
    // A transaction that is already held is no error: the call succeeds and says so through
    // granted. A caller therefore has to check both the result and the flag.
    ASSERT_TRUE(SUCCEEDED(CallBeginTransaction(next, b, 11, 21, L"group", &granted, &last)));
    EXPECT_EQ(granted, 0) << "still held by the owner";

    RpcBindingFree(&owner);
    // The in-process context and the one named {b} remain.
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 2; }));
    // The context ends after its last running operation: the grant may lag its removal.
    EXPECT_TRUE(WaitUntil([&] {
      // The request is repeated until it is granted. Waiting for the context count alone would not
      // do, because the context can leave the list before its transaction has ended.
      return SUCCEEDED(CallBeginTransaction(next, b, 11, 21, L"group", &granted, &last)) && granted == 1;
    })) << "the dropped connection's context ended its transaction";
    EXPECT_EQ(CallEndTransaction(next, b, 11, 21, L"group"), S_OK);
    EXPECT_EQ(CallDestroy(next, &b), S_OK);
    // Its connection was dropped without a destroy call, so the client's record is still
    // allocated.
    std::free(a);
    RpcBindingFree(&next);
    StopRpcServer();
  });
}

// The expert names travel as 255 units both ways: all of them come back, the
// first cleared, whoever holds the context.
TEST(RpcInterfaces, ExpertNamesSendBackAllTheirUnitsWithTheFirstCleared) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE other = BindTo(port);
    uint32_t version = 0;
    NDR_CCONTEXT context = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{experts}", 0, kNewClient, &version, &context), S_OK);
    NdrClientContext foreign{other, context->value};
    // Both operations are tried by the owner and by a foreign connection. The array has to come
    // back in all four cases, as it is part of the reply even when the call is refused.
    for (const uint32_t operation : {cfxrpc::kGetLastPastDueExpert, cfxrpc::kGetCurrentExpert}) {
      for (const bool own : {true, false}) {
        std::vector<uint16_t> units(cfxrpc::kExpertNameUnits);
        // Each unit gets its own nonzero value, from 0x4100 up to 0x41FE. A cleared first unit, a
        // shifted array or one cut short can then be told from the original, and no terminator in
        // the data can end the transfer early.
        for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint16_t>(0x4100 + i);
        const HRESULT result = CallExpertName(own ? owner : other, operation, own ? context : &foreign, units);
        ASSERT_EQ(units.size(), 255u);
        if (own) {
          EXPECT_TRUE(SUCCEEDED(result)) << operation;
        } else {
          EXPECT_EQ(result, CFX_E_NOSERVER) << operation;
        }
        EXPECT_EQ(units[0], 0) << "no expert has run: the name is empty, op " << operation;
        // Units after the terminator the service left alone come back as they went.
        EXPECT_EQ(units[254], 0x4100 + 254) << operation;
      }
    }
    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

// Reads through one raw connection: the server identity's object and the
// empty working set, byte for byte; then an object read over the wire equals
// the one read in the service, and another connection's cookie reads nothing.
TEST(RpcInterfaces, GetObjectOfTheServerIdentityAndTheEmptyWorkingSetByteForByte) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    GUID server;
    std::memcpy(&server, kServerBytes.data(), 16);
    // The raw session keeps its connection open across calls. With RawCall the connection would
    // close after the creation, the context would run down, and its cookie would be useless to the
    // next call.
    RawSession session(port);
    const Bytes created = session.Call(server, cfxrpc::kCreate, 1, CreateBody("{raw}", 0, kNewClient));
    // A 28-byte header and a 28-byte body: the version takes 4 bytes, the handle slot 20 and the
    // result 4. The slot therefore begins at 28 + 4 = 32 and ends at 52, which is the part copied
    // below.
    ASSERT_EQ(created.size(), 28u + 28u);
    Bytes slot(created.begin() + 32, created.begin() + 52);  // the handle as it came
    Bytes registerUser = slot;
    registerUser.insert(registerUser.end(), 16, 0x11);
    for (const char* name : {"u", "g"}) {
      // The declared length counts the terminator, hence 2 for one letter. The string itself is a
      // length byte, one two-byte character and a pad byte, which brings the next field back to a
      // multiple of 4.
      Put32(registerUser, 2);
      registerUser.insert(registerUser.end(), {1, static_cast<uint8_t>(*name), 0, 0});
    }
    Put32(registerUser, 0);
    const Bytes registered = session.Call(server, cfxrpc::kRegisterUser, 2, registerUser);
    ASSERT_EQ(registered.size(), 28u + 12u);
    // The reply holds three 4-byte values after the header, and the result is the last of them, at
    // 36. The first, at 28, identifies the registered user and is reused as raw bytes in the
    // requests that follow.
    EXPECT_EQ(Bytes(registered.begin() + 36, registered.end()), Bytes(4, 0)) << "S_OK";
    const Bytes identity(registered.begin() + 28, registered.begin() + 32);

    Bytes getObject = slot;
    getObject.insert(getObject.end(), identity.begin(), identity.end());
    // The server identity's object ID, 81afd9fd-ba78-4475-927d-40162e760f4a, as a cfxID.
    getObject.insert(getObject.end(), {0xfd, 0xd9, 0xaf, 0x81, 0x78, 0xba, 0x75, 0x44, 0x92, 0x7d, 0x40, 0x16, 0x2e,
                                       0x76, 0x0f, 0x4a});
    const GUID serverIdentity = manager->ServerIdentity();
    const auto* id = reinterpret_cast<const uint8_t*>(&serverIdentity);
    // The buffer's count, its 16 bytes (the identity), its size again, S_OK.
    Bytes body = {16, 0, 0, 0};
    body.insert(body.end(), id, id + 16);
    body.insert(body.end(), {16, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(session.Call(server, cfxrpc::kGetObject, 3, getObject), ShortReply(kServerBytes, 3, body));

    Bytes workingSet = slot;
    workingSet.insert(workingSet.end(), identity.begin(), identity.end());
    EXPECT_EQ(session.Call(server, cfxrpc::kGetWorkingSet, 4, workingSet), ShortReply(kServerBytes, 4, Bytes(16, 0)))
        << "count 0, an empty buffer, size 0, S_OK";

    // Through the engine's client routines: the same body as in the service.
    auto local = ContextOf(first);
    const cfxID device = MakeDevice(local->GetConfiguration(), 42);
    unsigned char* expected = nullptr;
    uint32_t expectedSize = 0;
    // The object as read inside the service is the reference for the wire. Its buffer belongs to
    // the caller, so it is copied and then freed.
    ASSERT_EQ(local->GetObject(User(*local), device, &expected, &expectedSize), S_OK);
    const Bytes want(expected, expected + expectedSize);
    std::free(expected);
    RPC_BINDING_HANDLE owner = BindTo(port);
    RPC_BINDING_HANDLE other = BindTo(port);
    uint32_t version = 0, user = 0, change = 0;
    NDR_CCONTEXT context = nullptr;
    ASSERT_EQ(CallCreate(owner, L"{reader}", 0, kNewClient, &version, &context), S_OK);
    ASSERT_EQ(CallRegisterUser(owner, context, cfxID{}, L"user", L"", 0, &user, &change), S_OK);
    Bytes got;
    EXPECT_EQ(CallGetOne(owner, cfxrpc::kGetObject, context, user, device, got), S_OK);
    EXPECT_EQ(got, want);
    NdrClientContext foreign{other, context->value};
    // got still holds the object from the successful read, so finding it empty afterwards proves
    // that a refused call clears it.
    EXPECT_EQ(CallGetOne(other, cfxrpc::kGetObject, &foreign, user, device, got), CFX_E_NOSERVER);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(FAILED(CallGetOne(owner, cfxrpc::kGetObject, context, user, cfxID{1, 2, 3, {4}}, got)));
    EXPECT_TRUE(got.empty()) << "a failed read sends no buffer";

    // Several objects by class: one multi-object reply; counts that disagree are bad stub data.
    EXPECT_EQ(CallGetObjectsByClass(owner, context, user, {device}, {kDeviceClass}, got), S_OK);
    const auto records = RecordsOf(1, got);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameId(records[0].Id(), device));
    EXPECT_EQ(CallGetObjectsByClass(other, &foreign, user, {device}, {kDeviceClass}, got), CFX_E_NOSERVER);
    EXPECT_TRUE(got.empty());
    // A reference and an empty reference array.
    const cfxID bus = MakeObject(local->GetConfiguration(), kPciBusClass, [](IcfxObject*) {});
    const cfxID onBus = MakeObject(local->GetConfiguration(), kDeviceClass, [&](IcfxObject* o) {
      // The configuration hands out the target with a reference that the caller owns, so it is
      // released once the property has been set.
      IcfxObject* target = nullptr;
      ASSERT_EQ(local->GetConfiguration()->GetObject(bus, &target), S_OK);
      o->SetReference(kBus, target);
      target->Release();
    });
    // Starts nonzero, so that the 0 for the empty reference array below has to come from the
    // reply.
    uint32_t fetched = 9;
    EXPECT_EQ(CallGetReferences(owner, cfxrpc::kGetReference, context, user, onBus, cfxID{}, kBus, &fetched, got), S_OK);
    const auto target = RecordsOf(1, got);
    ASSERT_EQ(target.size(), 1u);
    // The read returns the object the property points to, not the device that holds the property.
    EXPECT_TRUE(SameId(target[0].Id(), bus));
    EXPECT_EQ(CallGetReferences(owner, cfxrpc::kGetReferences, context, user, onBus, cfxID{}, kDependencies, &fetched,
                                got),
              S_OK);
    // The device was created without dependencies. That is a success with nothing in it, not a
    // failure.
    EXPECT_EQ(fetched, 0u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(CallGetReferences(other, cfxrpc::kGetReference, &foreign, user, onBus, cfxID{}, kBus, &fetched, got),
              CFX_E_NOSERVER);
    EXPECT_TRUE(got.empty());

    // Resource experts, all of them (one null ID, no user buffer): the service's own answer.
    unsigned char* ranBuffer = nullptr;
    uint32_t ranSize = 0, ranChange = 0;
    // The outcome of running the experts is not fixed by the test. It is taken from a direct call
    // with the same single null ID and sixteen zero bytes, and the wire only has to give the same
    // answer.
    const HRESULT ran =
        local->RunResourceExperts(User(*local), 1, std::vector<cfxID>(1).data(), 16, std::vector<unsigned char>(16).data(),
                                  &ranBuffer, &ranSize, &ranChange);
    std::free(ranBuffer);
    for (const uint32_t operation : {cfxrpc::kRunResourceExperts, cfxrpc::kRunResourceExpertsForObjects}) {
      uint32_t changeNumber = 77;
      EXPECT_EQ(CallRunExperts(owner, operation, context, user, {cfxID{}}, Bytes(16, 0), got, &changeNumber), ran)
          << operation;
      EXPECT_EQ(CallRunExperts(other, operation, &foreign, user, {cfxID{}}, Bytes(16, 0), got, &changeNumber),
                CFX_E_NOSERVER);
      EXPECT_TRUE(got.empty());
      // The change number was preset to 77, so the 0 shows that a refused run clears this output
      // too.
      EXPECT_EQ(changeNumber, 0u);
    }

    // Dictionaries and a dictionary's classes: the same as in the service, whole.
    cfxDictionaryDependency* dictionaries = nullptr;
    uint32_t dictionaryCount = 0;
    ASSERT_EQ(local->GetDictionaries(&dictionaries, &dictionaryCount), S_OK);
    ASSERT_GT(dictionaryCount, 0u);
    std::vector<cfxDictionaryDependency> gotDictionaries;
    EXPECT_EQ(CallGetDictionaries(owner, context, user, gotDictionaries), S_OK);
    // The counts are compared first and stop the test if they differ, since the byte comparison
    // that follows would otherwise read past the shorter array.
    ASSERT_EQ(gotDictionaries.size(), dictionaryCount);
    EXPECT_EQ(std::memcmp(gotDictionaries.data(), dictionaries, 24 * dictionaryCount), 0);
    cfxID* classes = nullptr;
    uint32_t classCount = 0;
    ASSERT_EQ(local->GetDictionaryClasses(dictionaries[0].dictionary, &classes, &classCount), S_OK);
    std::vector<cfxID> gotClasses;
    EXPECT_EQ(CallGetDictionaryClasses(owner, context, user, dictionaries[0].dictionary, gotClasses), S_OK);
    ASSERT_EQ(gotClasses.size(), classCount);
    // With no classes the comparison is skipped, because the pointers could then be null and
    // memcmp may not be given null even for zero bytes.
    EXPECT_TRUE(classCount == 0 || std::memcmp(gotClasses.data(), classes, 16 * classCount) == 0);
    EXPECT_EQ(CallGetDictionaries(other, &foreign, user, gotDictionaries), CFX_E_NOSERVER);
    EXPECT_TRUE(gotDictionaries.empty());
    // Freed only here, since the first dictionary's ID is still needed for the class calls above.
    std::free(dictionaries);
    std::free(classes);

    // One ID is really sent, while the count claims 2, 0 or the largest positive 32-bit number.
    // Each has to end as a bad stub data fault, which arrives as an exception, so a call that
    // returns normally is a failure.
    for (const int64_t lie : {int64_t{2}, int64_t{0}, int64_t{0x7FFFFFFF}}) {
      try {
        CallGetObjectsByClass(owner, context, user, {device}, {kDeviceClass}, got, lie);
        ADD_FAILURE() << "a count of " << lie << " for one ID was taken";
      } catch (const RpcStatusError& error) {
        EXPECT_EQ(error.status, 1766) << lie;
      }
    }
    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

// A commit over the wire: the owner's list is taken and its created object
// reported; the same list under another connection's cookie changes nothing.
TEST(RpcInterfaces, ACommitIsTakenFromTheOwnersConnectionOnly) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    const int32_t first = Connect(L"{loaded}");
    ASSERT_GT(first, 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    OwnedClient client;
    // A fatal assertion inside the helper returns only from the helper. This wrapper stops the
    // test as well, so that half-opened handles are not used.
    ASSERT_NO_FATAL_FAILURE(OpenOwnedClient(port, L"{writer}", client));
    // The names refer to a copy of the client record. The destruction at the end clears this
    // copy's context handle and not the one still in client.
    auto [owner, other, context, user] = client;
    auto local = ContextOf(first);
    IcfxConfiguration* configuration = local->GetConfiguration();

    // Two different IDs: if the refused list were committed after all, the accepted one could not
    // hide it.
    const GUID refused = NewId(7), taken = NewId(8);
    NdrClientContext foreign{other, context->value};
    const CommitResult no = CallCommit(other, &foreign, user, ChangeBuffer().Add(kDeviceClass, refused).Bytes(), true);
    EXPECT_EQ(no.result, CFX_E_NOSERVER);
    EXPECT_TRUE(no.server.empty() && no.changed.empty());
    EXPECT_EQ(no.changedCount, 0u);
    IcfxObject* object = nullptr;
    // The lookup goes through the service's own configuration and has to fail, which shows more
    // than the refusal's result alone.
    EXPECT_TRUE(FAILED(configuration->GetObject(refused, &object))) << "nothing committed";

    const CommitResult yes = CallCommit(owner, context, user, ChangeBuffer().Add(kDeviceClass, taken).Bytes(), true);
    EXPECT_EQ(yes.result, S_OK);
    EXPECT_EQ(yes.changedCount, 1u);
    const auto records = RecordsOf(yes.changedCount, yes.changed);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameId(records[0].Id(), taken));
    // The created object is looked up in the service as well, not just in the reply. A successful
    // lookup hands over a reference, which is released at once.
    ASSERT_EQ(configuration->GetObject(taken, &object), S_OK);
    object->Release();
    EXPECT_EQ(CallDestroy(owner, &context), S_OK);
    RpcBindingFree(&owner);
    RpcBindingFree(&other);
    StopRpcServer();
  });
}

// Hostile requests: every served operation's request cut at each byte is bad
// stub data (1783, answered as 1766); random bodies get a reply or that fault,
// never a crash; the service answers an honest client afterwards.
TEST(RpcInterfaces, RequestsCutShortOrRandomAreRefusedAndTheServiceGoesOn) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    GUID server, bootstrap;
    std::memcpy(&server, kServerBytes.data(), 16);
    std::memcpy(&bootstrap, kBootstrapBytes.data(), 16);

    // A whole request with this slot is decoded and then turned down by the service. That is
    // enough here, because the test is about decoding and not about what the operations do.
    Bytes slot(20, 0);
    slot[0] = 1;  // some cookie: never this connection's
    Bytes registerUser = slot;
    registerUser.insert(registerUser.end(), 16, 0xAB);  // the user's ID
    for (const char* name : {"user", "group"}) {
      // A string is its declared length with the terminator, a length byte, the characters, then
      // zeros up to a multiple of 4. "user" takes 4 + 1 + 8 = 13 bytes and is padded to 16;
      // "group" takes 4 + 1 + 10 = 15 and is padded to 16 as well.
      Put32(registerUser, static_cast<uint32_t>(std::strlen(name) + 1));
      registerUser.push_back(static_cast<uint8_t>(std::strlen(name)));
      for (const char* c = name; *c != 0; ++c) registerUser.insert(registerUser.end(), {static_cast<uint8_t>(*c), 0});
      while (registerUser.size() % 4 != 0) registerUser.push_back(0);
    }
    Put32(registerUser, 0);
    // Handle slot and one number, 24 bytes in all. Many of the requests below begin this way, so
    // they start as copies of it.
    Bytes unregisterUser = slot;
    Put32(unregisterUser, 0);
    Bytes transaction = slot;
    // Nothing is padded after the last field here. The loop below expects each shorter prefix to
    // fail, so a body has to end on a byte that its operation needs.
    Put32(transaction, 10), Put32(transaction, 20), Put32(transaction, 2);
    transaction.insert(transaction.end(), {1, 'g', 0});
    Bytes expertName = slot;
    // 255 units of two bytes, the full fixed array. It carries no count of its own.
    expertName.insert(expertName.end(), 510, 0x41);
    Bytes commit = slot;
    // The list's length appears twice, as an argument and as the count in front of the array, and
    // the two agree. The pad byte after the three list bytes aligns the number that follows.
    Put32(commit, 0), Put32(commit, 3), Put32(commit, 3);
    commit.insert(commit.end(), {1, 2, 3, 0});  // the list, then a pad byte
    Put32(commit, 1);
    Bytes references = unregisterUser;
    Put32(references, 0);
    references.insert(references.end(), 32, 0x44);
    Put32(references, 0x20C00012);
    Bytes experts = unregisterUser;
    Put32(experts, 1), Put32(experts, 1);
    experts.insert(experts.end(), 16, 0);
    Put32(experts, 2), Put32(experts, 2);
    experts.insert(experts.end(), {9, 9});
    Bytes byClass = unregisterUser;
    Put32(byClass, 1);
    // Both arrays carry their own count of 1, which has to agree with the count sent before them;
    // each holds one 16-byte ID.
    for (int array = 0; array < 2; ++array) Put32(byClass, 1), byClass.insert(byClass.end(), 16, 0x33);
    Bytes getObject = unregisterUser;
    getObject.insert(getObject.end(), 16, 0x22);
    Bytes enumObjects = unregisterUser;
    Put32(enumObjects, 3), Put32(enumObjects, 3);
    enumObjects.insert(enumObjects.end(), {1, 0, 0});
    Bytes enumCreate = unregisterUser;
    Put32(enumCreate, 1), Put32(enumCreate, 1), Put32(enumCreate, 2), Put32(enumCreate, 2);
    enumCreate.insert(enumCreate.end(), {1, 0});
    // Some enumeration handle (nobody's), a count of 1 and a window sending one ID.
    Bytes enumNext = unregisterUser;
    enumNext[0] = 0x01, enumNext[3] = 0x80;
    // Cuts the copy back to the bare 20-byte handle slot, so that the count and the window start
    // directly after it.
    enumNext.resize(20);
    Put32(enumNext, 1), Put32(enumNext, 1), Put32(enumNext, 0), Put32(enumNext, 1);
    enumNext.insert(enumNext.end(), 16, 0x55);
    // The handle and the count of 1 without the window, which is the form the skip and next-object
    // requests take.
    Bytes enumCount(enumNext.begin(), enumNext.begin() + 24);
    Bytes exportFile = unregisterUser;
    Put32(exportFile, 1), Put32(exportFile, 1);
    exportFile.insert(exportFile.end(), 16, 0x66);
    Put32(exportFile, 2), Put32(exportFile, 2);
    exportFile.insert(exportFile.end(), {'f', 0, 0, 0});
    Bytes importFile = unregisterUser;
    Put32(importFile, 2), Put32(importFile, 2);
    importFile.insert(importFile.end(), {'f', 0, 0, 0});
    // Both loops below draw on this table. Operations with the same argument layout share a body,
    // such as the working set and the dictionaries. An operation added here needs a complete body,
    // since the whole of it is sent first and has to be served.
    const struct {
      const GUID* interface;
      uint32_t operation;
      Bytes body;
    } requests[] = {
        {&bootstrap, 0, {4, 0, 0, 0, 3, 0, 0, 0}},
        {&server, cfxrpc::kCreate, CreateBody("{cut}", 0, kNewClient)},
        {&server, cfxrpc::kDestroy, slot},
        {&server, cfxrpc::kRegisterUser, registerUser},
        {&server, cfxrpc::kUnregisterUser, unregisterUser},
        {&server, cfxrpc::kClientBeginTransaction, transaction},
        {&server, cfxrpc::kClientEndTransaction, transaction},
        {&server, cfxrpc::kGetLastPastDueExpert, expertName},
        {&server, cfxrpc::kGetObject, getObject},
        {&server, cfxrpc::kGetWorkingSet, unregisterUser},
        {&server, cfxrpc::kCommitChanges, commit},
        {&server, cfxrpc::kGetObjectsByClass, byClass},
        {&server, cfxrpc::kRunResourceExperts, experts},
        {&server, cfxrpc::kGetReferences, references},
        {&server, cfxrpc::kGetReference, references},
        {&server, cfxrpc::kGetDictionaries, unregisterUser},
        {&server, cfxrpc::kGetDictionaryClasses, getObject},
        {&server, cfxrpc::kRefreshHook, slot},
        {&server, cfxrpc::kEnumObjects, enumObjects},
        {&server, cfxrpc::kEnumCreate, enumCreate},
        {&server, cfxrpc::kEnumDestroy, Bytes(enumNext.begin(), enumNext.begin() + 20)},
        {&server, cfxrpc::kEnumNext, enumNext},
        {&server, cfxrpc::kEnumNextObject, enumCount},
        {&server, cfxrpc::kEnumSkip, enumCount},
        {&server, cfxrpc::kEnumReset, Bytes(enumNext.begin(), enumNext.begin() + 20)},
        {&server, cfxrpc::kEnumClone, Bytes(enumNext.begin(), enumNext.begin() + 20)},
        {&server, cfxrpc::kExportToFile, exportFile},
        {&server, cfxrpc::kImportFromFile, importFile},
    };
    uint32_t callId = 100;
    for (const auto& r : requests) {
      const Bytes& id = r.interface == &server ? kServerBytes : kBootstrapBytes;
      // The uncut request goes first. Without it the faults below would prove little, as a body
      // that was wrong from the start would fail at each length too.
      const Bytes whole = RawCall(port, *r.interface, r.operation, callId++, r.body);
      ASSERT_GE(whole.size(), 28u) << "operation " << r.operation;
      // The reply starts with a 4-byte status, and zero means that the call was decoded and
      // answered. The service's own result comes later in the reply and may still be a refusal.
      EXPECT_EQ(whole[0] | whole[1] | whole[2] | whole[3], 0) << "the whole request is served, op " << r.operation;
      // Runs from an empty body up to one byte short of the whole. Each cut has its own call
      // number, which the fault has to repeat.
      for (size_t cut = 0; cut < r.body.size(); ++cut) {
        const Bytes part(r.body.begin(), r.body.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_EQ(RawCall(port, *r.interface, r.operation, callId, part), FaultReply(id, callId, 1766))
            << "operation " << r.operation << " cut at " << cut;
        ++callId;
      }
    }

    const unsigned seed = static_cast<unsigned>(::time(nullptr));
    // Printed and flushed before the first random request, so the seed is known even if the
    // process does not live to report a failure.
    std::printf("random request seed %u\n", seed);
    std::fflush(stdout);
    std::srand(seed);
    for (int round = 0; round < 300; ++round) {
      const auto& r = requests[static_cast<size_t>(std::rand()) % std::size(requests)];
      // Between 0 and 119 random bytes, so some bodies are too short for their operation and
      // others longer than it needs.
      Bytes body(static_cast<size_t>(std::rand() % 120));
      for (uint8_t& b : body) b = static_cast<uint8_t>(std::rand());
      const Bytes reply = RawCall(port, *r.interface, r.operation, callId, body);
      ASSERT_GE(reply.size(), 28u) << "seed " << seed << " round " << round;
      uint32_t status;
      std::memcpy(&status, reply.data(), 4);
      // A random body may happen to decode, so a served reply is as good as the bad stub data
      // fault. Any other status is a failure.
      EXPECT_TRUE(status == 0 || status == 1766) << "seed " << seed << " round " << round << ": " << status;
      ++callId;
    }
    // Random creations that were served ran down with their connections.
    EXPECT_TRUE(WaitUntil([&] { return manager->GetServerContextCount() == 1; }));
    // A new connection and an ordinary version call show that the server still accepts and answers
    // clients after everything sent above.
    RPC_BINDING_HANDLE binding = BindTo(port);
    uint32_t version = 0;
    EXPECT_EQ(CallGetVersion(binding, 4, 3, &version), S_OK);
    RpcBindingFree(&binding);
    StopRpcServer();
  });
}

}  // namespace
}  // namespace svrtest
