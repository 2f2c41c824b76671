// What a user other than the store's owner gets from the store's root-owned
// files (folders 0755, files 0644): the settings calls answer from what they
// may read, or the defaults, and change nothing; the jar and the registry are
// read, and a call that would write them fails with E_ACCESSDENIED. Run as
// root, each case in a child that gives up root for "nobody".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "support/Md5.h"
#include "tests/source/Utilities/DataFiles.h"
#include "tests/source/Utilities/Registry.h"

using utiltest::DataDir;
using utiltest::DataFile;
using utiltest::Text;

namespace {

constexpr uid_t kNobody = 65534;

// Runs the checks in a forked child as nobody; false when this process is not
// root (the caller skips).
bool AsNobody(const std::function<void()>& checks) {
  if (::geteuid() != 0) return false;
  // The test's folder is made private; nobody must be able to reach its data.
  EXPECT_EQ(::chmod(cfxtest::TestDir().c_str(), 0755), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    checks();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checks as nobody failed; see above";
  return true;
}

// Every file under the test's folder, with its bytes and mode.
std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cfxtest::TestDir())) {
    const std::string path = entry.path().string();
    files[path] = std::to_string(utiltest::ModeOf(path)) + ":" +
                  (entry.is_regular_file() ? cfxtest::ReadBytes(path) : std::string());
  }
  return files;
}

std::string DigestOf(const std::string& text) {
  uint8_t digest[16];
  zk::qal::ComputeMd5(text.data(), text.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// The answers of every settings call for the values the cases set.
struct Answers {
  HRESULT cache, server, remote, local, url;
  uint32_t objectCacheLimit, checkpoints;
  std::wstring remoteEndpoint, localEndpoint, address;
  bool operator==(const Answers&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answers& a) {
  return out << std::hex << a.cache << " " << a.server << " " << a.remote << " " << a.local << " " << a.url << std::dec
             << " " << a.objectCacheLimit << " " << a.checkpoints << " " << testing::PrintToString(a.remoteEndpoint)
             << " " << testing::PrintToString(a.localEndpoint) << " " << testing::PrintToString(a.address);
}

Answers Ask() {
  Answers a{};
  a.cache = cfxGetClientCacheSettings(&a.objectCacheLimit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  a.server = cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, 0, nullptr, nullptr, nullptr, &a.checkpoints, nullptr);
  Text remote, local, address;
  a.remote = cfxGetClientSettings(3, 1, 0, nullptr, nullptr, nullptr, remote.out(), nullptr, nullptr);
  a.local = cfxGetClientSettings(3, 0, 0, nullptr, nullptr, nullptr, local.out(), nullptr, nullptr);
  a.url = cfxGetLocalConfigurationURL(address.out());
  a.remoteEndpoint = remote.str();
  a.localEndpoint = local.str();
  a.address = address.str();
  return a;
}


const Answers kDefaults{S_OK, S_OK, S_OK, S_OK, S_OK, 150000, 100, L"51700", L"61900", L"127.0.0.1:61900"};
const std::string kSettings =
    "[STORAGE]\nClientObjectCacheLimit = 5\nNumCheckpoints = 7\nRemoteServerEndpoint3 = 51800\n"
    "LocalServerEndpoint3 = 62000\n";
const Answers kValues{S_OK, S_OK, S_OK, S_OK, S_OK, 5, 7, L"51800", L"62000", L"127.0.0.1:62000"};

}  // namespace

TEST(NonRoot, EverySettingsCallAnswersTheFileOrItsDefaultsAndChangesNothing) {
  struct Case {
    const char* state;
    std::function<void()> plant;
    Answers expected;
  };
  const Case cases[] = {
      {"no data directory", nullptr, kDefaults},
      {"no settings file", [] {}, kDefaults},
      {"a settings file", [] { cfxtest::WriteBytes(DataFile("tessel.ini"), kSettings); }, kValues},
      {"its digest",
       [] {
         cfxtest::WriteBytes(DataFile("tessel.ini"), kSettings);
         cfxtest::WriteBytes(DataFile("tessel.cf5"), DigestOf(kSettings));
       },
       kValues},
      {"a digest that does not match",
       [] {
         cfxtest::WriteBytes(DataFile("tessel.ini"), kSettings);
         cfxtest::WriteBytes(DataFile("tessel.cf5"), std::string(16, 'x'));
       },
       kDefaults},
      // The local address is not cached after a failure: it is read again,
      // and fails again.
      {"a digest of 10 bytes",
       [] {
         cfxtest::WriteBytes(DataFile("tessel.ini"), kSettings);
         cfxtest::WriteBytes(DataFile("tessel.cf5"), std::string(10, 'x'));
       },
       Answers{E_FAIL, E_FAIL, E_FAIL, E_FAIL, E_FAIL, 150000, 100, L"51700", L"61900", L"<unwritten>"}},
      {"a save stopped after the file",
       [] {
         cfxtest::WriteBytes(DataFile("tessel.ini"), kSettings);
         cfxtest::WriteBytes(DataFile("tessel.cf5"), std::string(16, '0'));
         cfxtest::WriteBytes(DataFile("tessel.cf5.new"), DigestOf(kSettings));
       },
       kValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    std::filesystem::remove_all(cfxtest::TestDir() + "/data/cfx");
    if (c.plant != nullptr) {
      utiltest::MakeDataDir();
      c.plant();
    }
    const auto before = Files();
    if (!AsNobody([&] { EXPECT_EQ(Ask(), c.expected); })) GTEST_SKIP() << "needs root, to run a part as nobody";
    EXPECT_EQ(Files(), before) << "a reader changed the files";
  }
}

TEST(NonRoot, TheJarAndTheRegistryAreReadAndNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a part as nobody";
  // Nobody may write the jar even before it exists.
  utiltest::MakeDataDir();
  AsNobody([] {
    EXPECT_EQ(utiltest::Cookie(), 0);
    GUID identity = kCfxNilID;
    EXPECT_EQ(cfxGetServerIdentity(&identity), E_ACCESSDENIED);
  });
  EXPECT_FALSE(utiltest::Exists(DataFile("cfxjar.ini")));

  ASSERT_EQ(cfxSetServerCookie(5), S_OK);
  GUID identity = kCfxNilID;
  ASSERT_EQ(cfxGetServerIdentity(&identity), S_OK);
  Text known;
  ASSERT_EQ(cfxGetClientSettings(3, 0, 1, L"KNOWN", nullptr, nullptr, known.out(), nullptr, nullptr), S_OK);
  const regtest::Installation setup;
  cfxComponent2 expert = cfxEmptyComponent();
  expert.type = kCfxObjectExpertComponent;
  expert.id = cfxGuidFromString(L"{94444444-2222-3333-4444-555555555555}");
  expert.name = const_cast<wchar_t*>(L"probe");
  expert.fileName = const_cast<wchar_t*>(L"/opt/p/libprobe.cfe");
  ASSERT_EQ(setup.Make()->RegisterComponent(&expert), S_OK);
  setup.Make();
  const auto before = Files();

  AsNobody([&] {
    EXPECT_EQ(utiltest::Cookie(), 5);
    GUID read = kCfxNilID;
    EXPECT_EQ(cfxGetServerIdentity(&read), S_OK);
    EXPECT_EQ(cfxGuidToBracedString(read).compare(cfxGuidToBracedString(identity)), 0);
    Text endpoint, fresh;
    EXPECT_EQ(cfxGetClientSettings(3, 0, 1, L"KNOWN", nullptr, nullptr, endpoint.out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(endpoint.str(), known.str());
    EXPECT_EQ(cfxGetClientSettings(3, 0, 1, L"NEW", nullptr, nullptr, fresh.out(), nullptr, nullptr),
              E_ACCESSDENIED);
    EXPECT_FALSE(fresh.written());
    EXPECT_EQ(cfxSetServerCookie(9), E_ACCESSDENIED);
    EXPECT_EQ(cfxAddSvrProcessIDToJar(L"server", 12), E_ACCESSDENIED);
    EXPECT_EQ(cfxRemoveOfflineStorageFromJar(L"KNOWN"), E_ACCESSDENIED);

    // The registrar reads the registry: its components, nothing written.
    const regtest::RegistrarPtr registrar = setup.Make();
    ASSERT_NE(registrar, nullptr);
    ASSERT_EQ(regtest::Components(*registrar, kCfxObjectExpertComponent).size(), 1u);
    EXPECT_EQ(regtest::Components(*registrar, kCfxDataDictionaryComponent).size(), 1u);
    uint32_t size = 0;
    EXPECT_EQ(registrar->GetCacheSize(&size), S_OK);
    EXPECT_EQ(registrar->SetCacheSize(size + 1), E_ACCESSDENIED);
    EXPECT_EQ(registrar->RegisterComponent(&expert), E_ACCESSDENIED);
  });
  EXPECT_EQ(Files(), before) << "nobody changed the files";
}
