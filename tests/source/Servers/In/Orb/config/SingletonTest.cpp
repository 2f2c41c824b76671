// The library's entry points and the one server configuration of a process, over
// the real registrar and a real default database, each case in a process of its own.
#include <gtest/gtest.h>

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
        // A file of a header's length that holds no database is not written over (the
        // storage's creation refuses it); the registrar's version was given up first.
        {"256 bytes of a database's header", false, database.substr(0, 256), newer, CFX_E_DATABASE, kNone, kRefused},
        {"256 bytes that are no database", false, std::string(256, 'x'), newer, CFX_E_DATABASE, kNone, kRefused},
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
    std::string trace = Traced([&] { EXPECT_EQ(Singleton(nullptr, &configuration), E_FAIL); });
    EXPECT_TRUE(Contains(trace, "OpenConfigStorage: call to GetDataDirectory failed")) << trace;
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
