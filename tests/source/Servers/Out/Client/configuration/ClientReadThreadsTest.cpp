// The client configuration's proxies used on eight threads over a real cfxd
// whose storage the in-process library filled (ReadConfiguration.h, 2,000
// objects: the program runs under ThreadSanitizer too), while another process
// commits, the proxy's pump delivers its changes, its collector trims every few
// milliseconds and a small object cache makes the configuration trim its own.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxQuery.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/configuration/CcfxClientConfiguration.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "tests/source/Servers/Out/Client/configuration/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

constexpr uint32_t kObjects = 2000;
constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 300;

[[maybe_unused]] const bool g_configured = [] {
  cfxSetCollectorIntervalForTest(5);
  ServiceOptions options;
  options.fill = {CFX_FILL_PROGRAM, std::to_string(kObjects), "@DIR@/fill.ids"};
  options.dictionaries = {{CFX_READ_DICTIONARY, readtest::kDictionaryIdentifier}};
  RunningService::Configure(options);
  return true;
}();

std::vector<cfxID> ReadIds() {
  std::vector<cfxID> ids(kObjects);
  FILE* in = std::fopen(RunningService::Get().file("fill.ids").c_str(), "rb");
  if (in == nullptr || std::fread(ids.data(), sizeof(cfxID), ids.size(), in) != ids.size()) ids.clear();
  if (in != nullptr) std::fclose(in);
  return ids;
}

// One thread's reads: objects, their values and references, and now and then
// a class's objects enumerated in small batches. False on the first wrong answer.
bool ReadOnOneThread(IcfxConfiguration6* c, IcfxFastStorage* fast, const std::vector<cfxID>& ids, int thread,
                     std::atomic<uint32_t>& enumerated) {
  for (int round = 0; round < kRoundsPerThread; ++round) {
    uint32_t i = static_cast<uint32_t>(thread * 131 + round * 7) % kObjects;
    if (readtest::IsRemoved(i)) i = (i + 1) % kObjects;
    IcfxObject* object = nullptr;
    if (c->GetObject(ids[i], &object) != S_OK) return false;
    uint32_t value = 0;
    const HRESULT read = object->GetU32(readtest::kU32, &value);
    IcfxObject* target = nullptr;
    const HRESULT referenced = object->GetReference(readtest::kReference, &target);
    if (target != nullptr) target->Release();
    object->Release();
    if (read != S_OK || (value != readtest::ValueU32(i) && value != 7) || FAILED(referenced)) return false;
    if (round % 60 == 0) {
      IcfxQuery* query = nullptr;
      IcfxEnumObject* objects = nullptr;
      if (c->CreateObjectQuery(readtest::kLeafClass, 0, 0, &query) != S_OK) return false;
      const HRESULT made = fast->EnumObjects(query, &objects);
      query->Release();
      if (made != S_OK) return false;
      IcfxObject* batch[100];
      uint32_t fetched = 0;
      while (SUCCEEDED(objects->Next(100, batch, &fetched)) && fetched > 0) {
        for (uint32_t k = 0; k < fetched; ++k) batch[k]->Release();
        enumerated += fetched;
      }
      objects->Release();
    }
  }
  return true;
}

TEST(ClientReadThreads, EightThreadsReadAndEnumerateWhileAnotherProcessCommits) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  UseService(service);
  const std::vector<cfxID> ids = ReadIds();
  ASSERT_EQ(ids.size(), kObjects);
  // A small object cache: reads beyond it make the configuration trim.
  std::ofstream(service.file("data/cfx/Data/tessel.ini"), std::ios::app) << "ClientObjectCacheLimit = 100\n";
  HRESULT result = E_FAIL;
  CcfxClientConfiguration* configuration =
      Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
  ASSERT_EQ(result, S_OK);
  IcfxConfiguration6* c = Primary(configuration);
  IcfxFastStorage* fast = configuration;

  const int committer =
      StartClient(CFX_COMMIT_CLIENT,
                  {service.file("fill.ids"), std::to_string(kObjects), "0", "300", "7"}, "commit");
  std::atomic<uint32_t> enumerated{0};
  std::atomic<int> failed{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (!ReadOnOneThread(c, fast, ids, t, enumerated)) failed = t;
    });
  for (std::thread& thread : threads) thread.join();
  const ClientRun commits = FinishClient(committer, "commit");
  EXPECT_EQ(failed.load(), -1) << "a thread read a wrong answer";
  EXPECT_EQ(commits.status, 0) << commits.out << commits.err;
  EXPECT_GT(enumerated.load(), 0u);
  // Not necessarily the last release: the pump may still be applying the
  // committer's last lists, holding the configuration until it is done.
  c->Release();
}

}  // namespace
}  // namespace outtest
