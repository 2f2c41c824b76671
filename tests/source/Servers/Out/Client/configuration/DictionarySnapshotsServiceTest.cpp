// Dictionary snapshots over this process's storage proxy connected to a real
// cfxd with its core dictionary: the records and classes it reports, found
// again through the snapshot, each list asked for once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcConnectionManager.h"
#include "source/Servers/Out/Client/proxy/CcfxRpcStorageProxy.h"
#include "source/Servers/Out/Client/configuration/cfxDictionarySnapshots.h"
#include "source/Utilities/cfxSettings.h"
#include "tests/source/Servers/Out/Client/FakeRemoteStorage.h"
#include "tests/source/Servers/Out/Client/ProxyReplies.h"
#include "tests/source/Servers/Out/Client/RunningService.h"
#include "tests/source/Servers/Out/Client/ServiceStorage.h"

namespace outtest {
namespace {

using clienttest::Same;

// Passes the dictionary calls on to the real proxy, counting them.
class CountingStorage final : public clienttest::FakeStorage {
 public:
  // The real proxy is borrowed: no reference is taken here and none released. The test holds the
  // one reference from OpenServiceStorage and gives it back at its end, so it must keep the
  // storage until the last counted call.
  explicit CountingStorage(IcfxRemoteStorage* real) : real_(real) {}
  int recordAsks = 0;
  int classAsks = 0;
  HRESULT GetDictionaries(uint32_t identity, cfxDictionaryDependency** array, uint32_t* count) override {
    // Counted before the call is passed on, so an ask that fails counts as well.
    ++recordAsks;
    return real_->GetDictionaries(identity, array, count);
  }
  HRESULT GetDictionaryClasses(uint32_t identity, const cfxID* dictionary, cfxID** array, uint32_t* count) override {
    ++classAsks;
    return real_->GetDictionaryClasses(identity, dictionary, array, count);
  }

 private:
  IcfxRemoteStorage* real_;
};

TEST(DictionarySnapshotsService, AnswersTheServiceDictionariesAskingOnce) {
  CFX_REQUIRE_RUNNING_SERVICE();
  RunningService& service = RunningService::Get();
  // This probe goes straight to the opened storage, before the counting wrapper exists, so it
  // never shows in recordAsks. The pointer starts null so that the free after a failed call does
  // not see an indeterminate value.
  IcfxRemoteStorage* storage = OpenServiceStorage(service, [](IcfxRemoteStorage* opened) {
    cfxDictionaryDependency* probe = nullptr;
    uint32_t probeCount = 0;
    const HRESULT result = opened->GetDictionaries(0, &probe, &probeCount);
    cfxFree(probe);
    return result;
  });
  ASSERT_NE(storage, nullptr);

  CountingStorage counting(storage);
  cfxDictionarySource source;
  // The snapshots reach the service only through this pointer, so the counters see each of their
  // dictionary calls.
  source.storage = &counting;
  CcfxDictionarySnapshots snapshots;

  IcfxEnumDictionaryDependency* records = nullptr;
  ASSERT_EQ(snapshots.EnumDependencies(source, nullptr, &records), S_OK);
  // Room for 64 records. Next may come back short, so its result is not checked: the fetched count
  // sizes the vector instead, and zero records fail the assertion below.
  std::vector<cfxDictionaryDependency> dictionaries(64);
  uint32_t fetched = 0;
  records->Next(static_cast<uint32_t>(dictionaries.size()), dictionaries.data(), &fetched);
  records->Release();
  dictionaries.resize(fetched);
  ASSERT_FALSE(dictionaries.empty()) << "the core dictionary is listed";
  EXPECT_EQ(counting.recordAsks, 1);

  const cfxDictionaryDependency core = dictionaries.front();
  IcfxEnumID* walk = nullptr;
  ASSERT_EQ(snapshots.GetClasses(source, core.dictionary, nullptr, &walk), S_OK);
  // At most 4096 classes are read; the last one read, not necessarily the last one defined, is
  // looked up further down.
  std::vector<cfxID> classes(4096);
  walk->Next(static_cast<uint32_t>(classes.size()), classes.data(), &fetched);
  walk->Release();
  classes.resize(fetched);
  ASSERT_FALSE(classes.empty()) << "the core dictionary defines classes";
  ASSERT_EQ(snapshots.GetClasses(source, core.dictionary, nullptr, &walk), S_OK);
  walk->Release();
  // Checked before GetDictionary runs, because that call fetches the lists of the other
  // dictionaries too and would raise this count.
  EXPECT_EQ(counting.classAsks, 1) << "the second answer comes from the snapshot";

  cfxID found{};
  ASSERT_EQ(snapshots.GetDictionary(source, classes.back(), &found), S_OK);
  EXPECT_TRUE(Same(found, core.dictionary));
  cfxID unlisted{};
  // One made-up id serves both as a class and as a dictionary that the service does not list.
  unlisted.Data1 = 0x0badc1a5;
  EXPECT_EQ(snapshots.GetDictionary(source, unlisted, &found), E_FAIL);
  walk = nullptr;
  EXPECT_EQ(snapshots.GetClasses(source, unlisted, nullptr, &walk), E_FAIL);
  EXPECT_EQ(walk, nullptr);

  uint32_t value = 0;
  EXPECT_EQ(snapshots.GetDictionaryDependencyValue(source, core.dictionary, &value), S_OK);
  EXPECT_EQ(value, core.secondVersion);
  EXPECT_EQ(snapshots.GetDictionaryDependencyValue(source, cfxID{}, &value), E_INVALIDARG);

  // The full snapshot of the same service twice: unchanged.
  ASSERT_EQ(snapshots.SnapshotDictionaryInfo(source), S_OK);
  ASSERT_EQ(snapshots.SnapshotDictionaryInfo(source), S_OK);
  // Starts at 1 so that the 0 expected below must have been written by the comparison.
  BOOL changed = 1;
  ASSERT_EQ(snapshots.CompareDictionarySnapshots(&changed), S_OK);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(source.lostService);
  storage->Release();
}

}  // namespace
}  // namespace outtest
