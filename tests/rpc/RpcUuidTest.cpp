// Time-based UUIDs within one process: layout, order of time stamps, and a
// forked child that draws its own node and clock sequence.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "rpc/RpcUuid.h"

namespace {

uint64_t TimeStamp(const UUID& uuid) {
  return uint64_t{uuid.Data3 & 0x0FFFu} << 48 | uint64_t{uuid.Data2} << 32 | uuid.Data1;
}

TEST(RpcUuid, LayoutAndTime) {
  EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
  UUID uuid{};
  ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
  EXPECT_EQ(uuid.Data3 & 0xF000, 0x1000);      // version 1
  EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80);       // variant 10
  EXPECT_EQ(uuid.Data4[2] & 0x01, 0x01);       // a random node: the multicast bit
  // 100-ns intervals since 1582-10-15: within a minute of the clock.
  const uint64_t seconds = (TimeStamp(uuid) - 122192928000000000ull) / 10000000u;
  EXPECT_LT(static_cast<uint64_t>(std::llabs(static_cast<long long>(seconds) - std::time(nullptr))), 60u);
}

TEST(RpcUuid, BackToBackTheyDifferInTimeAndShareTheRest) {
  UUID previous{};
  ASSERT_EQ(UuidCreate(&previous), RPC_S_OK);
  for (int i = 0; i < 10000; ++i) {
    UUID next{};
    ASSERT_EQ(UuidCreate(&next), RPC_S_OK);
    ASSERT_GT(TimeStamp(next), TimeStamp(previous));
    ASSERT_EQ(std::memcmp(next.Data4, previous.Data4, 8), 0);
    previous = next;
  }
}

TEST(RpcUuid, AForkedChildDrawsItsOwnNodeAndClockSequence) {
  UUID parent{};
  ASSERT_EQ(UuidCreate(&parent), RPC_S_OK);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    UUID child{};
    const bool made = UuidCreate(&child) == RPC_S_OK;
    const ssize_t written = made ? ::write(pipeEnds[1], &child, sizeof child) : 0;
    ::_exit(written == sizeof child ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  UUID child{};
  ASSERT_EQ(::read(pipeEnds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(std::memcmp(child.Data4, parent.Data4, 8), 0);
}

}  // namespace
