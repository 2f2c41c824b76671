// Client processes of one real cfxd committing at once and taking client
// transactions (cfxtest_notify_peer): every client hears every other's commit
// once and in the order the service made them, a second cfxd started beside
// it included; transaction grants go to the first to ask; a nested grant ends
// one level at a time, and its owner's disconnection ends what it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Server/ServicePorts.h"
#include "tests/source/Servers/Out/Client/PeerOutput.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

constexpr char kObject[] = "5e7e0090-0001-4000-8001-020304050607";

class ServiceDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    // The device every committer changes; it may be there from an earlier test.
    const ClientRun made = RunClient(CFX_OUT_CLIENT, {"localhost", "commit", kObject, "1"}, "device");
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

// Four clients commit to one object as fast as they can. Each commit's change
// number (the group's, taken in commit order) tells the order the service made
// them in: every client must hear exactly the others' commits, each once, in
// that order.
TEST_F(ServiceDelivery, EveryClientHearsEveryOtherCommitOnceInCommitOrder) {
  constexpr int kPeers = 4;
  constexpr uint32_t kEach = 100;
  std::vector<int> pids;
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "committer" + std::to_string(i);
    pids.push_back(StartClient(CFX_NOTIFY_PEER,
                               {"commit", kObject, std::to_string(i + 1), std::to_string(kEach), "0",
                                std::to_string(kEach * (kPeers - 1)), cfxtest::PathOf(name)},
                               name));
  }
  // Everyone listens before anyone commits.
  for (int i = 0; i < kPeers; ++i)
    ASSERT_TRUE(WaitForLine(cfxtest::PathOf("committer" + std::to_string(i)), "ready", std::chrono::seconds(60)));
  for (int i = 0; i < kPeers; ++i) cfxtest::WriteBytes(cfxtest::PathOf("committer" + std::to_string(i)) + ".go", "");
  std::map<uint64_t, uint64_t> changeOf;  // value -> change number
  std::vector<std::vector<uint64_t>> heard(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "committer" + std::to_string(i);
    const ClientRun run = FinishClient(pids[i], name);
    EXPECT_EQ(run.status, 0) << cfxtest::ReadBytes(cfxtest::PathOf(name)) << run.err;
    for (const auto& commit : Lines(cfxtest::PathOf(name), "commit")) changeOf[commit.at(0)] = commit.at(1);
    for (const auto& line : Lines(cfxtest::PathOf(name), "heard")) heard[i].push_back(line.at(0));
  }
  ASSERT_EQ(changeOf.size(), size_t{kPeers * kEach});
  std::set<uint64_t> numbers;
  for (const auto& [value, change] : changeOf) numbers.insert(change);
  ASSERT_EQ(numbers.size(), changeOf.size()) << "every commit has a number of its own";

  for (int i = 0; i < kPeers; ++i) {
    std::vector<uint64_t> expected;
    for (const auto& [value, change] : changeOf)
      if ((value >> 20) != static_cast<uint64_t>(i + 1)) expected.push_back(change);
    std::sort(expected.begin(), expected.end());
    std::vector<uint64_t> got;
    for (const uint64_t value : heard[i]) got.push_back(changeOf.count(value) != 0 ? changeOf[value] : 0);
    size_t inversions = 0;
    for (size_t k = 1; k < got.size(); ++k) inversions += got[k] < got[k - 1] ? 1 : 0;
    EXPECT_EQ(inversions, 0u) << "client " << i << " heard commits out of order";
    EXPECT_EQ(got, expected) << "client " << i << " hears each other commit once, in commit order";
  }
}

// A second cfxd beside the running one (the same configuration, in the
// foreground and with -d, and a second store whose event-name suffix is the
// same) refuses to start, naming the file that is taken and the process that
// holds it, and touches nothing of the running service: its clients, which
// listen all along, hear every commit of the others once.
TEST_F(ServiceDelivery, ASecondServiceLeavesTheRunningOneAndItsClientsAlone) {
  RunningService& service = RunningService::Get();
  std::string settings = cfxtest::ReadBytes(service.file("data/cfx/Data/tessel.ini"));
  const size_t port = settings.find("LocalServerEndpoint3 = ");
  ASSERT_NE(port, std::string::npos) << settings;
  settings.replace(port, settings.find('\n', port) - port,
                   "LocalServerEndpoint3 = " + std::to_string(svrtest::FreePort()));
  std::filesystem::create_directories(service.file("second/cfx/Data"));
  cfxtest::WriteBytes(service.file("second/cfx/Data/tessel.ini"), settings);

  constexpr int kPeers = 2;
  constexpr uint32_t kEach = 20;
  std::vector<int> pids;
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "listener" + std::to_string(i);
    pids.push_back(StartClient(CFX_NOTIFY_PEER,
                               {"commit", kObject, std::to_string(i + 1), std::to_string(kEach), "0",
                                std::to_string(kEach * (kPeers - 1)), cfxtest::PathOf(name)},
                               name));
  }
  for (int i = 0; i < kPeers; ++i)
    ASSERT_TRUE(WaitForLine(cfxtest::PathOf("listener" + std::to_string(i)), "ready", std::chrono::seconds(60)));

  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> changes;
  } seconds[] = {
      {"the same configuration", {}, {}},
      {"the same configuration, -d", {"-d"}, {}},
      {"a second store with the same suffix, -d", {"-d"}, {{"ZKPUBAPPDATADIR", "@DIR@/second/"}}},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.what);
    const ClientRun run = service.runAnother(second.arguments, second.changes, "second");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("/tmp/CFX:EventSharedMemory"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("in use by a running service (process "), std::string::npos) << run.err;
  }

  for (int i = 0; i < kPeers; ++i) cfxtest::WriteBytes(cfxtest::PathOf("listener" + std::to_string(i)) + ".go", "");
  std::vector<std::vector<uint64_t>> committed(kPeers), heard(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    const std::string name = "listener" + std::to_string(i);
    const ClientRun run = FinishClient(pids[i], name);
    EXPECT_EQ(run.status, 0) << cfxtest::ReadBytes(cfxtest::PathOf(name)) << run.err;
    for (const auto& commit : Lines(cfxtest::PathOf(name), "commit")) committed[i].push_back(commit.at(0));
    for (const auto& line : Lines(cfxtest::PathOf(name), "heard")) heard[i].push_back(line.at(0));
  }
  for (int i = 0; i < kPeers; ++i) {
    EXPECT_EQ(committed[i].size(), size_t{kEach}) << "client " << i;
    std::vector<uint64_t> expected;
    for (int other = 0; other < kPeers; ++other)
      if (other != i) expected.insert(expected.end(), committed[other].begin(), committed[other].end());
    std::vector<uint64_t> got = heard[i];
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "client " << i << " hears each other commit once";
  }
}

// A holder, then a patient waiter (asking every 300 ms), then an eager one
// (every 2 ms): when the holder ends, the one that asked first is granted first.
TEST_F(ServiceDelivery, AClientTransactionGoesToTheFirstToAsk) {
  const std::string holder = cfxtest::PathOf("holder");
  const int holding = StartClient(CFX_NOTIFY_PEER, {"transact", "fair", "1", "0", "1", holder}, "holder");
  ASSERT_TRUE(WaitForLine(holder, "granted", std::chrono::seconds(60)));
  const std::string first = cfxtest::PathOf("first");
  const int patient = StartClient(CFX_NOTIFY_PEER, {"transact", "fair", "1", "20", "300", first}, "first");
  ASSERT_TRUE(WaitForLine(first, "waiting", std::chrono::seconds(60)));
  const std::string second = cfxtest::PathOf("second");
  const int eager = StartClient(CFX_NOTIFY_PEER, {"transact", "fair", "1", "20", "2", second}, "second");
  ASSERT_TRUE(WaitForLine(second, "waiting", std::chrono::seconds(60)));
  cfxtest::WriteBytes(holder + ".release", "");
  for (const auto& [pid, name] : {std::pair{holding, "holder"}, {patient, "first"}, {eager, "second"}}) {
    const ClientRun run = FinishClient(pid, name);
    EXPECT_EQ(run.status, 0) << name << ": " << run.err;
  }
  const auto granted = [](const std::string& file) {
    const auto lines = Lines(file, "granted");
    return lines.empty() ? UINT64_MAX : lines[0].at(0);
  };
  EXPECT_LT(granted(first), granted(second)) << "the eager client overtook the one that asked first";
  const auto ended = Lines(first, "ended");
  ASSERT_FALSE(ended.empty());
  EXPECT_GE(granted(second), ended[0].at(0)) << "one holder at a time";
}

// A client begins its transaction twice; each end gives back one level, and
// its disconnection gives back whatever it still holds: another client is
// granted the transaction afterwards either way.
TEST_F(ServiceDelivery, ANestedGrantEndsOneLevelAtATimeAndItsOwnersDisconnectionEndsTheRest) {
  struct Case {
    const char* leaving;
    size_t ends;
  };
  for (const Case& c : {Case{"end", 2}, Case{"leave", 1}}) {
    SCOPED_TRACE(c.leaving);
    const std::string group = std::string("nested-") + c.leaving;
    const std::string owner = cfxtest::PathOf(group + "-owner");
    const ClientRun run = RunClient(CFX_NOTIFY_PEER, {"nested", group, c.leaving, owner}, group + "-owner");
    EXPECT_EQ(run.status, 0) << run.err;
    const auto begins = Lines(owner, "begin");
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_EQ(begins[0], (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(begins[1], (std::vector<uint64_t>{0x0004031E, 1})) << "the second is a nested grant";
    const auto ends = Lines(owner, "end");
    ASSERT_EQ(ends.size(), c.ends);
    for (const auto& end : ends) EXPECT_EQ(end.at(0), 0u) << "each end takes back one grant";
    // The owner's context ends with its connection, soon after it left.
    const std::string other = cfxtest::PathOf(group + "-other");
    const int asking = StartClient(CFX_NOTIFY_PEER, {"transact", group, "1", "1", "5", other}, group + "-other");
    const bool granted = WaitForLine(other, "granted", std::chrono::seconds(30));
    const ClientRun asked = FinishClient(asking, group + "-other", std::chrono::seconds(granted ? 60 : 1));
    EXPECT_TRUE(granted) << "the group stays held";
  }
}

}  // namespace
}  // namespace outtest
