// What the service learns of a caller from its connection: the owner of a
// local caller's socket as the kernel tells it (hand-written rows of its
// tables, then real sockets asked both ways and a context made over the
// wire), and a reader cut off by the notifier losing its connection as well
// as its context.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/Rpc.h"
#include "rpc/RpcServerState.h"
#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Server/cfxSocketOwner.h"
#include "source/Servers/Out/Server/cfxSocketTable.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace svrtest {
namespace {

using namespace std::chrono_literals;

sockaddr_in Ipv4(const char* address, uint16_t port) {
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &end.sin_addr);
  return end;
}

// Rows as the kernel writes them on a little-endian machine (each address word
// is printed as this machine reads it): the client end 127.0.0.1:40000
// (0100007F:9C40) connected to 127.0.0.1:8080 (0100007F:1F90).
constexpr char kRow[] =
    "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 "
    "0000000000000000 20 4 30 10 -1\n";
constexpr char kMapped[] =
    "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
    "00:00000000 00000000  1001        0 77 1 0000000000000000 20 4 30 10 -1\n";

TEST(SocketOwner, RowsOfBothTablesNameTheOwnerOnlyWhenOneLiveUserHoldsTheClientEnd) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the rows are written as a little-endian kernel prints them";
  } else {
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string serverSide =  // the service's own end of the same connection
        "   4: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4243 1\n";
    const std::string row = kRow;
    auto with = [&](std::string text, const std::string& from, const std::string& to) {
      text.replace(text.find(from), from.size(), to);
      return text;
    };
    struct Case {
      const char* what;
      std::vector<std::string> lines;
      bool known;
      uid_t user;
    } cases[] = {
        {"the client's row among others", {heading, serverSide, row}, true, 1000},
        {"a v4-mapped row of the IPv6 table", {heading, kMapped}, true, 1001},
        {"lower-case digits", {with(row, "0100007F:9C40", "0100007f:9c40")}, true, 1000},
        {"the same row twice", {row, row}, true, 1000},
        {"only the service's end", {heading, serverSide}, false, 0},
        {"no rows", {heading}, false, 0},
        {"another port", {with(row, ":9C40", ":9C41")}, false, 0},
        {"another address", {with(row, "0100007F:9C40", "0200007F:9C40")}, false, 0},
        {"two users on the tuple", {row, with(row, "  1000 ", "  1002 ")}, false, 0},
        {"a time-wait row (its user reads 0)", {with(row, " 01 ", " 06 ")}, false, 0},
        {"a live row beside a time-wait one", {row, with(row, " 01 ", " 06 ")}, false, 0},
        {"a cut row", {row.substr(0, 60)}, false, 0},
        {"a user beyond 32 bits", {with(row, "  1000 ", "  4294967296 ")}, false, 0},
        {"a short address", {with(row, "0100007F:9C40", "100007F:9C40")}, false, 0},
        {"a five-digit port", {with(row, ":9C40", ":09C40")}, false, 0},
        {"a slot without its colon", {with(row, "3: ", "3 ")}, false, 0},
        {"a sign in the user", {with(row, "  1000 ", "  +1000 ")}, false, 0},
    };
    const CfxTcpEnd client = CfxTcpEndOf(Ipv4("127.0.0.1", 40000));
    const CfxTcpEnd server = CfxTcpEndOf(Ipv4("127.0.0.1", 8080));
    for (const Case& c : cases) {
      CfxTcpOwnerSearch search(client, server);
      for (const std::string& line : c.lines) search.Feed(line);
      uid_t user = 12345;
      EXPECT_EQ(search.Owner(user), c.known) << c.what;
      if (c.known) {
        EXPECT_EQ(user, c.user) << c.what;
      }
    }
  }
}

// A listener and one connection to it on the loopback net: the client's
// socket is of the family asked for.
struct Loopback {
  int listener = -1, client = -1, accepted = -1;
  sockaddr_in peer{}, self{};  // as the accepting end sees them
  // `owner`: the user the client socket is made as (root can make it so).
  bool Open(int family, uid_t owner) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = Ipv4("127.0.0.1", 0);
    socklen_t length = sizeof any;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length) != 0)
      return false;
    const uid_t was = ::geteuid();
    if (owner != was && ::seteuid(owner) != 0) return false;
    client = ::socket(family, SOCK_STREAM, 0);
    if (owner != was && ::seteuid(was) != 0) std::abort();
    if (client < 0) return false;
    int connected = -1;
    if (family == AF_INET) {
      connected = ::connect(client, reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      mapped.sin6_port = any.sin_port;
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
      connected = ::connect(client, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    }
    if (connected != 0) return false;
    accepted = ::accept(listener, nullptr, nullptr);
    length = sizeof peer;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
    length = sizeof self;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &length);
    return accepted >= 0;
  }
  ~Loopback() {
    for (const int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

TEST(SocketOwner, ARealLoopbackConnectionIsFoundForItsOwnerAndNothingElseIs) {
  // Run as root, the client's socket is made as another user, so that a user
  // read from the wrong row (or the service's own) shows.
  // Where the kernel has no socket diagnostics (under qemu-user) both ways
  // read the tables.
  const uid_t owner = ::geteuid() == 0 ? 65534 : ::geteuid();
  for (const bool tables : {false, true}) {
    CfxSocketOwnerFromTablesForTest(tables);
    for (const int family : {AF_INET, AF_INET6}) {
      Loopback link;
      if (!link.Open(family, owner)) {
        if (family == AF_INET6) {
          std::printf("[  SKIPPED ] no IPv6 socket to 127.0.0.1 on this machine\n");
          continue;
        }
        FAIL() << "no loopback connection";
      }
      uid_t user = 12345;
      EXPECT_TRUE(CfxLocalSocketOwner(link.peer, link.self, user)) << family << " tables " << tables;
      EXPECT_EQ(user, owner) << family << " tables " << tables;
      // An end nobody holds names nobody.
      sockaddr_in nobody = link.peer;
      nobody.sin_port = htons(static_cast<uint16_t>(ntohs(link.peer.sin_port) ^ 1));
      EXPECT_FALSE(CfxLocalSocketOwner(nobody, link.self, user)) << family << " tables " << tables;
    }
  }
  CfxSocketOwnerFromTablesForTest(false);
}

// Whichever way the kernel is asked. The runtime starts threads: the checks
// run in a child of the installation.
TEST(RpcCaller, AContextMadeOverALocalConnectionKnowsItsUserAndConnection) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    for (const bool tables : {false, true}) {
      CfxSocketOwnerFromTablesForTest(tables);
      RPC_BINDING_HANDLE binding = BindTo(port);
      uint32_t version = 0;
      NDR_CCONTEXT context = nullptr;
      ASSERT_EQ(CallCreate(binding, L"{local}", 0, kNewClient, &version, &context), S_OK);
      const auto made = ContextOf(static_cast<int32_t>(context->value));
      ASSERT_NE(made, nullptr);
      EXPECT_TRUE(made->Caller().local);
      EXPECT_TRUE(made->Caller().userKnown) << "tables " << tables;
      EXPECT_EQ(made->Caller().user, ::geteuid());
      EXPECT_NE(made->Caller().connection, 0u);
      EXPECT_EQ(CallDestroy(binding, &context), S_OK);
      RpcBindingFree(&binding);
    }
    StopRpcServer();
  });
}

// A local reader that stops taking notifications is cut off at the deadline:
// its context ends and its RPC connection closes, so its next call tells it.
TEST(RpcCaller, AReaderCutOffByTheNotifierLosesItsConnection) {
  CFX_IN_SERVER_INSTALLATION([] {
    ManagerScope manager;
    // Made before the shared file: a context the notifier does not know.
    ASSERT_GT(Connect(L"{loaded}"), 0);
    const std::string path = "/tmp/cfxtest" + std::to_string(::getpid()) + ":CFX:EventSharedMemory";
    CcfxRemLocalClientNotifier& local = manager->LocalNotifier();
    ASSERT_EQ(local.CreateSharedMemoryAt(path), 0) << local.FailureText();
    local.SetReaderDeadline(2s);  // met by the stalled reader only, even on a loaded machine
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    RPC_BINDING_HANDLE stalled = BindTo(port);
    RPC_BINDING_HANDLE reading = BindTo(port);
    uint32_t version = 0;
    NDR_CCONTEXT context = nullptr, other = nullptr;
    ASSERT_EQ(CallCreate(stalled, L"{stalled}", 0, kNewClient, &version, &context), S_OK);
    ASSERT_EQ(CallCreate(reading, L"{reading}", 0, kNewClient, &version, &other), S_OK);
    const uint64_t connection = ContextOf(static_cast<int32_t>(context->value))->Caller().connection;
    const uint64_t otherConnection = ContextOf(static_cast<int32_t>(other->value))->Caller().connection;
    ASSERT_NE(RpcPoolThreadsForTest(connection), 0u);

    // Nobody reads for either client: the first buffer is written, the second
    // waits for their ready events and cuts both off. Only the stalled one's
    // client goes on calling.
    const std::vector<unsigned char> buffer(64, 0x5A);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(manager->NotifyChanges(zk::qal::String(), static_cast<uint32_t>(buffer.size()), buffer.data(), false),
                S_OK);
    ASSERT_TRUE(WaitUntil([&] { return manager->Drained(); }));
    EXPECT_TRUE(WaitUntil([&] { return RpcPoolThreadsForTest(connection) == 0; }))
        << "the cut-off reader's connection stays open";
    EXPECT_TRUE(WaitUntil([&] { return RpcPoolThreadsForTest(otherConnection) == 0; }));
    // The client reconnects and learns its context is gone.
    EXPECT_EQ(CallRefreshHook(stalled, context), S_OK) << "the hook answers any context";
    uint32_t identity = 0, changeNumber = 0;
    EXPECT_EQ(CallRegisterUser(stalled, context, cfxID{}, L"user", L"", 0, &identity, &changeNumber),
              CFX_E_NOSERVER);
    EXPECT_EQ(manager->GetServerContextCount(), 1u);
    std::free(context);
    std::free(other);
    RpcBindingFree(&stalled);
    RpcBindingFree(&reading);
    StopRpcServer();
    ::unlink(path.c_str());
  });
}

}  // namespace
}  // namespace svrtest
