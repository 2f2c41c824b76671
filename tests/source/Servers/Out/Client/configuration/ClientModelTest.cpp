// Several client processes (ModelClient.cpp) interleaving random reads, edits,
// removals, creations, commits and reconnections on the same objects of the
// program's real cfxd, against a model: an object's stored value only grows
// (commits take a lock shared by the processes and give the next counter
// values), so no process may read a value older than a change it was already
// told of, nor one no process committed; no commit may stay refused while
// connected; and once all have committed, each must come to hold what the
// store holds, the objects it created included; an enumeration ends or fails
// with a lost connection, each object once. Some reads go past the
// clients' caches to the service's kept bodies. One client's observer is slow;
// one uses the shared configuration of the library's entry, which it opens
// again after a lost connection. One case restarts the service while they
// run, one kills it at random moments, as a crash would, and after commits it
// applied before their answers were taken. Seeds are printed; CFX_LONG_TESTS
// runs many more steps, and 200 rounds of the case with kills.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/proxy/cfxRpcBufferCache.h"
#include "tests/common/TestFiles.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ManyDevices.h"
#include "tests/source/Servers/Out/Client/configuration/ObserverRecorder.h"
#include "tests/source/Servers/Out/Client/ProxyCommit.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Server/ChangeBuffer.h"

namespace outtest {
namespace {

constexpr uint32_t kProductNumber = 0x58C00010;
constexpr int kClients = 3;
constexpr uint32_t kObjects = 24;
// Objects no client changes, beside each of the first round's: an
// enumeration's walk then takes several of the service's batches, with
// commits, removals and restarts between them, and the store grows by a
// round's objects only.
constexpr uint32_t kFillers = 12;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Kills and relaunches the service for each client that asked it to
// ("kill.INDEX": its commit's answer is to be lost after the apply), then
// removes the request; false when the service does not come back.
bool ServeKillRequests(const std::string& dir, RunningService& service) {
  for (int i = 0; i < kClients; ++i) {
    const std::string request = dir + "/kill." + std::to_string(i);
    if (!Exists(request)) continue;
    if (!service.kill() || !service.relaunch()) return false;
    UseService(service);
    ::unlink(request.c_str());
  }
  return true;
}

// Whether the client ended; it stays to be reaped.
bool Ended(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits for every client's file `stem.INDEX`, or for `limit`, serving the
// clients' kill requests meanwhile; false at once when a client ended
// without it.
bool WaitForAll(const std::string& dir, const std::string& stem, std::chrono::seconds limit,
                RunningService& service, const std::vector<int>& pids) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < kClients; ++i)
    while (!Exists(dir + "/" + stem + "." + std::to_string(i))) {
      if (std::chrono::steady_clock::now() > deadline || !ServeKillRequests(dir, service)) return false;
      if (Ended(pids[static_cast<size_t>(i)]) && !Exists(dir + "/" + stem + "." + std::to_string(i))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  return true;
}

// What the store holds, read by a configuration whose connection keeps no
// reply from before: each object's value, or the clients' mark of a gone one.
void WriteTruth(const std::string& path, const std::vector<cfxID>& objects) {
  HRESULT opened = E_FAIL;
  CcfxClientConfiguration* fresh = OpenPrivate(&opened);
  ASSERT_EQ(opened, S_OK);
  static_cast<IcfxBufferCache*>(static_cast<CcfxRpcStorageProxy*>(fresh->StorageForTest())->CacheForTest())
      ->FlushCache();
  std::ofstream out(path, std::ios::trunc);
  for (const cfxID& id : objects) {
    IcfxObject* object = nullptr;
    const HRESULT found = fresh->GetObject(id, &object);
    if (found == CFX_E_NOOBJECT) {
      out << Braced(id) << " " << INT64_MAX << "\n";
      continue;
    }
    ASSERT_EQ(found, S_OK) << Braced(id);
    uint32_t value = 0;
    EXPECT_EQ(object->GetU32(kProductNumber, &value), S_OK);
    object->Release();
    out << Braced(id) << " " << value << "\n";
  }
  Primary(fresh)->Release();
}

struct Case {
  const char* what;
  bool remote;    // through the remote channel (its stream is made anew at each connection)
  int restarts;   // of the service while the clients run
  int kills = 0;  // of the service, by SIGKILL, at random moments while they run
  // Each client's ways (ModelClient.cpp): "k" has some commits' answers lost
  // after the service applied them.
  const char* ways[kClients] = {"co", "sc", "c"};
  int longRounds = 1;  // rounds on the long flag
};

class ClientModel : public testing::TestWithParam<Case> {};

// `longKills`: five times the case's kills, in one long round.
void RunRound(const Case& c, unsigned seed, long steps, bool longKills);

TEST_P(ClientModel, ClientsHoldWhatTheStoreHoldsAndNeverReadOlderThanTheyWereTold) {
  CFX_REQUIRE_RUNNING_SERVICE();
  const Case& c = GetParam();
  const bool isLong = std::getenv("CFX_LONG_TESTS") != nullptr;
  const int rounds = isLong ? c.longRounds : 1;
  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    const unsigned seed = std::random_device{}();
    std::printf("model seed %u (%s, round %d of %d)\n", seed, c.what, round + 1, rounds);
    std::fflush(stdout);
    RunRound(c, seed, isLong && rounds == 1 ? 4000 : 150, isLong && rounds == 1);
  }
}

void RunRound(const Case& c, unsigned seed, long steps, bool longKills) {
  RunningService& service = RunningService::Get();
  UseService(service);
  static int run = 0;
  const std::string dir = cfxtest::PathOf("model" + std::to_string(++run));
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);

  // The objects, each test's own, and their file.
  std::vector<cfxID> objects;
  svrtest::ChangeBuffer adds;
  for (uint32_t n = 0; n < kObjects; ++n) {
    objects.push_back(GUID{0x6d000000u + n, static_cast<uint16_t>(0x700 + run), 0x4000, {0x80, 9, 1}});
    adds.Add(kDeviceClass, objects.back());
    for (uint32_t f = 0; run == 1 && f < kFillers; ++f)
      adds.Add(kDeviceClass,
               GUID{0x6e000000u + n * kFillers + f, static_cast<uint16_t>(0x700 + run), 0x4000, {0x80, 9, 2}});
  }
  {
    HRESULT opened = E_FAIL;
    CcfxClientConfiguration* maker = OpenPrivate(&opened);
    ASSERT_EQ(opened, S_OK);
    ASSERT_EQ(clienttest::Commit(static_cast<CcfxRpcStorageProxy*>(maker->StorageForTest()), 0xFFFFFFFE, adds.Bytes()),
              S_OK);
    Primary(maker)->Release();
    std::ofstream out(dir + "/objects", std::ios::binary);
    out.write(reinterpret_cast<const char*>(objects.data()), static_cast<std::streamsize>(objects.size() * 16));
    std::ofstream(dir + "/counter") << 0;
  }

  std::string url(Url().begin(), Url().end());
  if (c.remote) {
    const ServicePorts& ports = service.ports();
    url = "127.0.0.2:" + std::to_string(ports.remote) + "," + std::to_string(ports.events) + "," +
          std::to_string(ports.bootstrap);
  }
  const auto name = [](int i) { return "model" + std::to_string(run) + "." + std::to_string(i); };
  std::vector<int> pids;
  for (int i = 0; i < kClients; ++i)
    pids.push_back(StartClient(CFX_MODEL_CLIENT,
                               {dir, std::to_string(i), std::to_string(seed + static_cast<unsigned>(i)),
                                std::to_string(steps), url, std::to_string(kClients), c.ways[i]},
                               name(i)));
  // A wait that failed ends the clients and shows what they said.
  const auto waitForAll = [&](const std::string& stem) {
    if (WaitForAll(dir, stem, std::chrono::seconds(300), service, pids)) return true;
    for (int i = 0; i < kClients; ++i) {
      const ClientRun ended = FinishClient(pids[static_cast<size_t>(i)], name(i), std::chrono::seconds(1));
      ADD_FAILURE() << "client " << i << " without \"" << stem << "\", status " << ended.status << "\n"
                    << ended.out << ended.err;
    }
    return false;
  };
  for (int r = 0; r < c.restarts; ++r) {
    // Once every client is under way (the first restart) or past half its steps.
    ASSERT_TRUE(waitForAll(r == 0 ? "half" : "done"));
    ASSERT_TRUE(service.restart(false)) << service.whyNot();
    UseService(service);
  }
  std::mt19937 random(seed);
  const int kills = longKills ? 5 * c.kills : c.kills;
  for (int k = 0; k < kills; ++k) {
    // Once every client is under way, then at a random moment of their work.
    if (k == 0) {
      ASSERT_TRUE(waitForAll("half"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    ASSERT_TRUE(ServeKillRequests(dir, service));
    ASSERT_TRUE(service.kill());
    ASSERT_TRUE(service.relaunch()) << service.whyNot();
    UseService(service);
  }
  ASSERT_TRUE(waitForAll("done"));
  WriteTruth(dir + "/truth", objects);
  std::ofstream(dir + "/verify") << "verify\n";
  for (int i = 0; i < kClients; ++i) {
    const ClientRun finished = FinishClient(pids[static_cast<size_t>(i)], name(i), std::chrono::seconds(300));
    EXPECT_EQ(finished.status, 0) << "client " << i << " (seed " << seed + static_cast<unsigned>(i) << ")\n"
                                  << finished.out << finished.err;
    EXPECT_NE(finished.out.find("final ok"), std::string::npos) << finished.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ClientModel,
                         testing::Values(Case{"local", false, 0}, Case{"remote, the service restarted", true, 1},
                                         Case{"local, the service killed twice and after applied commits",
                                              false,
                                              0,
                                              2,
                                              {"cok", "sck", "ck"},
                                              200}),
                         [](const testing::TestParamInfo<Case>& info) {
                           if (info.param.kills != 0) return std::string("LocalWithKills");
                           return std::string(info.param.remote ? "RemoteWithRestarts" : "Local");
                         });

}  // namespace
}  // namespace outtest
