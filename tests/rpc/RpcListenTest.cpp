// Registration, endpoints and the listening states, as tables of steps.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "rpc/RpcServerState.h"
#include "tests/rpc/RpcTestServer.h"

namespace {

// Binds to port 0 so that the system picks a port, reads the number back with getsockname, and
// closes the socket so that the server can bind that port itself.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Goes in as the size of the buffer and comes back as the size of the address written.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The socket address holds the port in network order, while callers print it as a decimal
  // number.
  return ntohs(address.sin_port);
}

// Counts through a binding vector, which the server hands out even with no endpoints, giving 0. It
// also checks that freeing the same variable a second time is refused.
uint32_t EndpointCount() {
  RPC_BINDING_VECTOR* vector = nullptr;
  EXPECT_EQ(RpcServerInqBindings(&vector), RPC_S_OK);
  const uint32_t count = vector->Count;
  EXPECT_EQ(RpcBindingVectorFree(&vector), RPC_S_OK);
  EXPECT_EQ(RpcBindingVectorFree(&vector), RPC_S_INVALID_ARG);
  return count;
}

// One row of a table. The action is stored as a function so that it runs when its turn comes, not
// while the table is being built.
struct Step {
  const char* what;
  std::function<RPC_STATUS()> run;
  RPC_STATUS expected;
};

// Runs the rows in order, each relying on the state the earlier ones left. A mismatch is recorded
// without stopping the run, so the cleanup at the end is still reached.
void RunSteps(const std::vector<Step>& steps) {
  for (const Step& step : steps) EXPECT_EQ(step.run(), step.expected) << step.what;
  // Whatever the table left, the next test starts from nothing (endpoints go
  // only with a stop).
  RpcServerListen(1, 0, 1);
  // The listen just above makes sure there is something to stop, as it needs no endpoints when it
  // does not wait. The statuses are ignored, since a refusal only means the table left that state
  // already.
  RpcMgmtStopServerListening(nullptr);
  // Takes up the stop that nobody waited for; otherwise the next test's first wait would succeed
  // instead of reporting RPC_S_NOT_LISTENING.
  RpcMgmtWaitServerListen();
  RpcServerUnregisterIf(nullptr, nullptr, 0);
}

// Builds a table action. The flag is captured by value because the parameter is gone by the time
// the action runs; with 0 the listen call blocks until a stop.
auto Listen(uint32_t dontWait) {
  return [dontWait] { return RpcServerListen(1, 0, dontWait); };
}
// Captures the pointer and not the characters, so the endpoint text must outlive the table.
auto Use(const char* endpoint) {
  return [endpoint] { return RpcServerUseProtseqEp("ncalrpc", 0, endpoint, nullptr); };
}
RPC_STATUS Stop() { return RpcMgmtStopServerListening(nullptr); }
RPC_STATUS Wait() { return RpcMgmtWaitServerListen(); }

TEST(RpcListen, RegistrationAndEndpoints) {
  const std::string fixed = std::to_string(FreePort());
  RPC_SERVER_INTERFACE* interface = &rpctest::g_interface;
  // Asking for "0" twice yields one shared endpoint, while naming the same fixed port twice is
  // refused. The refused texts add nothing, so the count ends at two: one chosen port and one
  // fixed. The counting steps turn a wrong count into status 1.
  RunSteps({
      {"register", [&] { return RpcServerRegisterIf(interface, nullptr, nullptr); }, RPC_S_OK},
      {"register again", [&] { return RpcServerRegisterIf(interface, nullptr, nullptr); }, RPC_S_ALREADY_REGISTERED},
      {"unregister all", [] { return RpcServerUnregisterIf(nullptr, nullptr, 0); }, RPC_S_OK},
      {"register after", [&] { return RpcServerRegisterIf(interface, nullptr, nullptr); }, RPC_S_OK},
      {"chosen port", Use("0"), RPC_S_OK},
      {"chosen port again", Use("0"), RPC_S_OK},
      {"one endpoint for both", [] { return EndpointCount() == 1 ? RPC_S_OK : 1u; }, RPC_S_OK},
      {"fixed port", Use(fixed.c_str()), RPC_S_OK},
      {"fixed port again", Use(fixed.c_str()), RPC_S_DUPLICATE_ENDPOINT},
      {"not a port", Use("x"), RPC_S_INVALID_ARG},
      {"past 65535", Use("65536"), RPC_S_INVALID_ARG},
      {"a number and more", Use("12x"), RPC_S_INVALID_ARG},
      {"no endpoint", Use(nullptr), RPC_S_INVALID_ENDPOINT_FORMAT},
      {"two endpoints", [] { return EndpointCount() == 2 ? RPC_S_OK : 1u; }, RPC_S_OK},
      {"no vector", [] { return RpcServerInqBindings(nullptr); }, RPC_S_INVALID_ARG},
  });
}

TEST(RpcListen, StatesWithoutAWaiter) {
  // RpcInqListening answers RPC_S_OK when the server is at rest and RPC_S_ALREADY_LISTENING when
  // it listens. Only a listen that waits insists on endpoints. A stop that nobody waits for is
  // remembered for exactly one wait: the first returns RPC_S_OK, the next RPC_S_NOT_LISTENING.
  RunSteps({
      {"inquire at rest", RpcInqListening, RPC_S_OK},
      {"listen without endpoints", Listen(0), RPC_S_NO_ENDPOINTS},
      {"stop at rest", Stop, RPC_S_NOT_LISTENING},
      {"wait at rest", Wait, RPC_S_NOT_LISTENING},
      {"listen without endpoints, not waiting", Listen(1), RPC_S_OK},
      {"inquire", RpcInqListening, RPC_S_ALREADY_LISTENING},
      {"listen again", Listen(1), RPC_S_ALREADY_LISTENING},
      {"an endpoint while listening starts at once", Use("0"), RPC_S_OK},
      {"stop with nobody waiting", Stop, RPC_S_OK},
      {"inquire after", RpcInqListening, RPC_S_OK},
      {"the endpoints are gone", [] { return EndpointCount() == 0 ? RPC_S_OK : 1u; }, RPC_S_OK},
      {"wait after that stop", Wait, RPC_S_OK},
      {"wait again", Wait, RPC_S_NOT_LISTENING},
      {"stop again", Stop, RPC_S_NOT_LISTENING},
  });
}

TEST(RpcListen, StopWithAWaiter) {
  ASSERT_EQ(RpcServerUseProtseqEp("ncalrpc", 0, "0", nullptr), RPC_S_OK);
  ASSERT_EQ(RpcServerListen(1, 0, 1), RPC_S_OK);
  // The async policy forces a thread of its own. A deferred task would not start before get(), and
  // the loop below would run out without seeing state 3.
  auto waiter = std::async(std::launch::async, Wait);
  // The waiter is in: a second wait is refused while it waits.
  for (int i = 0; i < 500 && RpcServer().listening.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Wait(), RPC_S_ALREADY_LISTENING);
  EXPECT_EQ(Stop(), RPC_S_OK);
  EXPECT_EQ(waiter.get(), RPC_S_OK);
  // The waiter has taken up this stop, so none is left over for a later wait.
  EXPECT_EQ(Wait(), RPC_S_NOT_LISTENING);
  EXPECT_EQ(EndpointCount(), 0u);
}

TEST(RpcListen, AListenThatWaitsReturnsAtTheStop) {
  // The endpoint has to come first, because a listen that waits is refused without one.
  ASSERT_EQ(RpcServerUseProtseqEp("ncalrpc", 0, "0", nullptr), RPC_S_OK);
  auto listener = std::async(std::launch::async, Listen(0));
  // Listening, and (state 3) waiting inside the listen call.
  for (int i = 0; i < 500 && RpcServer().listening.load() != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Stop(), RPC_S_OK);
  EXPECT_EQ(listener.get(), RPC_S_OK);
  EXPECT_EQ(RpcInqListening(), RPC_S_OK);
}

// A stop asked by a call, with nobody waiting: the call is answered, and the
// server cleans up on a thread of its own (the call's worker cannot join itself).
TEST(RpcListen, AStopFromInsideACall) {
  // The second round shows that the server can start again after it has cleaned up on its own
  // thread.
  for (int round = 0; round < 2; ++round) {
    const uint16_t port = rpctest::StartServer();
    RPC_BINDING_HANDLE binding = rpctest::Bind(port);
    // The caller must still get a proper reply although its own call is shutting the server down.
    EXPECT_EQ(rpctest::Call(binding, rpctest::kStopListening, {}), rpctest::U32(RPC_S_OK)) << round;
    EXPECT_EQ(Stop(), RPC_S_NOT_LISTENING) << "stopped already";
    // The cleanup runs on another thread and may outlast the reply, so the test polls for the rest
    // state, for about ten seconds at most.
    for (int i = 0; i < 1000 && RpcServer().listening.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RpcServer().listening.load(), 0u);
    EXPECT_EQ(EndpointCount(), 0u);
    EXPECT_EQ(Wait(), RPC_S_OK) << "the stop nobody waited for";
    // The client's handle outlives the server; a call through it must throw, not hang or return
    // data.
    EXPECT_THROW(rpctest::Call(binding, rpctest::kEcho, {1}), RpcStatusError);
    RpcBindingFree(&binding);
    RpcServerUnregisterIf(nullptr, nullptr, 0);
  }
}

TEST(RpcListen, AFixedPortInUseElsewhere) {
  // Holds the port with a real listening socket, so the server's own attempt to bind it fails.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(holder, 1);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // Naming a fixed port succeeds even though it is taken, because the port is not opened before
  // the server listens.
  ASSERT_EQ(RpcServerUseProtseqEp("ncalrpc", 0, port.c_str(), nullptr), RPC_S_OK);
  // The system's error number is passed through as the status, without translation to an RPC code.
  EXPECT_EQ(RpcServerListen(1, 0, 1), static_cast<RPC_STATUS>(EADDRINUSE));
  EXPECT_EQ(RpcInqListening(), RPC_S_OK);
  ::close(holder);
  // The failed listen left the server at rest, so the same call works once the port is free.
  EXPECT_EQ(RpcServerListen(1, 0, 1), RPC_S_OK);
  EXPECT_EQ(Stop(), RPC_S_OK);
}

}  // namespace
