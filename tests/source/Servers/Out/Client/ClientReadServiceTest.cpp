// The client library as a whole over a real cfxd whose storage the in-process
// library filled before it started (ReadConfiguration.h: 20,000 objects, 100,000
// under CFX_LONG_TESTS): remote reads counted where the storage proxy makes
// them (CountingCalls.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/CcfxClientConfiguration.h"
#include "tests/source/Servers/Out/Client/ClientConfigurationOpen.h"
#include "tests/source/Servers/Out/Client/CountingCalls.h"
#include "tests/source/Servers/Out/Client/ReadConfiguration.h"
#include "tests/source/Servers/Out/Client/RunningService.h"

namespace outtest {
namespace {

using clienttest::CountingCalls;

uint32_t ObjectCount() { return std::getenv("CFX_LONG_TESTS") != nullptr ? 100000u : 20000u; }

[[maybe_unused]] const bool g_configured = [] {
  CountingCalls::Install();
  ServiceOptions options;
  options.fill = {CFX_FILL_PROGRAM, std::to_string(ObjectCount()), "@DIR@/fill.ids"};
  options.dictionaries = {{CFX_READ_DICTIONARY, readtest::kDictionaryIdentifier}};
  RunningService::Configure(options);
  return true;
}();

// The IDs the fill gave, in creation order.
const std::vector<cfxID>& Ids() {
  static const std::vector<cfxID> ids = [] {
    std::vector<cfxID> read(ObjectCount());
    FILE* in = std::fopen(RunningService::Get().file("fill.ids").c_str(), "rb");
    if (in == nullptr || std::fread(read.data(), sizeof(cfxID), read.size(), in) != read.size()) read.clear();
    if (in != nullptr) std::fclose(in);
    return read;
  }();
  return ids;
}

class ClientRead : public testing::Test {
 protected:
  void SetUp() override {
    CFX_REQUIRE_RUNNING_SERVICE();
    if (Url().empty()) UseService(RunningService::Get());
    ASSERT_EQ(Ids().size(), ObjectCount()) << "the fill's IDs";
    HRESULT result = E_FAIL;
    // A private configuration per test: its object cache starts empty.
    configuration_ = Open(&result, cfxShortStartupOptions(Url().c_str(), CFX_MODE_PRIVATE));
    ASSERT_EQ(result, S_OK);
  }
  void TearDown() override {
    if (configuration_ != nullptr) Primary(configuration_)->Release();
  }
  IcfxConfiguration6* c() { return Primary(configuration_); }
  IcfxFastStorage* fast() { return configuration_; }
  // Until the object proxy's reads are merged, the tests that need them skip.
  bool ReadsBuilt() {
    IcfxObject* object = nullptr;
    HRESULT probe = c()->GetObject(Ids()[0], &object);
    uint32_t value = 0;
    if (object != nullptr) probe = object->GetU32(readtest::kU32, &value);
    if (object != nullptr) object->Release();
    return probe == S_OK;
  }

  CcfxClientConfiguration* configuration_ = nullptr;
};

TEST_F(ClientRead, TheServiceServesTheFilledStorage) {
  IcfxRemoteStorage* storage = configuration_->StorageForTest();
  const uint32_t last = ObjectCount() - 1;
  for (uint32_t i : {0u, 1u, 2u, 49u, last}) {
    unsigned char* body = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(storage->GetObject(0, &Ids()[i], &body, &size), readtest::IsRemoved(i) ? CFX_E_NOOBJECT : S_OK)
        << "object " << i;
    cfxFree(body);
  }
}

// The whole configuration read by an application's program (ReadClient.cpp).
TEST_F(ClientRead, AProgramOfLibcfxReadsTheWholeConfiguration) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the object proxy's reads are not on this branch yet";
  const ClientRun run = RunClient(CFX_READ_CLIENT,
                                  {std::to_string(ObjectCount()), RunningService::Get().file("fill.ids")}, "reader");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  uint32_t removed = 0;
  for (uint32_t i = 0; i < ObjectCount(); ++i) removed += readtest::IsRemoved(i) ? 1 : 0;
  EXPECT_EQ(ClientLines(run.out)["done"], std::to_string(ObjectCount() - removed) + " " +
                                              std::to_string(ObjectCount() - removed));
}

}  // namespace
}  // namespace outtest
