// Another local user ('nobody') changes every semaphore of every set it may
// reach, in a loop, while clients of root and of a third user open their
// configurations, observe, commit and close, against a real cfxd: no client
// hangs, aborts or misses a change. Every set of mode 0666 is reachable, and
// /proc/sysvipc/sem lists them all, whoever made them: a client's own events
// must not be among them, and what is (root's events, which every user may
// signal) is a hint only.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/ChildProcess.h"
#include "tests/common/ForeignSets.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/proxy/HostilePeers.h"

namespace outtest {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kClientUser = 1003;
constexpr uint32_t kReaders = 4;  // tags 1..4: the odd ones root's, the even ones the other user's
constexpr uint32_t kCommits = 60;
constexpr uint32_t kPeriodMs = 500;
constexpr auto kPhase = 10s;
constexpr auto kEndAfterStorm = 30s;

// What the storm writes into a set of `count` semaphores in one pass.
enum class Phase { kAllSet, kAllClear, kEachInTurn };

void Write(int id, Phase phase, bool& toggle) {
  semid_ds info{};
  if (::semctl(id, 0, IPC_STAT, &info) != 0) return;
  const int count = static_cast<int>(info.sem_nsems);
  if (phase == Phase::kEachInTurn) {
    for (int i = 0; i < count; ++i) {
      ::semctl(id, i, SETVAL, toggle ? 1 : 0);
      toggle = !toggle;
    }
    return;
  }
  std::vector<unsigned short> values(static_cast<size_t>(count), phase == Phase::kAllSet ? 1 : 0);
  ::semctl(id, 0, SETALL, values.data());
}

// As 'nobody': every phase for kPhase, over every set there is, again and
// again. Ends by itself once the three phases are over.
pid_t StartStorm() {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
  bool toggle = false;
  for (const Phase phase : {Phase::kAllSet, Phase::kAllClear, Phase::kEachInTurn}) {
    const auto end = std::chrono::steady_clock::now() + kPhase;
    while (std::chrono::steady_clock::now() < end)
      for (const int id : cfxtest::EverySet()) Write(id, phase, toggle);
  }
  ::_exit(0);
}

// Where what was heard parts from what was committed, for the failure's message.
std::string Differences(const std::vector<uint64_t>& heard, const std::vector<uint64_t>& expected) {
  size_t same = 0;
  while (same < heard.size() && same < expected.size() && heard[same] == expected[same]) ++same;
  std::string text = " the first " + std::to_string(same) + " in order, then";
  for (size_t i = same; i < heard.size() && i < same + 8; ++i) text += " " + std::to_string(heard[i]);
  return text + " (" + std::to_string(heard.size()) + " heard of " + std::to_string(expected.size()) + ")";
}

struct Client {
  std::string name;
  int pid = -1;
};

Client Start(uint32_t tag, const std::vector<std::string>& arguments) {
  Client client;
  client.name = "storm-" + std::to_string(tag);
  const std::string out = cfxtest::PathOf(client.name);
  std::vector<std::string> all = arguments;
  all.push_back(out);
  if (tag % 2 == 1) {
    client.pid = StartClient(CFX_STORM_CLIENT, all, client.name);
  } else if (MakeUsersFile(kClientUser, cfxtest::TestDir(), out)) {
    client.pid = StartClientAs(kClientUser, CFX_STORM_CLIENT, all, client.name);
  }
  return client;
}

TEST(SemaphoreStorm, AnotherUsersWritesToEverySemaphoreCostNoClientAChangeOrItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as other users";
  CFX_REQUIRE_RUNNING_SERVICE();
  std::vector<Client> readers;
  for (uint32_t tag = 1; tag <= kReaders; ++tag) {
    readers.push_back(Start(tag, {"read", std::to_string(tag), std::to_string(kCommits),
                                  std::to_string(kPeriodMs), std::to_string((kReaders - 1) * kCommits)}));
    ASSERT_GT(readers.back().pid, 0);
  }
  for (const Client& reader : readers)
    ASSERT_TRUE(WaitForLine(cfxtest::PathOf(reader.name), "ready", 60s))
        << reader.name << ": " << cfxtest::ReadBytes(cfxtest::PathOf(reader.name + ".err"));

  const pid_t storm = StartStorm();
  ASSERT_GT(storm, 0);
  const zk::qal::osdep::test::KillAtScopeEnd endStorm(storm);
  const auto stormSeconds = std::chrono::duration_cast<std::chrono::seconds>(3 * kPhase).count();
  std::vector<Client> churners;
  // The churning clients' tags lie apart from the readers'.
  for (const uint32_t tag : {0x801u, 0x802u}) {
    churners.push_back(Start(tag, {"churn", std::to_string(tag), std::to_string(stormSeconds)}));
    ASSERT_GT(churners.back().pid, 0);
  }
  for (const Client& reader : readers) cfxtest::WriteBytes(cfxtest::PathOf(reader.name) + ".go", "");
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(storm, 3 * kPhase + 60s), 0) << "the storm did not run its course";

  // Each client ends in time, by itself.
  for (const std::vector<Client>* group : {&readers, &churners}) {
    for (const Client& client : *group) {
      const ClientRun run = FinishClient(client.pid, client.name, kEndAfterStorm);
      EXPECT_EQ(run.status, 0) << client.name << " did not end by itself in time: " << run.err;
    }
  }
  for (const Client& churner : churners) {
    const auto sessions = Lines(cfxtest::PathOf(churner.name), "session");
    EXPECT_FALSE(sessions.empty()) << churner.name;
    for (const auto& session : sessions)
      EXPECT_EQ(session.at(1), 0u) << churner.name << " session " << session.at(0);
  }
  // Each reader's commits went in, and it heard the others' each once, in
  // order. A reader cut off for falling behind (a machine too slow for the
  // service's lag bound: an emulated one) was told so and reloaded: it hears
  // nothing of what was committed while it was away, but never a commit
  // twice or out of order.
  for (const Client& reader : readers) {
    const std::string file = cfxtest::PathOf(reader.name);
    const bool cut = !Lines(file, "disconnected").empty();
    if (cut) std::printf("%s was cut off and connected again\n", reader.name.c_str());
    EXPECT_TRUE(Lines(file, "unheard").empty() || cut) << reader.name << " did not hear every commit of the others";
    for (const auto& commit : Lines(file, "commit")) EXPECT_EQ(commit.at(1), 0u) << reader.name;
    std::vector<std::vector<uint64_t>> heard(kReaders + 1);
    for (const auto& line : Lines(file, "heard")) {
      const uint64_t tag = line.at(0) >> 20;
      if (tag >= 1 && tag <= kReaders) heard[tag].push_back(line.at(0) & 0xFFFFF);
    }
    const uint32_t own = static_cast<uint32_t>(&reader - readers.data()) + 1;
    for (uint32_t tag = 1; tag <= kReaders; ++tag) {
      if (tag == own) continue;
      if (cut) {
        EXPECT_TRUE(std::is_sorted(heard[tag].begin(), heard[tag].end()) &&
                    std::adjacent_find(heard[tag].begin(), heard[tag].end()) == heard[tag].end())
            << reader.name << " heard reader " << tag << "'s commits twice or out of order:"
            << Differences(heard[tag], {});
        continue;
      }
      std::vector<uint64_t> expected;
      for (uint64_t n = 1; n <= kCommits; ++n) expected.push_back(n);
      EXPECT_EQ(heard[tag], expected) << reader.name << " heard reader " << tag << "'s commits so:"
                                      << Differences(heard[tag], expected);
    }
  }
}

}  // namespace
}  // namespace outtest
