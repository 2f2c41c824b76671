// The client's enumerator handle against the service's interfaces started in
// this process: random walks by IDs and by objects, with resets, hand out what
// a plain model of the service's own order says. Skips stay out of the walk:
// the storage's own ID enumerator skips one short after a reset (left to its
// owners), and the handle only passes the count on, which its wire test checks.
// CFX_ENUM_SEED repeats a run; CFX_LONG_TESTS runs longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcEnumProxy.h"
#include "source/Servers/Out/Server/cfxRpcServerInterfaces.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"
#include "tests/source/Servers/Out/Server/RpcOwnedClient.h"
#include "tests/source/Servers/Out/Server/RpcTestClient.h"
#include "tests/source/Servers/Out/Server/ServerFixture.h"
#include "tests/source/Servers/Out/Server/ServerInstallation.h"

namespace {

using namespace svrtest;

// The IDs of an object batch: per object a big-endian length, then its body
// (the ID after its first word) or its 16-byte ID alone.
std::vector<cfxID> BatchIds(const unsigned char* batch, uint32_t size) {
  std::vector<cfxID> ids;
  uint32_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = (uint32_t{batch[at]} << 24) | (uint32_t{batch[at + 1]} << 16) |
                            (uint32_t{batch[at + 2]} << 8) | batch[at + 3];
    at += 4;
    if (size - at < length || length < 16) break;
    cfxID id;
    std::memcpy(&id, batch + at + (length == 16 ? 0 : 4), 16);
    ids.push_back(id);
    at += length;
  }
  EXPECT_EQ(at, size) << "whole records only";
  return ids;
}

std::unique_ptr<IcfxRemoteEnum, void (*)(IcfxRemoteEnum*)> OpenWalk(clienttest::FakeStorage& storage,
                                                                     const OwnedClient& client, BOOL ids,
                                                                     const cfxQuery& query) {
  CZKComObject<CcfxRpcEnumProxy>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxRpcEnumProxy>::CreateInstance(&made), S_OK);
  if (made != nullptr) {
    made->AddRef();
    EXPECT_EQ(made->Initialize(&storage, std::make_shared<CcfxRpcContextLife>(client.owner), client.context, client.user, 1, ids, &query), S_OK);
  }
  return {made, [](IcfxRemoteEnum* walk) {
            if (walk != nullptr) walk->Release();
          }};
}

TEST(EnumProxyService, RandomWalksByIdsAndByObjectsAgreeWithTheServiceOrder) {
  const char* fixed = std::getenv("CFX_ENUM_SEED");
  const uint32_t seed = fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
  std::printf("enum proxy seed %u\n", seed);
  const int steps = std::getenv("CFX_LONG_TESTS") != nullptr ? 5000 : 150;
  CFX_IN_SERVER_INSTALLATION([&] {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ManagerScope manager;
    const int32_t cookie = Connect(L"{loaded}");
    ASSERT_GT(cookie, 0);
    auto local = ContextOf(cookie);
    for (uint32_t p = 1; p <= 12; ++p) MakeDevice(local->GetConfiguration(), 200 + p);
    cfxQuery query{};
    query.classID = kDeviceClass;
    const uint16_t port = StartRpcServer();
    ASSERT_NE(port, 0);
    OwnedClient client;
    ASSERT_NO_FATAL_FAILURE(OpenOwnedClient(port, L"{walker}", client));
    clienttest::FakeStorage storage;

    // The model: one walk of everything, in the service's order.
    std::vector<cfxID> all;
    {
      auto walk = OpenWalk(storage, client, 1, query);
      ASSERT_NE(walk, nullptr);
      std::vector<cfxID> batch(1000);
      uint32_t fetched = 0;
      EXPECT_EQ(walk->Next(1000, batch.data(), &fetched), S_FALSE);
      all.assign(batch.begin(), batch.begin() + fetched);
    }
    ASSERT_GE(all.size(), 12u);
    const uint32_t n = static_cast<uint32_t>(all.size());

    std::mt19937 random(seed);
    for (const BOOL ids : {1, 0}) {
      SCOPED_TRACE(ids ? "by IDs" : "by objects");
      auto walk = OpenWalk(storage, client, ids, query);
      ASSERT_NE(walk, nullptr);
      uint32_t at = 0;
      for (int step = 0; step < steps; ++step) {
        const uint32_t count = 1 + random() % 5;
        const uint32_t end = std::min(n, at + count);
        const HRESULT full = at + count <= n ? S_OK : S_FALSE;
        switch (random() % 5) {
          case 0:
            ASSERT_EQ(walk->Reset(), S_OK);
            at = 0;
            break;
          default: {
            std::vector<cfxID> got;
            uint32_t fetched = 0;
            if (ids) {
              got.resize(count);
              ASSERT_EQ(walk->Next(count, got.data(), &fetched), full) << "at " << at;
              got.resize(fetched);
            } else {
              unsigned char* buffer = nullptr;
              uint32_t size = 0;
              ASSERT_EQ(walk->NextObject(count, &fetched, &buffer, &size), full) << "at " << at;
              got = BatchIds(buffer, size);
              cfxFree(buffer);
              EXPECT_EQ(got.size(), fetched);
            }
            ASSERT_EQ(got.size(), end - at) << "at " << at;
            for (uint32_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameId(got[i], all[at + i])) << "at " << at + i;
            at = end;
          }
        }
      }
    }
    EXPECT_EQ(storage.references, 1);
    StopRpcServer();
  });
}

}  // namespace
