// The locator client and the runtime's use of it, against the stand-in locator
// (up, down and hostile), each test in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "rpc/RpcBinding.h"
#include "rpc/SvcLoc.h"
#include "rpc/SvcLocSocket.h"
#include "tests/rpc/LocatorStandIn.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

using rpctest::LocatorStandIn;

// A true result ends the test at this point, and the body goes on only when the result is false.
// It is a macro because a function could not return from the test that calls it, and it has to
// come before anything that touches the network.
#define IN_OWN_NETWORK() \
  if (rpctest::RunInOwnNetwork()) return

// The name under which the runtime publishes the test interface. The later tests look in the
// locator's store for exactly this key.
const std::string kKey = std::string("Torvane/ZK-RPC/Interface/") + rpctest::kInterfaceText;

TEST(SvcLoc, PublishQueryAndDelete) {
  IN_OWN_NETWORK();
  LocatorStandIn locator;
  ASSERT_TRUE(locator.ok());
  ASSERT_TRUE(SvcLocInitialize());
  EXPECT_TRUE(SvcLocPublishMapping("localhost", kKey.c_str(), 1234));
  // Each '/' and '-' of the key travels escaped; the target has no leading '/'.
  const std::string line = locator.requests().back();
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(line.rfind("GET publish?Torvane%2FZK%2DRPC%2FInterface%2F5a6b7c8d%2D1234%2D", 0), 0u) << line;
  // The locator keeps a whole HTTP reply, which it can send back as it stands. The length of 14
  // covers the twelve characters of "Mapping=1234" and the line end.
  EXPECT_EQ(locator.store()[kKey],
            "HTTP/1.0 200 OK\r\nServer: Service Locator\r\nPragma: no-cache\r\nConnection: Close\r\n"
            "Content-Length: 14\r\nContent-Type: text/html\r\n\r\nMapping=1234\r\n");
  bool reached = false;
  // A null host means the local machine.
  EXPECT_EQ(SvcLocQueryPort(nullptr, kKey.c_str(), &reached), 1234);
  EXPECT_TRUE(reached);
  EXPECT_EQ(SvcLocGetPort("127.0.0.1", ("/" + kKey).c_str()), 1234);  // one leading '/' is dropped
  EXPECT_TRUE(SvcLocDelete("localhost", kKey.c_str()));
  // Port 0 alone does not say why a lookup failed. Here the locator did answer, so reached stays
  // true; with no locator at all it would be false.
  EXPECT_EQ(SvcLocQueryPort("localhost", kKey.c_str(), &reached), 0);
  EXPECT_TRUE(reached);
  EXPECT_TRUE(SvcLocPublishMapping("localhost", "a/b", 1));
  EXPECT_TRUE(SvcLocPublishMapping("localhost", "a/b/c", 2));
  // Deleting the tree "a" removes both a/b and the deeper a/b/c, though "a" itself was never
  // published.
  EXPECT_TRUE(SvcLocDeleteTree("localhost", "a"));
  EXPECT_TRUE(locator.store().empty());
  EXPECT_TRUE(SvcLocFinalize());
}

TEST(SvcLoc, TargetServicesAndWebServers) {
  IN_OWN_NETWORK();
  ASSERT_TRUE(SvcLocInitialize());
  {
    LocatorStandIn locator;
    ASSERT_TRUE(locator.ok());
    EXPECT_TRUE(SvcLocPublishTargetServiceMapping("localhost", "rt1", 3, 4100));
    EXPECT_TRUE(SvcLocPublishTargetServiceMapping("localhost", "rt1", 4, 4101));
    // The target name and the service number are both parts of the key, so services 3 and 4 of one
    // target are stored separately.
    EXPECT_EQ(locator.store().count("Torvane/Quillan Real-Time/Targets/rt1/Services/3"), 1u);
    bool reached = false;
    EXPECT_EQ(SvcLocQueryTargetServicePort("localhost", "rt1", 3, &reached), 4100);
    EXPECT_TRUE(reached);
    EXPECT_EQ(SvcLocGetTargetServicePort("localhost", "rt1", 4), 4101);
    EXPECT_TRUE(SvcLocDeleteTargetService("localhost", "rt1", 3));
    EXPECT_EQ(SvcLocGetTargetServicePort("localhost", "rt1", 3), 0);
    // Service 4 is still published at this point, so the empty store below proves that the whole
    // target was removed.
    EXPECT_TRUE(SvcLocDeleteTargetServices("localhost", "rt1"));
    EXPECT_TRUE(locator.store().empty());
    EXPECT_FALSE(SvcLocPublishTargetServiceMapping("localhost", nullptr, 3, 4100));

    // Web servers: what each preference finds as the keys get published.
    struct Case {
      int32_t preference;
      int32_t result;
      uint16_t port;
      const char* scheme;
    };
    // Resets the port and the scheme for each preference. A failed lookup must leave them at 0 and
    // "none", which shows that the outputs are written only on success.
    auto check = [](const char* what, const std::vector<Case>& cases) {
      for (const Case& c : cases) {
        uint16_t port = 0;
        char scheme[8] = "none";
        EXPECT_EQ(SvcLocGetSystemWebServerPort("localhost", c.preference, &port, scheme), c.result)
            << what << " preference " << c.preference;
        EXPECT_EQ(port, c.port) << what << " preference " << c.preference;
        EXPECT_STREQ(scheme, c.scheme) << what << " preference " << c.preference;
      }
    };
    // The result -2 means that the locator answered but has no matching key. Below, -3 stands for
    // bad arguments and -1 for no locator.
    check("nothing published", {{0, -2, 0, "none"}, {1, -2, 0, "none"}, {2, -2, 0, "none"}, {3, -2, 0, "none"}});
    EXPECT_TRUE(SvcLocPublishMapping("localhost", "/Torvane/Web Servers/ZK System Web Server/http", 8080));
    // Preference 0 takes https and falls back to http, which is why it finds port 8080 here and
    // 8443 once both are published. Preference 2 accepts https alone, so it finds nothing yet.
    // Preferences 1 and 3 give http in both situations.
    check("http only", {{0, 0, 8080, "http"}, {1, 0, 8080, "http"}, {2, -2, 0, "none"}, {3, 0, 8080, "http"}});
    EXPECT_TRUE(SvcLocPublishMapping("localhost", "/Torvane/Web Servers/ZK System Web Server/https", 8443));
    check("both", {{0, 0, 8443, "https"}, {1, 0, 8080, "http"}, {2, 0, 8443, "https"}, {3, 0, 8080, "http"}});
    check("bad preferences", {{-1, -3, 0, "none"}, {4, -3, 0, "none"}});
    uint16_t port = 0;
    char scheme[8] = "none";
    EXPECT_EQ(SvcLocGetSystemWebServerPort(nullptr, 0, &port, scheme), -3);
    EXPECT_EQ(SvcLocGetSystemWebServerPort("localhost", 0, nullptr, scheme), -3);
    // Preference 1 needs somewhere to write the scheme, while preference 3 does without and still
    // returns the port.
    EXPECT_EQ(SvcLocGetSystemWebServerPort("localhost", 1, &port, nullptr), -3);
    EXPECT_EQ(SvcLocGetSystemWebServerPort("localhost", 3, &port, nullptr), 0);
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(SvcLocGetApplicationWebServerPort("localhost", 0, &port, scheme), -2) << "keys of its own";
  }
  uint16_t port = 0;
  char scheme[8] = "none";
  EXPECT_EQ(SvcLocGetApplicationWebServerPort("localhost", 0, &port, scheme), -1) << "no locator";
  EXPECT_TRUE(SvcLocFinalize());
}

TEST(SvcLoc, StartsAndStopsAreCounted) {
  // A stop without a start is refused. After two starts it takes two stops to get back to that
  // point, and a third is refused again.
  EXPECT_FALSE(SvcLocFinalize());
  ASSERT_TRUE(SvcLocInitialize());
  ASSERT_TRUE(SvcLocInitialize());
  EXPECT_TRUE(SvcLocFinalize());
  EXPECT_TRUE(SvcLocFinalize());
  EXPECT_FALSE(SvcLocFinalize());
}

TEST(SvcLoc, SplitName) {
  // With no "::" the whole name is the first part. With a single "::" the whole name goes into the
  // rest and the first part is empty, even for "a::b". Two or more split the name at the first
  // one: "a::b::c" gives "a" and "b::c". A null name reads as an empty one.
  struct Case {
    const char* name;
    bool fits;
    const char* first;
    const char* rest;
    bool found;
  } cases[] = {
      {"abc", true, "abc", "", false},      {"::abc", true, "", "::abc", true},
      {"a::b", true, "", "a::b", true},     {"a::b::c", true, "a", "b::c", true},
      {"::a::b", true, "", "a::b", true},   {nullptr, true, "", "", false},
      {"toolongname", false, "", "", false},
  };
  for (const Case& c : cases) {
    // Eight bytes hold seven characters and the terminator, so the eleven letters of "toolongname"
    // do not fit.
    char first[8] = {}, rest[8] = {};
    // Starts as the opposite of what is expected, so the call has to write it, even when it
    // refuses the name.
    bool found = !c.found;
    EXPECT_EQ(SvcLocSplitName(c.name, first, sizeof first, rest, sizeof rest, &found), c.fits);
    EXPECT_EQ(found, c.found);
    if (c.fits) {
      EXPECT_STREQ(first, c.first);
      EXPECT_STREQ(rest, c.rest);
    }
  }
}

// What a lookup gives against each kind of locator; a slow one within the one
// deadline of the exchange.
TEST(SvcLoc, HostileLocators) {
  IN_OWN_NETWORK();
  // reached says whether a locator answered, even with nonsense, so only the absent one leaves it
  // false. The value 70000 must give 0 and not 4464, which is what cutting it to 16 bits would
  // leave. The row with Mapping=99 also gives 0: an overlong line spoils the reply although a good
  // mapping was stored. A "Port=" line counts as much as a "Mapping=" line.
  struct Case {
    const char* what;
    bool present;
    LocatorStandIn::Mode mode;
    const char* stored;  // the published value, or null
    bool reached;
    uint16_t port;
  } cases[] = {
      {"absent", false, LocatorStandIn::Mode::kNormal, nullptr, false, 0},
      {"garbage", true, LocatorStandIn::Mode::kGarbage, nullptr, true, 0},
      {"a line over 1023 characters first", true, LocatorStandIn::Mode::kLongLines, "Mapping=99\r\n", true, 0},
      {"no mapping line", true, LocatorStandIn::Mode::kNoMapping, nullptr, true, 0},
      {"a mapping past 65535", true, LocatorStandIn::Mode::kNormal, "X: 1\r\nMapping=70000\r\n", true, 0},
      {"a port line", true, LocatorStandIn::Mode::kNormal, "HTTP/1.0 200 OK\r\nPort=8080\r\n", true, 8080},
      {"a byte a second", true, LocatorStandIn::Mode::kSlow, "HTTP/1.0 200 OK\r\nMapping=77\r\n", true, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LocatorStandIn> locator;
    if (c.present) {
      locator = std::make_unique<LocatorStandIn>();
      ASSERT_TRUE(locator->ok());
    }
    // Publishing by hand puts in reply texts that SvcLocPublishMapping would not write, such as
    // one with a stray first line or a port out of range.
    if (c.stored != nullptr) {
      // Stored as it stands, through the stand-in's own protocol.
      const std::string request = "GET publish?" + SvcLocUrlEscape(kKey) + "=" + SvcLocUrlEscape(c.stored) +
                                  " HTTP/1.0\r\n\r\n";
      const int fd = rpctest::RawConnect(3580);
      rpctest::SendAll(fd, rpctest::Bytes(request.begin(), request.end()));
      rpctest::PeerClosed(fd);
      ::close(fd);
    }
    // Switched only after the publish has been sent, so that the bad behaviour meets the lookup
    // and not the setup.
    if (locator) locator->setMode(c.mode);
    bool reached = !c.reached;
    const uint64_t start = rpctest::NowMs();
    EXPECT_EQ(SvcLocQueryPort("localhost", kKey.c_str(), &reached), c.port) << c.what;
    EXPECT_EQ(reached, c.reached) << c.what;
    // At a byte a second the 29 characters of the slow reply need about half a minute, and a
    // time-out that restarted with each byte would never fire. The extra 1500 ms allow for a busy
    // machine.
    EXPECT_LT(rpctest::NowMs() - start, kSvcLocExchangeMs + 1500) << c.what;
  }
}

// Both halves of the locator client's socket, on a port the system chooses.
TEST(SvcLocSocket, ServesAndIsWokenByTheLastStop) {
  ASSERT_TRUE(SvcLocInitialize());
  SvcLocSocket listener;
  ASSERT_TRUE(listener.bind(0));
  // After binding to 0 the real port must be known, since the client below connects to it.
  ASSERT_NE(listener.localPort(), 0);
  ASSERT_TRUE(listener.listen(4));
  SvcLocSocket spare;
  EXPECT_FALSE(listener.accept(spare, 50)) << "nobody is connecting";
  SvcLocSocket taken;
  EXPECT_FALSE(taken.bind(listener.localPort())) << "the port is taken";

  SvcLocSocket client, server;
  // The system completes the connection from the listening queue, so connect succeeds before
  // accept is called and one thread can play both sides.
  ASSERT_TRUE(client.connect(htonl(INADDR_LOOPBACK), listener.localPort(), 2000));
  ASSERT_TRUE(listener.accept(server, 2000));
  // Addresses are kept in network byte order, hence the htonl on the expected value.
  EXPECT_EQ(server.peerAddress(), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(server.peerPort(), client.localPort());
  EXPECT_EQ(client.peerPort(), listener.localPort());
  EXPECT_TRUE(server.isPeerLocal());
  EXPECT_TRUE(SvcLocIsLocalAddress(htonl(INADDR_LOOPBACK)));
  EXPECT_FALSE(SvcLocIsLocalAddress(htonl(0xC0000201)));  // 192.0.2.1: a documentation address, never the host's

  EXPECT_TRUE(client.sendText("ping", 2000));
  // Zero-filled, so the four bytes received are followed by a terminator and can be compared as
  // text.
  char in[8] = {};
  EXPECT_EQ(server.receive(in, 4, 2000), 4u);
  EXPECT_STREQ(in, "ping");
  // The four bytes have been consumed and the client is still open, so there is nothing to report
  // and the wait runs out.
  EXPECT_EQ(server.wait(POLLIN, 50), SvcLocWait::kTimedOut);
  // Closes one direction only: the server sees the end of the stream, yet the client can still
  // receive the "pong" that follows.
  ASSERT_TRUE(client.shutdownWrite());
  EXPECT_FALSE(client.mayWrite());
  EXPECT_EQ(server.receive(in, 1, 2000), 0u) << "the peer's end of stream";
  EXPECT_TRUE(server.sendText("pong", 2000));
  // Closing right after sending must not lose the bytes on their way; the client reads all four
  // afterwards.
  server.closeGracefully(2000);
  EXPECT_EQ(client.receive(in, sizeof in, 2000), 4u);
  EXPECT_FALSE(client.connect(0, 1, 100)) << "no address";

  // Waits of another thread, even without a time-out, end with the last stop.
  auto waiting = std::async(std::launch::async, [&listener] {
    SvcLocSocket next;
    return listener.accept(next, -1);
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Raises the count to two, so the next stop is not the last and must leave the waiting thread
  // alone.
  ASSERT_TRUE(SvcLocInitialize());
  EXPECT_TRUE(SvcLocFinalize());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "not the last stop";
  EXPECT_TRUE(SvcLocFinalize());
  EXPECT_FALSE(waiting.get());
  // The cancellation lasts: a wait begun after the last stop returns at once, even without a
  // time-out.
  EXPECT_EQ(listener.wait(POLLIN, -1), SvcLocWait::kCancelled);
}

TEST(SvcLoc, IsRunningAndWaitingForTheLocator) {
  IN_OWN_NETWORK();
  ASSERT_TRUE(SvcLocInitialize());
  {
    // Running means that the reply looks like a locator's, so one without a mapping still counts,
    // while garbage or a reply too slow to finish does not.
    const struct {
      LocatorStandIn::Mode mode;
      bool running;
    } cases[] = {
        {LocatorStandIn::Mode::kNormal, true},
        {LocatorStandIn::Mode::kNoMapping, true},
        {LocatorStandIn::Mode::kGarbage, false},
        {LocatorStandIn::Mode::kSlow, false},  // one time-out for the whole reply, not one per byte
    };
    LocatorStandIn locator;
    ASSERT_TRUE(locator.ok());
    for (const auto& c : cases) {
      locator.setMode(c.mode);
      SvcLocSocket socket;
      // Connecting works in every mode, so a difference between the rows can come only from the
      // reply.
      ASSERT_TRUE(socket.connect(htonl(INADDR_LOOPBACK), kSvcLocPort, 2000));
      const uint64_t start = rpctest::NowMs();
      EXPECT_EQ(SvcLocIsRunning(socket, 1500), c.running) << static_cast<int>(c.mode);
      // The limit given is 1500 ms; the bound is generous but still far below what a reply of one
      // byte a second would take.
      EXPECT_LT(rpctest::NowMs() - start, 4000u) << static_cast<int>(c.mode);
    }
    EXPECT_EQ(locator.requests().back(), "GET /dumpinfo HTTP/1.1");
    locator.setMode(LocatorStandIn::Mode::kGarbage);
    // Being able to connect is not enough: the wait goes on until a proper reply comes or the time
    // is up.
    EXPECT_FALSE(SvcLocWaitForLocator("localhost", 0, 1200)) << "a locator that answers garbage";
    locator.setMode(LocatorStandIn::Mode::kNormal);
    EXPECT_TRUE(SvcLocWaitForLocator(nullptr, kSvcLocPort, 2000));
  }
  const uint64_t start = rpctest::NowMs();
  EXPECT_FALSE(SvcLocWaitForLocator(nullptr, 0, 1200)) << "no locator";
  // Slightly less than the 1200 ms asked for, to allow for coarse timers.
  EXPECT_GE(rpctest::NowMs() - start, 1100u) << "it tried until the time ran out";
  // A locator that comes up while the caller waits is found.
  std::unique_ptr<LocatorStandIn> late;
  std::thread starter([&late] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    late = std::make_unique<LocatorStandIn>();
  });
  EXPECT_TRUE(SvcLocWaitForLocator("127.0.0.1", 0, 20000));
  starter.join();
  EXPECT_TRUE(late->ok());
  EXPECT_TRUE(SvcLocFinalize());
}

// Stops the server after each test, including one that a failed assertion ended early.
class Registered : public ::testing::Test {
 protected:
  void TearDown() override { rpctest::StopServer(); }
};

// Publishing with the locator up, down and hostile, for fixed and chosen ports.
TEST_F(Registered, EpRegisterPublishesWhereItMust) {
  IN_OWN_NETWORK();
  const uint16_t chosen = rpctest::StartServer();
  ASSERT_NE(chosen, 0);
  RPC_BINDING_VECTOR* vector = nullptr;
  ASSERT_EQ(RpcServerInqBindings(&vector), RPC_S_OK);
  // Built by hand on the stack. The vector below merely points at it, so that vector is never
  // passed to RpcBindingVectorFree.
  RpcBinding fixed;  // an endpoint as a fixed port leaves it
  fixed.kind = RpcBinding::Kind::kEndpoint;
  fixed.port = 61900;
  RPC_BINDING_VECTOR fixedOnly{1, {&fixed}};
  // A client cannot guess a chosen port, so registering one without a working locator fails, while
  // a fixed port is accepted because clients can name it themselves. In the garbage row the
  // mapping does reach the store, but the unreadable answer still makes the registration fail.
  struct Case {
    const char* what;
    bool present;
    LocatorStandIn::Mode mode;
    RPC_BINDING_VECTOR* vector;
    RPC_STATUS status;
    bool published;
  } cases[] = {
      {"up, chosen port", true, LocatorStandIn::Mode::kNormal, vector, RPC_S_OK, true},
      {"up, fixed port", true, LocatorStandIn::Mode::kNormal, &fixedOnly, RPC_S_OK, true},
      {"down, chosen port", false, LocatorStandIn::Mode::kNormal, vector, EPT_S_NOT_REGISTERED_LOCATOR, false},
      {"down, fixed port", false, LocatorStandIn::Mode::kNormal, &fixedOnly, RPC_S_OK, false},
      {"garbage, chosen port", true, LocatorStandIn::Mode::kGarbage, vector, EPT_S_NOT_REGISTERED_LOCATOR, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<LocatorStandIn> locator;
    if (c.present) locator = std::make_unique<LocatorStandIn>(c.mode);
    EXPECT_EQ(RpcEpRegister(&rpctest::g_interface, c.vector, nullptr, nullptr), c.status) << c.what;
    if (locator) {
      const std::string stored = locator->store()[kKey];
      const uint16_t port = c.vector == vector ? chosen : 61900;
      // The line end is part of the search, so a longer number that merely begins with the
      // expected port does not match.
      EXPECT_EQ(stored.find("Mapping=" + std::to_string(port) + "\r\n") != std::string::npos, c.published)
          << c.what;
    }
  }
  EXPECT_EQ(RpcEpRegister(nullptr, vector, nullptr, nullptr), RPC_S_INVALID_ARG);
  // A vector without bindings offers no port to publish and is refused like a missing interface.
  RPC_BINDING_VECTOR empty{0, {nullptr}};
  EXPECT_EQ(RpcEpRegister(&rpctest::g_interface, &empty, nullptr, nullptr), RPC_S_INVALID_ARG);
  {
    LocatorStandIn locator;
    ASSERT_EQ(RpcEpRegister(&rpctest::g_interface, vector, nullptr, nullptr), RPC_S_OK);
    EXPECT_EQ(RpcEpUnregister(&rpctest::g_interface, &fixedOnly, nullptr), RPC_S_INVALID_ARG);  // not ours
    EXPECT_EQ(RpcEpUnregister(&rpctest::g_interface, vector, nullptr), RPC_S_OK);
    EXPECT_TRUE(locator.store().empty());
  }
  // The locator ended with the block above, so there is nobody to take the mapping back from and
  // the call reports that.
  EXPECT_EQ(RpcEpUnregister(&rpctest::g_interface, vector, nullptr), EPT_S_NOT_REGISTERED_LOCATOR);
  RpcBindingVectorFree(&vector);
}

// A client without a port asks the locator: found, not published (1759), or
// no locator (87, which a call raises as 1722).
TEST_F(Registered, AClientLooksItsPortUp) {
  IN_OWN_NETWORK();
  const uint16_t port = rpctest::StartServer();
  ASSERT_NE(port, 0);
  RPC_BINDING_HANDLE binding = nullptr;
  // The text has an interface UUID but no endpoint, which makes a binding that must look up its
  // port under that UUID.
  ASSERT_EQ(RpcBindingFromStringBinding((std::string(rpctest::kInterfaceText) + "@ncalrpc:127.0.0.1").c_str(), &binding),
            RPC_S_OK);
  {
    LocatorStandIn locator;
    // The direct connect returns its status, while the call below throws the same one.
    EXPECT_EQ(RpcBindingConnect(*binding), RPC_S_UNKNOWN_IF);
    try {
      rpctest::Call(binding, rpctest::kEcho, {1});
      // Reached only if the call returns normally, which would otherwise let the test pass without
      // an exception.
      ADD_FAILURE() << "no port is published";
    } catch (const RpcStatusError& error) {
      EXPECT_EQ(error.status, RPC_S_UNKNOWN_IF);
    }
    RPC_BINDING_VECTOR* vector = nullptr;
    RpcServerInqBindings(&vector);
    ASSERT_EQ(RpcEpRegister(&rpctest::g_interface, vector, nullptr, nullptr), RPC_S_OK);
    RpcBindingVectorFree(&vector);
    // The same binding works once the port is published, so the failed lookups before it were not
    // remembered.
    EXPECT_EQ(rpctest::Call(binding, rpctest::kEcho, {2}), rpctest::Bytes{2});
  }
  RpcBindingFree(&binding);
  // A fresh binding is needed, because the first one has already found its port and could no
  // longer show a lookup that meets no locator.
  ASSERT_EQ(RpcBindingFromStringBinding((std::string(rpctest::kInterfaceText) + "@ncalrpc:127.0.0.1").c_str(), &binding),
            RPC_S_OK);
  EXPECT_EQ(RpcBindingConnect(*binding), RPC_S_INVALID_ARG);  // no locator
  try {
    rpctest::Call(binding, rpctest::kEcho, {1});
    ADD_FAILURE() << "no locator";
  } catch (const RpcStatusError& error) {
    EXPECT_EQ(error.status, RPC_S_SERVER_UNAVAILABLE);
  }
  RpcBindingFree(&binding);
}

#undef IN_OWN_NETWORK

}  // namespace
