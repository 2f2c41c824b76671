#pragma once
// A server configuration over the storage fixture's storage (a real database with
// the core dictionary), made directly rather than through the singleton, with a
// registrar that records what it is told. Fakes for the parties that register with
// a configuration, and the configuration's inner state for the tests.
//
// Every test ends by checking that references balance: the configuration is back
// at its two references, the fakes at their own one, and no object wrapper is
// alive (the storage fixture's check).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxConfigurationObserver.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxCfgObject.h"
#include "source/Servers/In/Orb/config/CcfxIppConfiguration.h"
#include "tests/source/Common/InterfaceStubs.h"
#include "tests/source/Servers/In/Orb/classmap/SchemaInstallation.h"
#include "tests/source/Servers/In/Orb/storage/StorageFixture.h"

// The configuration's inner state, for the tests only.
struct ConfigurationTestAccess {
  static int32_t References(const CcfxCfgConfiguration& c) { return c.references_.get(); }
  static IcfxStorage* Storage(const CcfxCfgConfiguration& c) { return c.storage_; }
  static CcfxIppConfiguration* View(const CcfxCfgConfiguration& c) { return c.expertView_; }
  static CcfxQuantumLock* QuantumLock(const CcfxCfgConfiguration& c) { return c.quantumLock_; }
  static zk::qal::osdep::RecursiveMutex& TransactionMutex(CcfxCfgConfiguration& c) { return c.transactionMutex_; }
  static cfxID TransactionHolder(CcfxCfgConfiguration& c) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.transactionMutex_);
    return c.transactionHolder_;
  }
  static size_t TransactionWaiters(CcfxCfgConfiguration& c) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.transactionMutex_);
    return c.transactionWaiters_.size();
  }
  // Askers in line for the client transaction of `client`.
  static size_t ClientLine(CcfxCfgConfiguration& c, const wchar_t* client) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.clientMutex_);
    const auto found = c.clientTransactions_.find(zk::qal::String(client));
    return found != c.clientTransactions_.end() ? found->second.waiters.size() : 0;
  }
  static bool ExpertsDisabled(const CcfxCfgConfiguration& c) { return c.expertManager_.ExpertsDisabled(); }
  static CcfxCfgExpertManager& Manager(CcfxCfgConfiguration& c) { return c.expertManager_; }
  static void SetWatchdogSeconds(CcfxCfgConfiguration& c, uint32_t seconds) { c.watchdogSeconds_ = seconds; }
  static void SetTransactionWait(CcfxCfgConfiguration& c, uint32_t milliseconds) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.transactionMutex_);
    c.transactionWaitMs_ = milliseconds;
  }
  static void SetBusy(CcfxCfgConfiguration& c, int which, bool busy) {
    (which == 0 ? c.commitRunning_ : which == 1 ? c.expertsRunning_ : c.importRunning_).store(busy);
  }
  static void SetCurrentExpert(CcfxCfgConfiguration& c, CcfxCfgResourceExpert* expert) { c.currentExpert_ = expert; }
  // Sets the counter of a client the configuration knows.
  static void SetClientCount(CcfxCfgConfiguration& c, const wchar_t* client, uint32_t count) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.clientMutex_);
    c.clientTransactions_.at(zk::qal::String(client)).count = count;
  }
  static size_t Notifiers(CcfxCfgConfiguration& c) {
    const zk::qal::osdep::RecursiveMutexLock hold(c.notifierListMutex_);
    return c.notifiers_.size();
  }
};

namespace cfxtest {

// Waits for a condition with a deadline; false when it did not come.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What an output slot holds before a call that must not write it.
inline IcfxObject* const kUntouched = reinterpret_cast<IcfxObject*>(0x1234);

// The configuration's own count, read through AddRef and Release.
uint32_t References(IUnknown* object);
// Whether the object is a configuration object, which answers its identity with itself.
bool IsConfigurationObject(IcfxObject* object);

// A registrar that records the configuration path it is told and knows the core
// dictionary (at version 1) and the test dictionary.
class ConfigRegistrar : public TestRegistrar {
 public:
  ConfigRegistrar();
  HRESULT SetConfigFile(const wchar_t* path) override;
  std::vector<std::wstring> paths;
  HRESULT setConfigFileAnswer = S_OK;
};

// An observer with a fixed answer to OnStorageChanging, or one that throws.
class FakeObserver final : public IcfxConfigurationObserver {
 public:
  explicit FakeObserver(HRESULT answer = S_OK, bool throws = false) : answer_(answer), throws_(throws) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT OnStorageChanging(IcfxConfiguration*, IcfxStorage* storage) override;
  HRESULT OnStorageChanged(IcfxConfiguration*) override;

  std::atomic<uint32_t> refs{1};
  int changing = 0;
  int changed = 0;
  IcfxStorage* offered = nullptr;

 private:
  HRESULT answer_;
  bool throws_;
};

// A notifier that records each list it hears and the thread it heard it on.
class FakeNotifier final : public IcfxChangeListNotifier {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT NotifyChanges(IcfxChangeList* list) override;
  // The threads of the lists heard so far.
  std::vector<std::thread::id> Threads();

  std::atomic<uint32_t> refs{1};
  std::atomic<int> heard{0};

 private:
  std::mutex lock_;
  std::vector<std::thread::id> threads_;
};

// An object of another implementation: it answers no identity of the store.
class ForeignObject final : public ObjectStub {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT GetID(cfxID* out) override;
  HRESULT GetClass(IcfxClass**) override { return E_NOTIMPL; }
  HRESULT IsType(uint32_t, cfxID*, int32_t*) override { return E_NOTIMPL; }

  std::atomic<uint32_t> refs{1};
};

// A configuration attached to the fixture's storage.
class ConfigTest : public StorageTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The registrar configurations are made over: the fixture's own unless a test
  // fixture puts another in its place.
  virtual IcfxRegistrar* ServerRegistrar() { return &registrar; }
  // A new configuration over ServerRegistrar(), not attached; count 2.
  CcfxCfgConfiguration* MakeConfiguration(BOOL offline = 0);
  // Releases a configuration made here down to nothing.
  static void Destroy(CcfxCfgConfiguration* made);

  // A new object of the class through the configuration.
  IcfxObject* Create(int32_t classID = kDeviceID);
  // The stored object a configuration object wraps (counted).
  static IcfxObject* StoredOf(IcfxObject* object);
  static cfxID IdOf(IcfxObject* object);

  ConfigRegistrar registrar;
  CcfxCfgConfiguration* configuration = nullptr;
  // The configuration as a caller sees it, without a reference of its own.
  IcfxConfiguration3* config = nullptr;
  IcfxFastStorage* fast = nullptr;
};

}  // namespace cfxtest
