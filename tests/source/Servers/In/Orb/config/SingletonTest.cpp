// The library's entry points and the one server configuration of a process, over
// the real registrar and a real default database, each case in a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "source/Common/IcfxRegistrar.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Servers/In/Orb/config/cfxConfigStorage.h"
#include "source/Servers/In/Orb/config/cfxSingleton.h"
#include "source/Servers/In/Orb/config/cfxinorb.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Servers/In/Orb/storage/cfxConfigFileVersion.h"
#include "source/Utilities/cfxRegistrar.h"
#include "support/Tracer.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/config/ConfigInstallation.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

namespace fs = std::filesystem;
using zk::qal::osdep::test::StartSelf;
using zk::qal::osdep::test::WaitFor;
using zk::qal::osdep::test::WaitForFile;

cfxStartupOptions Options(const wchar_t* name, uint32_t mode = 0, uint32_t flags = CFX_STARTUP_NAME | CFX_STARTUP_MODE) {
  cfxStartupOptions options{};
  options.size = kCfxStartupOptionsSize;
  options.flags = flags;
  options.storageName = const_cast<wchar_t*>(name);
  options.mode = mode;
  return options;
}

// The traces of failures, notes and progress that `call` writes.
std::string Traced(const std::function<void()>& call) {
  cfTraceInitialize(kCfTraceUnexpected | kCfTraceFailure | kCfTraceNote | kCfTraceProgress, kCfTraceToStderr, nullptr, 0);
  testing::internal::CaptureStderr();
  call();
  std::string text = testing::internal::GetCapturedStderr();
  cfTraceInitialize(0, 0, nullptr, 0);
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

IcfxRegistrar* Registrar() {
  IcfxRegistrar* registrar = nullptr;
  EXPECT_EQ(cfxGetRegistrar(&registrar), S_OK);
  return registrar;
}

// The singleton for a caller inside the process (mode 0), whose open takes no turn
// with the service.
HRESULT Singleton(const wchar_t* name, IcfxConfiguration** out) {
  cfxStartupOptions options = Options(name);
  return GetSingletonConfiguration(&options, out);
}

// ---- Storage names

TEST(Singleton, StorageNamesChooseTheRegistrarAndTheSingleton) {
  const struct {
    const wchar_t* name;
    HRESULT result;
    const char* trace;
  } table[] = {
      {nullptr, S_OK, "Got lock, opening CFX server configuration for the first time"},
      {L"", S_OK, "Got lock, opening CFX server configuration for the first time"},
      {L"config.cfx", S_OK, "Got lock, opening CFX server configuration for the first time"},
      {L"/elsewhere/CONFIG3.CFX", S_OK, "Got lock, opening CFX server configuration for the first time"},
      // The registrar serves no offline storage.
      {L"CFXOFFLINESTORAGE=offline1:1234", E_FAIL, "failed to get registrar"},
      {L"CFXOFFLINESTORAGE=../up", E_FAIL, "unusable offline configuration name passed in."},
      {L"CFXOFFLINESTORAGE=a/b", E_FAIL, "unusable offline configuration name passed in."},
      {L"CFXOFFLINESTORAGE=", E_FAIL, "unusable offline configuration name passed in."},
      {L"other.cfx", E_FAIL, "unknown singleton configuration url passed in."},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name != nullptr ? zk::qal::ANSIString(zk::qal::String(row.name)).c_str() : "(null)");
    fs::remove_all(ConfigDataDirectory());
    CFX_IN_INSTALLATION([&] {
      IcfxConfiguration* got = nullptr;
      HRESULT result = E_UNEXPECTED;
      const std::string trace = Traced([&] { result = Singleton(row.name, &got); });
      EXPECT_EQ(result, row.result);
      EXPECT_TRUE(Contains(trace, row.trace)) << trace;
      EXPECT_EQ(got != nullptr, SUCCEEDED(row.result));
      // A refused name made no file.
      if (FAILED(row.result)) {
        EXPECT_TRUE(fs::is_empty(ConfigDataDirectory()));
      }
      // A singleton was made exactly when the row succeeded.
      IcfxConfiguration* again = nullptr;
      const std::string second = Traced([&] { EXPECT_EQ(Singleton(nullptr, &again), S_OK); });
      EXPECT_EQ(Contains(second, "returning already-created"), SUCCEEDED(row.result)) << second;
      if (got != nullptr) {
        EXPECT_EQ(got, again);
      }
      if (got != nullptr) got->Release();
      again->Release();
    });
  }
}

// The configuration file the registrar names.
std::string ConfigFileOf(IcfxRegistrar* registrar) {
  wchar_t* told = nullptr;
  EXPECT_EQ(registrar->GetConfigFile(&told), S_OK);
  const std::string path = told != nullptr ? zk::qal::ANSIString(zk::qal::String(told)).c_str() : "";
  cfxFree(told);
  return path;
}

// An offline name becomes a file of the data directory named by what stands before
// its ':' (the registrar's key); a name that would leave the directory is refused
// before the registrar hears of it.
TEST(Singleton, AnOfflineFileIsNamedByTheStoragesNameAlone) {
  CFX_IN_INSTALLATION([] {
    IcfxRegistrar* registrar = Registrar();
    const struct {
      const wchar_t* name;
      bool refused;
    } table[] = {
        {L"CFXOFFLINESTORAGE=offline1:1234", false},
        {L"CFXOFFLINESTORAGE=offline1", false},
        {L"CFXOFFLINESTORAGE=../offline1:1234", true},
        {L"CFXOFFLINESTORAGE=a/offline1", true},
        {L"CFXOFFLINESTORAGE=:1234", true},
    };
    for (const auto& row : table) {
      SCOPED_TRACE(zk::qal::ANSIString(zk::qal::String(row.name)).c_str());
      fs::remove_all(ConfigDataDirectory());
      fs::create_directories(ConfigDataDirectory());
      const std::string before = ConfigFileOf(registrar);
      cfxStartupOptions options = Options(row.name);
      IcfxStorage* opened = nullptr;
      const HRESULT result = OpenConfigStorage(&options, 1, registrar, &opened);
      if (opened != nullptr) opened->Release();
      const std::string path = ConfigFileOf(registrar);
      if (row.refused) {
        EXPECT_EQ(result, E_FAIL);
        EXPECT_EQ(path, before) << "the registrar was told of a refused name";
      } else {
        EXPECT_EQ(path, ConfigDataDirectory() + "offline1.cfx");
      }
      // An offline open never makes its file.
      EXPECT_TRUE(fs::is_empty(ConfigDataDirectory()));
    }
    registrar->Release();
  });
}

// ---- The file: new or kept, and its version against the registrar's

TEST(Singleton, TheFilesSizeAndVersionWordDecideBetweenNewAndKept) {
  CFX_IN_INSTALLATION([] {
    IcfxRegistrar* registrar = Registrar();
    // A real database holding one object, as the kept rows start from.
    ASSERT_EQ(cfxinCreateConfiguration(zk::qal::String(ConfigFile().c_str()).c_str()), S_OK);
    IcfxStorage* made = nullptr;
    ASSERT_EQ(cfxinOpenStorage(L"config3.cfx", 0, &made), S_OK);
    IcfxObject* marker = nullptr;
    ASSERT_EQ(made->CreateInstance(CoreClassGuid(kDeviceID), 1, &marker), S_OK);
    cfxID markerID{};
    ASSERT_EQ(marker->GetID(&markerID), S_OK);
    marker->Release();
    ASSERT_EQ(made->Commit(0, nullptr), S_OK);
    IcfxStorageInitialized* initialized = nullptr;
    ASSERT_EQ(made->QueryInterface(IID_IcfxStorageInitialized, reinterpret_cast<void**>(&initialized)), S_OK);
    initialized->EndInitialization(nullptr);
    initialized->Release();
    made->Release();
    const std::string database = ReadBytes(ConfigFile());
    uint32_t version = 0;
    ASSERT_EQ(ReadConfigFileVersion(zk::qal::String(ConfigFile().c_str()), &version), S_OK);
    ASSERT_GT(database.size(), 256u);

    constexpr uint32_t kNone = 0xFFFFFFFF;
    // kNew: a database made anew; kKept: the planted database, its object still
    // there; kRefused: a failure, and the planted bytes as they were.
    enum Outcome { kNew, kKept, kRefused };
    const uint32_t newer = version + 1;
    const struct {
      const char* what;
      bool absent;
      std::string bytes;
      uint32_t registrarBefore;
      HRESULT result;
      uint32_t registrarAfter;
      Outcome outcome;
    } table[] = {
        {"no file", true, "", kNone, CFX_S_NEWCONFIGURATION, version, kNew},
        {"empty file", false, "", newer, CFX_S_NEWCONFIGURATION, version, kNew},
        {"3 bytes", false, "abc", newer, CFX_S_NEWCONFIGURATION, version, kNew},
        // A file of a header's length holds no configuration: made anew.
        {"256 bytes of a database's header", false, database.substr(0, 256), newer, CFX_S_NEWCONFIGURATION, version,
         kNew},
        {"256 bytes that are no database", false, std::string(256, 'x'), newer, CFX_S_NEWCONFIGURATION, version, kNew},
        // More than that is data: refused, never made anew.
        {"257 bytes of a database", false, database.substr(0, 257), version, CFX_E_DATABASE, version, kRefused},
        {"database, no registrar version", false, database, kNone, S_OK, version, kKept},
        {"database, registrar equal", false, database, version, S_OK, version, kKept},
        // The registrar keeps its newer version; the open brings the file up to it.
        {"database, registrar newer", false, database, newer, S_OK, newer, kKept},
    };
    for (const auto& row : table) {
      SCOPED_TRACE(row.what);
      fs::remove(ConfigFile());
      // A new file's open makes a checkpoint; one of the same second as the last
      // row's would stop it.
      fs::remove_all(ConfigDataDirectory() + "cfxCheckpoints");
      // A refused row's open leaves its copy and marker, which the next open would
      // restore.
      for (const auto& entry : fs::directory_iterator(ConfigDataDirectory()))
        if (entry.path().filename().string().rfind("config3.cfx.", 0) == 0) fs::remove(entry.path());
      if (!row.absent) std::ofstream(ConfigFile(), std::ios::binary) << row.bytes;
      ASSERT_EQ(registrar->SetSchemaVersion(row.registrarBefore), S_OK);
      cfxStartupOptions options = Options(nullptr);
      IcfxStorage* opened = nullptr;
      HRESULT result = E_UNEXPECTED;
      const std::string trace = Traced([&] { result = OpenConfigStorage(&options, 0, registrar, &opened); });
      EXPECT_EQ(result, row.result) << trace;
      uint32_t after = 0;
      EXPECT_EQ(registrar->GetSchemaVersion(&after), S_OK);
      EXPECT_EQ(after, row.registrarAfter);
      EXPECT_EQ(Contains(trace, "is less than local version"), row.outcome == kKept && row.registrarBefore == newer);
      if (row.outcome == kRefused) {
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(ReadBytes(ConfigFile()), row.bytes);
        continue;
      }
      ASSERT_NE(opened, nullptr);
      EXPECT_EQ(zk::qal::ANSIString(zk::qal::String(options.storageName)).c_str(), ConfigFile())
          << "the caller's record names the file";
      EXPECT_NE(options.flags & CFX_STARTUP_NAME, 0u);
      IcfxObject* found = nullptr;
      EXPECT_EQ(SUCCEEDED(opened->GetObject(markerID, &found)), row.outcome == kKept) << "the planted object";
      if (found != nullptr) found->Release();
      IcfxStorageInitialized* done = nullptr;
      ASSERT_EQ(opened->QueryInterface(IID_IcfxStorageInitialized, reinterpret_cast<void**>(&done)), S_OK);
      done->EndInitialization(&options);
      done->Release();
      opened->Release();
    }
    registrar->Release();
  });
}

// A registrar whose configuration path is scripted; everything else goes to the
// process's registrar.
class ScriptedPathRegistrar : public IcfxRegistrar2 {
 public:
  ScriptedPathRegistrar(IcfxRegistrar* real, HRESULT result, const wchar_t* path) : result_(result), path_(path) {
    real->QueryInterface(IID_IcfxRegistrar2, reinterpret_cast<void**>(&real_));
  }
  ~ScriptedPathRegistrar() { real_->Release(); }
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxRegistrar) ||
        cfxIsEqualGuid(iid, IID_IcfxRegistrar2)) {
      *out = this;
      return S_OK;
    }
    return real_->QueryInterface(iid, out);
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetConfigFile(wchar_t** path) override {
    *path = path_ != nullptr ? cfxCopyString(path_) : nullptr;
    return result_;
  }
  HRESULT SetConfigFile(const wchar_t* path) override { return real_->SetConfigFile(path); }
  HRESULT Reserved5() override { return E_FAIL; }
  HRESULT Reserved6() override { return E_FAIL; }
  HRESULT GetSchemaVersion(uint32_t* version) override { return real_->GetSchemaVersion(version); }
  HRESULT SetSchemaVersion(uint32_t version) override { return real_->SetSchemaVersion(version); }
  HRESULT RegisterComponent(const cfxComponent2* component) override { return real_->RegisterComponent(component); }
  HRESULT UnregisterComponent() override { return real_->UnregisterComponent(); }
  HRESULT GetComponent(cfxID id, cfxComponent2* record) override { return real_->GetComponent(id, record); }
  HRESULT EnumComponents(uint32_t type, IcfxEnumComponent** out) override { return real_->EnumComponents(type, out); }
  HRESULT GetCacheSize(uint32_t* bytes) override { return real_->GetCacheSize(bytes); }
  HRESULT SetCacheSize(uint32_t bytes) override { return real_->SetCacheSize(bytes); }
  HRESULT Reserved15() override { return E_FAIL; }
  HRESULT Reserved16() override { return E_FAIL; }
  HRESULT Reserved17() override { return E_FAIL; }
  HRESULT Reserved18() override { return E_FAIL; }

 private:
  IcfxRegistrar2* real_ = nullptr;
  HRESULT result_;
  const wchar_t* path_;
};

// The number of objects a storage of the default file holds.
uint32_t CountObjects(IcfxStorage* storage) {
  IcfxEnumID* all = nullptr;
  EXPECT_EQ(storage->EnumObjects(nullptr, &all), S_OK);
  if (all == nullptr) return 0;
  uint32_t count = 0;
  cfxID id{};
  uint32_t fetched = 0;
  while (all->Next(1, &id, &fetched) == S_OK) ++count;
  all->Release();
  return count;
}

// Adds `count` devices to the default file as it stands and returns how many objects
// it then holds.
uint32_t PlantConfiguration(int count) {
  const std::wstring file = zk::qal::String(ConfigFile().c_str()).c_str();
  EXPECT_EQ(cfxinCreateConfiguration(file.c_str()), S_OK);
  IcfxStorage* storage = nullptr;
  EXPECT_EQ(cfxinOpenStorage(L"config3.cfx", 0, &storage), S_OK);
  if (storage == nullptr) return 0;
  for (int i = 0; i < count; ++i) {
    IcfxObject* added = nullptr;
    EXPECT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &added), S_OK);
    if (added != nullptr) added->Release();
  }
  EXPECT_EQ(storage->Commit(0, nullptr), S_OK);
  const uint32_t objects = CountObjects(storage);
  storage->Release();
  return objects;
}

// A registrar path that is failed, relative or missing never makes the default file
// anew over a configuration: the first two are refused before anything is touched,
// the last opens the default file as it is.
TEST(Singleton, AnUnusableRegistrarPathNeverRecreatesTheConfiguration) {
  CFX_IN_INSTALLATION([] {
    const uint32_t planted = PlantConfiguration(50);
    const std::string bytes = ReadBytes(ConfigFile());
    IcfxRegistrar* real = Registrar();
    const struct {
      const char* what;
      HRESULT answer;
      const wchar_t* path;
      HRESULT result;
      const char* trace;
    } table[] = {
        {"failed", E_FAIL, nullptr, E_FAIL, "the registrar could not name the configuration file"},
        {"failed with a path", E_FAIL, L"config3.cfx", E_FAIL, "the registrar could not name the configuration file"},
        {"relative", S_OK, L"config3.cfx", E_INVALIDARG, "config3.cfx the registrar names is not an absolute path"},
        {"relative below", S_OK, L"cfx/Data/config3.cfx", E_INVALIDARG, "is not an absolute path"},
        {"missing", S_OK, nullptr, S_OK, "OpenConfigStorage: calling GetDataDirectory"},
        {"empty", S_OK, L"", S_OK, "OpenConfigStorage: calling GetDataDirectory"},
    };
    for (const auto& row : table) {
      SCOPED_TRACE(row.what);
      ScriptedPathRegistrar registrar(real, row.answer, row.path);
      cfxStartupOptions options = Options(nullptr);
      IcfxStorage* opened = nullptr;
      HRESULT result = E_UNEXPECTED;
      const std::string trace = Traced([&] { result = OpenConfigStorage(&options, 0, &registrar, &opened); });
      EXPECT_EQ(result, row.result) << trace;
      EXPECT_TRUE(Contains(trace, row.trace)) << trace;
      EXPECT_FALSE(Contains(trace, "creating new configuration file")) << trace;
      if (FAILED(row.result)) {
        EXPECT_EQ(opened, nullptr);
        EXPECT_EQ(ReadBytes(ConfigFile()), bytes) << "the configuration was touched";
        continue;
      }
      ASSERT_NE(opened, nullptr);
      EXPECT_EQ(CountObjects(opened), planted) << "the configuration was made anew";
      EXPECT_EQ(ConfigFileOf(real), ConfigFile()) << "the registrar learns the file chosen";
      IcfxStorageInitialized* done = nullptr;
      ASSERT_EQ(opened->QueryInterface(IID_IcfxStorageInitialized, reinterpret_cast<void**>(&done)), S_OK);
      done->EndInitialization(&options);
      done->Release();
      opened->Release();
    }
    real->Release();
  });
}

constexpr char kCountFile[] = "/objects";

// Every way of opening the default file ends the open's initialisation window before
// its caller commits: what was committed is there after a reopen in another process,
// and no marker is left to restore the copy taken before it.
TEST(Singleton, EveryOpenPathKeepsWhatItsCallerCommitted) {
  const struct {
    const char* what;
    std::function<IcfxStorage*()> open;
  } table[] = {
      {"cfxinOpenStorage2",
       [] {
         cfxStartupOptions options = Options(L"config3.cfx");
         IcfxStorage* storage = nullptr;
         EXPECT_EQ(cfxinOpenStorage2(&options, &storage), S_OK);
         return storage;
       }},
      {"cfxOpenStorage2",
       [] {
         cfxStartupOptions options = Options(nullptr);
         IcfxStorage* storage = nullptr;
         EXPECT_EQ(cfxOpenStorage2(&options, &storage), S_OK);
         return storage;
       }},
      {"the configuration",
       [] {
         IcfxConfiguration* configuration = nullptr;
         EXPECT_EQ(Singleton(nullptr, &configuration), S_OK);
         return static_cast<IcfxStorage*>(configuration);
       }},
      {"the service's configuration, after its handshake",
       [] {
         IcfxConfiguration* configuration = nullptr;
         EXPECT_EQ(cfxinGetConfiguration(nullptr, CFX_MODE_SERVER, &configuration), CFX_E_RETRY);
         EXPECT_EQ(cfxinGetConfiguration(nullptr, CFX_MODE_SERVER, &configuration), S_OK);
         return static_cast<IcfxStorage*>(configuration);
       }},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    fs::remove_all(TestDir() + "/data");
    CFX_IN_INSTALLATION([&] {
      PlantConfiguration(5);
      IcfxStorage* storage = row.open();
      ASSERT_NE(storage, nullptr);
      for (int commit = 0; commit < 3; ++commit) {
        for (int i = 0; i < 20; ++i) {
          IcfxObject* added = nullptr;
          ASSERT_EQ(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &added), S_OK);
          added->Release();
        }
        ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
      }
      std::ofstream(TestDir() + kCountFile) << CountObjects(storage);
      EXPECT_FALSE(fs::exists(ConfigFile() + ".init")) << "the initialisation window stayed open";
      // The process ends with the storage open, as a service killed would.
      std::_Exit(testing::Test::HasFailure() ? kChildFailed : kChildDone);
    });
    CFX_IN_INSTALLATION([] {
      uint32_t committed = 0;
      std::ifstream(TestDir() + kCountFile) >> committed;
      IcfxStorage* storage = nullptr;
      ASSERT_EQ(cfxinOpenStorage(L"config3.cfx", 0, &storage), S_OK);
      EXPECT_EQ(CountObjects(storage), committed) << "committed work was restored over";
      EXPECT_GE(committed, 65u);
      storage->Release();
    });
  }
}

// A new default file reaches the caller of the singleton as plain success.
TEST(Singleton, ANewFileIsNoNewsToTheSingletonsCaller) {
  CFX_IN_INSTALLATION([] {
    IcfxConfiguration* got = nullptr;
    EXPECT_EQ(Singleton(nullptr, &got), S_OK);
    EXPECT_GT(fs::file_size(ConfigFile()), 256u);
    got->Release();
  });
}

// ---- Creation under the singleton lock

TEST(Singleton, TwoThreadsAskingFirstGetOneObject) {
  CFX_IN_INSTALLATION([] {
    // The first caller is held inside the creation while the second asks.
    std::promise<void> inside, letGo;
    std::shared_future<void> release = letGo.get_future().share();
    orbtestpoints::OnPoint("GetSingletonConfiguration_InitializationComplete", [&] {
      inside.set_value();
      release.wait();
    });
    IcfxConfiguration* first = nullptr;
    IcfxConfiguration* second = nullptr;
    auto one = std::async(std::launch::async, [&] { return Singleton(nullptr, &first); });
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    orbtestpoints::OnPoint("GetSingletonConfiguration_InitializationComplete", {});
    auto two = std::async(std::launch::async, [&] { return Singleton(nullptr, &second); });
    EXPECT_EQ(two.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the second caller did not wait for the first creation";
    letGo.set_value();
    ASSERT_EQ(one.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(two.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(one.get(), S_OK);
    EXPECT_EQ(two.get(), S_OK);
    EXPECT_EQ(first, second);
    // The caller's reference, the second caller's and the singleton's own.
    EXPECT_EQ(References(first), 3u);
    first->Release();
    second->Release();
    EXPECT_EQ(References(first), 1u) << "the singleton outlives its callers";
  });
}

// An attach that fails (here: no memory to copy the observers it tells) leaves no
// singleton and no open file; the next call makes one.
TEST(Singleton, AFailedAttachLeavesNoSingletonAndTheNextCallSucceeds) {
  CFX_IN_INSTALLATION([] {
    // The attach's own allocation point, found on a configuration made aside.
    ASSERT_EQ(cfxinCreateConfiguration(zk::qal::String(ConfigFile().c_str()).c_str()), S_OK);
    IcfxStorage* storage = nullptr;
    ASSERT_EQ(cfxinOpenStorage(L"config3.cfx", 0, &storage), S_OK);
    IcfxRegistrar* registrar = Registrar();
    HRESULT made = E_FAIL;
    auto* aside = new CcfxCfgConfiguration(registrar, nullptr, 0, made);
    ASSERT_EQ(made, S_OK);
    const std::string copying = orbtestpoints::OnePoint("TestHook", "CcfxCfgConfigurationAttach.cpp", [&] {
      EXPECT_EQ(aside->SetStorage(storage), S_OK);
    });
    CcfxCfgConfiguration::DeleteFailed(aside);
    storage->Release();

    orbtestpoints::ArmPoint(copying);
    IcfxConfiguration* got = nullptr;
    EXPECT_EQ(Singleton(nullptr, &got), E_OUTOFMEMORY);
    orbtestpoints::ArmPoint("none");
    EXPECT_EQ(got, nullptr);
    // The failed configuration's file is closed: this open would find it in use.
    const std::string trace = Traced([&] { EXPECT_EQ(Singleton(nullptr, &got), S_OK); });
    EXPECT_TRUE(Contains(trace, "opening CFX server configuration for the first time")) << trace;
    ASSERT_NE(got, nullptr);
    got->Release();
    registrar->Release();
  });
}

// ---- One writer per database file, across processes

constexpr char kHolderVariable[] = "CFX_CONFIG_HOLDER";

// Run by the test below: holds the singleton until told to go; then adds an object,
// commits it, names it in a file and ends.
TEST(SingletonHolder, Run) {
  if (std::getenv(kHolderVariable) == nullptr) GTEST_SKIP() << "runs only as the one-writer test's helper";
  CcfxCfgConfiguration::Initialize();
  IcfxConfiguration* held = nullptr;
  if (Singleton(nullptr, &held) != S_OK) std::_Exit(kChildFailed);
  std::ofstream(TestDir() + "/held") << "1";
  if (!WaitForFile(TestDir() + "/release")) std::_Exit(kChildFailed);
  IcfxObject* added = nullptr;
  IcfxAtomicCommit* commit = nullptr;
  cfxID id{};
  if (held->CreateInstance(CoreClassGuid(kDeviceID), 1, &added) != S_OK || added->GetID(&id) != S_OK ||
      held->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&commit)) != S_OK ||
      commit->PurgeRemovedObjects() != S_OK)
    std::_Exit(kChildFailed);
  std::ofstream(TestDir() + "/added", std::ios::binary).write(reinterpret_cast<const char*>(&id), sizeof id);
  std::_Exit(kChildDone);
}

// The second opener is refused before anything of the file is touched, and what the
// first wrote afterwards is there when the second opens it.
TEST(Singleton, ASecondProcessFindsTheFileInUseAndOpensItOnceTheFirstHasGone) {
  CFX_IN_INSTALLATION([] {
    const pid_t holder = StartSelf("SingletonHolder.Run", {{kHolderVariable, "1"}});
    ASSERT_TRUE(WaitForFile(TestDir() + "/held"));
    IcfxConfiguration* got = nullptr;
    HRESULT result = S_OK;
    const std::string trace = Traced([&] {
      auto asked = std::async(std::launch::async, [&] { return Singleton(nullptr, &got); });
      ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the open waited";
      result = asked.get();
    });
    EXPECT_EQ(result, CFX_E_READONLYFILE);
    EXPECT_EQ(got, nullptr);
    EXPECT_TRUE(Contains(trace, ConfigFile() + " is open for writing elsewhere")) << trace;
    std::ofstream(TestDir() + "/release") << "1";
    ASSERT_EQ(WaitFor(holder), kChildDone);

    ASSERT_EQ(Singleton(nullptr, &got), S_OK);
    cfxID added{};
    std::ifstream(TestDir() + "/added", std::ios::binary).read(reinterpret_cast<char*>(&added), sizeof added);
    IcfxObject* found = nullptr;
    EXPECT_EQ(got->GetObject(added, &found), S_OK) << "the first writer's last commit is lost";
    if (found != nullptr) found->Release();
    got->Release();
  });
}

// Another local user who may read the database takes a lock on it, as any reader
// can: the store opens all the same, since its writer's lock is a file only the
// store's user can open.
TEST(Singleton, AnotherUsersLockOnTheDatabaseKeepsTheStoreOpening) {
  CFX_IN_INSTALLATION([] {
    PlantConfiguration(5);
    // The other user reaches the file as any reader of the data directory would.
    ASSERT_EQ(::chmod(TestDir().c_str(), 0755), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      constexpr uid_t kOther = 65534;
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
      const int database = ::open(ConfigFile().c_str(), O_RDONLY | O_CLOEXEC);
      const int lock = ::open((ConfigFile() + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
      const char held[2] = {static_cast<char>(database >= 0 && ::flock(database, LOCK_EX | LOCK_NB) == 0),
                            static_cast<char>(lock >= 0)};
      if (::write(ready[1], held, 2) != 2) ::_exit(3);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held[2] = {0, 1};
    ASSERT_EQ(::read(ready[0], held, 2), 2);
    ::close(ready[0]);
    EXPECT_EQ(held[0], 1) << "the other user could not lock the database";
    EXPECT_EQ(held[1], 0) << "the other user could open the writer's lock file";

    IcfxConfiguration* got = nullptr;
    HRESULT result = E_UNEXPECTED;
    const std::string trace = Traced([&] { result = Singleton(nullptr, &got); });
    EXPECT_EQ(result, S_OK) << trace;
    struct stat lock {};
    EXPECT_EQ(::stat((ConfigFile() + ".lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);
    if (got != nullptr) got->Release();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  });
}

// ---- The exported functions

TEST(Singleton, TheServerReceivesTheConfigurationItselfWithOneCountForEveryInterface) {
  CFX_IN_INSTALLATION([] {
    IcfxConfiguration* got = nullptr;
    // The service's first open only starts the configuration loading.
    EXPECT_EQ(cfxinGetConfiguration(nullptr, CFX_MODE_SERVER, &got), CFX_E_RETRY);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(cfxinGetConfiguration(nullptr, CFX_MODE_SERVER, &got), S_OK);
    void* identity = nullptr;
    ASSERT_EQ(got->QueryInterface(IID_CcfxCfgConfiguration, &identity), S_OK);
    EXPECT_EQ(identity, static_cast<void*>(got)) << "the server gets the configuration itself";
    static_cast<IUnknown*>(identity)->Release();

    cfxStartupOptions options = Options(nullptr, CFX_MODE_SERVER);
    IcfxConfiguration* alias = nullptr;
    ASSERT_EQ(cfxGetConfiguration2(&options, &alias), S_OK);
    EXPECT_EQ(alias, got);
    alias->Release();

    IcfxServerStatus* status = nullptr;
    IcfxFastStorage* fast = nullptr;
    ASSERT_EQ(got->QueryInterface(IID_IcfxServerStatus, reinterpret_cast<void**>(&status)), S_OK);
    ASSERT_EQ(got->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(&fast)), S_OK);
    const uint32_t before = References(got);
    status->AddRef();
    EXPECT_EQ(References(got), before + 1);
    EXPECT_EQ(fast->Release(), before);
    EXPECT_EQ(got->Release(), 3u);
    EXPECT_EQ(status->Release(), 2u);
    EXPECT_EQ(status->Release(), 1u) << "the singleton's own reference stays";
  });
}

TEST(Singleton, BadInputsGetClearErrorsAndCreateNothing) {
  CFX_IN_INSTALLATION([] {
    IcfxConfiguration* configuration = nullptr;
    IcfxStorage* storage = nullptr;
    cfxStartupOptions options = Options(nullptr, CFX_MODE_SERVER);
    EXPECT_EQ(cfxinGetConfiguration2(nullptr, &configuration), E_POINTER);
    EXPECT_EQ(cfxinGetConfiguration2(&options, nullptr), E_POINTER);
    EXPECT_EQ(cfxinGetConfiguration(nullptr, CFX_MODE_SERVER, nullptr), E_POINTER);
    EXPECT_EQ(cfxinOpenStorage(nullptr, 0, &storage), E_POINTER);
    EXPECT_EQ(cfxinOpenStorage(L"config3.cfx", 0, nullptr), E_POINTER);
    EXPECT_EQ(cfxinOpenStorage2(nullptr, &storage), E_POINTER);
    EXPECT_EQ(cfxOpenStorage2(&options, nullptr), E_POINTER);
    EXPECT_EQ(cfxinCreateStorage(nullptr, 0, &storage), E_POINTER);
    EXPECT_EQ(cfxinCreateStorage2(nullptr, &storage), E_POINTER);
    EXPECT_EQ(cfxCreateStorage2(&options, nullptr), E_POINTER);
    EXPECT_EQ(cfxinCreateConfiguration(nullptr), E_POINTER);
    EXPECT_EQ(GetSingletonConfiguration(nullptr, &configuration), E_POINTER);
    EXPECT_EQ(cfxGetProcessWideDatabaseCriticalSection(nullptr), E_POINTER);

    EXPECT_EQ(configuration, nullptr);
    // Storages of their own are only the default one's.
    EXPECT_EQ(cfxinOpenStorage(L"named.cfx", 0, &storage), E_FAIL);
    EXPECT_EQ(cfxinCreateStorage(L"named.cfx", 0, &storage), E_FAIL);
    EXPECT_EQ(storage, nullptr);
    EXPECT_FALSE(fs::exists(ConfigFile()));
    EXPECT_FALSE(fs::exists(ConfigDataDirectory() + "named.cfx"));

    // Without a usable data directory nothing is made, here or where the process runs.
    std::ofstream(TestDir() + "/plain") << "x";
    ::setenv("ZKPUBAPPDATADIR", (TestDir() + "/plain/").c_str(), 1);
    fs::create_directories(TestDir() + "/cwd");
    ASSERT_EQ(::chdir((TestDir() + "/cwd").c_str()), 0);
    // The registrar, which keeps its registry there, cannot name the file already.
    std::string trace = Traced([&] { EXPECT_EQ(Singleton(nullptr, &configuration), E_FAIL); });
    EXPECT_TRUE(Contains(trace, "OpenConfigStorage: the registrar could not name the configuration file")) << trace;
    EXPECT_EQ(configuration, nullptr);
    EXPECT_TRUE(fs::is_empty(TestDir() + "/cwd"));
  });
}

TEST(Singleton, TheProcessWideDatabaseLockIsHandedOutWithOneReference) {
  IcfxCriticalSection* section = nullptr;
  ASSERT_EQ(cfxGetProcessWideDatabaseCriticalSection(&section), S_OK);
  EXPECT_EQ(section->Lock(), S_OK);
  EXPECT_EQ(section->Lock(), S_OK);
  EXPECT_EQ(section->Unlock(), S_OK);
  EXPECT_EQ(section->Unlock(), S_OK);
  EXPECT_EQ(section->Release(), 0u);
  const std::string point = orbtestpoints::OnePoint("TestHookNT", "cfxinorb.cpp", [] {
    IcfxCriticalSection* again = nullptr;
    ASSERT_EQ(cfxGetProcessWideDatabaseCriticalSection(&again), S_OK);
    again->Release();
  });
  orbtestpoints::ArmPoint(point);
  section = reinterpret_cast<IcfxCriticalSection*>(1);
  EXPECT_EQ(cfxGetProcessWideDatabaseCriticalSection(&section), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_EQ(section, nullptr);
}

}  // namespace
}  // namespace cfxtest
