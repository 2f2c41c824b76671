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
using clienttest::Read;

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
  // Until the configuration's reads are built, the tests that need them skip.
  bool ReadsBuilt() {
    IcfxObject* object = nullptr;
    const HRESULT probe = c()->GetObject(Ids()[0], &object);
    if (object != nullptr) object->Release();
    return probe != E_NOTIMPL;
  }

  CcfxClientConfiguration* configuration_ = nullptr;
};

// An object the proxy has not read before in this program (each test takes
// its own range).
cfxID Fresh(uint32_t& next) {
  while (readtest::IsRemoved(next)) ++next;
  return Ids()[next++];
}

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

TEST_F(ClientRead, RepeatedReadsAndMissesCallOnceAndAFailedMissAsksAgain) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the configuration's reads are not on this branch yet";
  uint32_t next = 100;
  const cfxID present = Fresh(next);
  const cfxID gone = Ids()[149];
  ASSERT_TRUE(readtest::IsRemoved(149));
  const uint32_t before = CountingCalls::Count(Read::kObject);
  for (int round = 0; round < 3; ++round) {
    IcfxObject* object = nullptr;
    ASSERT_EQ(c()->GetObject(present, &object), S_OK);
    object->Release();
    EXPECT_EQ(c()->GetObject(gone, &object), CFX_E_NOOBJECT);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(CountingCalls::Count(Read::kObject), before + 2) << "one call for the object, one for the miss";

  // A failure that is not the service's "not found" leaves nothing behind:
  // the next read asks again and finds the object.
  const cfxID later = Fresh(next);
  CountingCalls::FailNext(Read::kObject, 1, E_OUTOFMEMORY);
  IcfxObject* object = nullptr;
  EXPECT_EQ(c()->GetObject(later, &object), E_OUTOFMEMORY);
  EXPECT_EQ(c()->GetObject(later, &object), S_OK);
  if (object != nullptr) object->Release();
  EXPECT_EQ(CountingCalls::Count(Read::kObject), before + 4);
}

TEST_F(ClientRead, AnIdOnlyReplyEntryMakesOneFurtherCall) {
  if (!ReadsBuilt()) GTEST_SKIP() << "the configuration's reads are not on this branch yet";
  uint32_t next = 200;
  const cfxID id = Fresh(next);
  const uint32_t byClass = CountingCalls::Count(Read::kObjectsByClass);
  const uint32_t single = CountingCalls::Count(Read::kObject);
  CountingCalls::IdOnlyNextByClass();
  IcfxObject* object = nullptr;
  ASSERT_EQ(fast()->GetObject(id, readtest::ClassOf(next - 1), &object), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(object->GetU32(readtest::kU32, &value), S_OK);
  EXPECT_EQ(value, readtest::ValueU32(next - 1));
  object->Release();
  EXPECT_EQ(CountingCalls::Count(Read::kObjectsByClass), byClass + 1);
  EXPECT_EQ(CountingCalls::Count(Read::kObject), single + 1) << "the body fetched once";
}

}  // namespace
}  // namespace outtest
