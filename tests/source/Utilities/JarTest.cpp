// The jar file: cookie and identity across processes, endpoints of offline
// storages handed out by concurrent processes, and digests equal to md5sum's.
// (Processes killed at the save's test points: SaveCrashTest.cpp.)
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxGuidText.h"
#include "source/Utilities/cfxJar.h"
#include "source/Utilities/cfxSettings.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Md5.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestInstallation.h"
#include "tests/source/Utilities/DataFiles.h"

using utiltest::DataFile;
using utiltest::Exists;
using utiltest::Identity;
using utiltest::Text;
namespace child = zk::qal::osdep::test;

namespace {

const std::string kJar = "cfxjar.ini";
// Holds the 16 raw bytes of the jar's MD5 digest, not hex text.
const std::string kSide = "cfxjar.cf5";

// Asks for the cookie alone and passes null for the other outputs. The result is returned
// unchecked because some cases expect a refusal.
HRESULT ReadCookie(int32_t* cookie) {
  return cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, cookie, nullptr,
                              nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The endpoint a client of the offline storage is sent to.
std::wstring Endpoint(const wchar_t* storage, HRESULT expected = S_OK) {
  // A call that writes nothing leaves this text reading "<unwritten>", which is what the refusal
  // cases compare with.
  Text endpoint;
  EXPECT_EQ(cfxGetClientSettings(3, 0, 1, storage, nullptr, nullptr, endpoint.out(), nullptr, nullptr), expected);
  return endpoint.str();
}

// Plants a jar without a digest. The side file has to go, since one left from an earlier jar would
// not match the new text and the jar would be quarantined instead of read.
void WriteJar(const std::string& text) {
  utiltest::MakeDataDir();
  cfxtest::WriteBytes(DataFile(kJar), text);
  std::filesystem::remove(DataFile(kSide));
}

// Compares whole strings, so a side file that is shorter or longer than 16 bytes counts as a
// mismatch too.
bool SideMatchesJar() {
  uint8_t digest[16];
  const std::string jar = cfxtest::ReadBytes(DataFile(kJar));
  zk::qal::ComputeMd5(jar.data(), jar.size(), digest);
  return cfxtest::ReadBytes(DataFile(kSide)) == std::string(reinterpret_cast<char*>(digest), 16);
}

}  // namespace

TEST(Jar, CookieAndIdentityPersistAcrossProcesses) {
  // Storing a cookie makes no data directory.
  EXPECT_EQ(cfxSetServerCookie(5), E_FAIL);
  EXPECT_FALSE(Exists(cfxtest::TestDir() + "/data/cfx"));
  // Reading one makes the directory and the jar, and stores 0.
  int32_t cookie = -1;
  // The cookie starts at -1, so the 0 checked next must have been written by the call.
  ASSERT_EQ(ReadCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 0);
  EXPECT_NE(cfxtest::ReadBytes(DataFile(kJar)).find("LastServerCookie = 0"), std::string::npos);
  EXPECT_EQ(utiltest::ModeOf(utiltest::DataDir()), 0755u);
  EXPECT_EQ(utiltest::ModeOf(DataFile(kJar)), 0644u);
  EXPECT_EQ(utiltest::ModeOf(DataFile(kSide)), 0644u);

  ASSERT_EQ(cfxSetServerCookie(41), S_OK);
  const std::wstring identity = Identity();
  EXPECT_EQ(Identity(), identity);
  EXPECT_NE(identity, L"{00000000-0000-0000-0000-000000000000}");
  // Braces, hex digits and dashes are ASCII, so narrowing each character loses nothing. The file
  // also tells the child that it was started by this test and should not skip.
  std::ofstream(cfxtest::TestDir() + "/identity.txt") << std::string(identity.begin(), identity.end());
  // The child shares no memory with this process, so it can match the cookie and the identity only
  // by reading the jar. It exits with kChildDone only after its checks ran and passed.
  EXPECT_EQ(child::WaitFor(child::StartSelf("JarChild.ReadsWhatAnotherStored", {})), kChildDone);

  std::filesystem::remove(DataFile(kJar));
  std::filesystem::remove(DataFile(kSide));
  // With both files gone, a different identity and a cookie of 0 show that this process keeps no
  // copy of its own.
  EXPECT_NE(Identity(), identity);
  ASSERT_EQ(ReadCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 0);
}

TEST(JarChild, ReadsWhatAnotherStored) {
  if (std::getenv("CFX_TEST_DIR") == nullptr || !Exists(cfxtest::TestDir() + "/identity.txt"))
    GTEST_SKIP() << "runs only as the child of a jar test";
  int32_t cookie = 0;
  EXPECT_EQ(ReadCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 41);
  const std::string stored = cfxtest::ReadBytes(cfxtest::TestDir() + "/identity.txt");
  EXPECT_EQ(Identity(), std::wstring(stored.begin(), stored.end()));
  // Leaves at once, without returning to the test runner, so the exit status reports these checks
  // alone.
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildDone);
}

// A stored identity that is no GUID (or the nil GUID) is no identity: a new one
// is made and stored, and kept from then on; one with or without braces is
// read as it is.
TEST(Jar, AnIdentityThatIsNoGuidIsMadeAnew) {
  // Besides plain text and the nil GUID with and without braces, these cover a GUID cut short and
  // one whose closing brace is missing.
  for (const char* stored : {"not a guid", "{00000000-0000-0000-0000-000000000000}",
                             "00000000-0000-0000-0000-000000000000", "{01234567-89AB}", "{01234567-89AB-CDEF-0123-456789ABCDEF"}) {
    SCOPED_TRACE(stored);
    WriteJar(std::string("[ServerSection]\nServerIdentity = ") + stored + "\n");
    const std::wstring identity = Identity();
    EXPECT_NE(identity, L"{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(Identity(), identity);
    const std::string jar = cfxtest::ReadBytes(DataFile(kJar));
    EXPECT_NE(jar.find("ServerIdentity = " + std::string(identity.begin(), identity.end())), std::string::npos) << jar;
    EXPECT_TRUE(SideMatchesJar());
  }
  for (const char* stored : {"01234567-89ab-cdef-0123-456789abcdef", "{01234567-89AB-CDEF-0123-456789ABCDEF}"}) {
    SCOPED_TRACE(stored);
    const std::string text = std::string("[ServerSection]\nServerIdentity = ") + stored + "\n";
    WriteJar(text);
    EXPECT_EQ(Identity(), L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
    // The answer comes back in upper case with braces even for the bare lower-case form, yet the
    // stored text is not rewritten to match.
    EXPECT_EQ(cfxtest::ReadBytes(DataFile(kJar)), text);
  }
}

TEST(Jar, AValueLongerThanItsBufferIsRefused) {
  int32_t cookie = 77;
  // 64 characters are refused. The 60 zeros and "123" planted further down make 63 and are
  // accepted, so the limit lies exactly between them and depends on length, not on the number's
  // value.
  WriteJar("[CookieSection]\nLastServerCookie = " + std::string(64, '1') + "\n");
  EXPECT_EQ(ReadCookie(&cookie), E_FAIL);
  EXPECT_EQ(cookie, 77);
  WriteJar("[CookieSection]\nLastServerCookie = " + std::string(60, '0') + "123\n");
  EXPECT_EQ(ReadCookie(&cookie), S_OK);
  EXPECT_EQ(cookie, 123);

  GUID identity = kCfxNilID;
  // Unlike a short malformed identity, which is replaced by a new one, an overlong one fails the
  // call.
  WriteJar("[ServerSection]\nServerIdentity = {" + std::string(64, 'A') + "}\n");
  EXPECT_EQ(cfxGetServerIdentity(&identity), E_FAIL);
  WriteJar("[OfflineStorageSection]\nOFF = " + std::string(64, '7') + "\n");
  EXPECT_EQ(Endpoint(L"OFF", E_FAIL), L"<unwritten>");
}

TEST(Jar, EndpointsAreRecordedPerStorageAndNeverShared) {
  EXPECT_EQ(Endpoint(L"A"), L"61901");
  EXPECT_NE(cfxtest::ReadBytes(DataFile(kJar)).find("NextEndpt = 61902"), std::string::npos);
  // A storage keeps its endpoint, and asking again changes nothing.
  const std::string jar = cfxtest::ReadBytes(DataFile(kJar));
  EXPECT_EQ(Endpoint(L"A"), L"61901");
  EXPECT_EQ(cfxtest::ReadBytes(DataFile(kJar)), jar);
  // B gets the number right after A's, so asking for A a second time used none up.
  EXPECT_EQ(Endpoint(L"B"), L"61902");

  // The numbers cycle through 61901..62100 and skip those another storage holds.
  WriteJar("[OfflineStorageSection]\nNextEndpt = 62100\n");
  // 62100 is the last number, so it is still handed out and the stored next number wraps to 61901.
  EXPECT_EQ(Endpoint(L"C"), L"62100");
  EXPECT_NE(cfxtest::ReadBytes(DataFile(kJar)).find("NextEndpt = 61901"), std::string::npos);
  WriteJar("[OfflineStorageSection]\nNextEndpt = 62099\nH1 = 62100\nH2 = 61901\nH3 = 61902\n");
  EXPECT_EQ(Endpoint(L"X"), L"62099");
  // After X took 62099 the search passes 62100, 61901 and 61902, held by H1, H2 and H3, and stops
  // at 61903.
  EXPECT_EQ(Endpoint(L"Y"), L"61903");
  // A "NextEndpt" out of the range starts over at the first number.
  WriteJar("[OfflineStorageSection]\nNextEndpt = 99\n");
  EXPECT_EQ(Endpoint(L"Z"), L"61901");

  // A removed storage frees its number; removing it again finds nothing.
  EXPECT_EQ(cfxRemoveOfflineStorageFromJar(L"Z"), S_OK);
  EXPECT_EQ(cfxRemoveOfflineStorageFromJar(L"Z"), E_FAIL);
  std::string full = "[OfflineStorageSection]\nNextEndpt = 61901\n";
  // Takes all 200 numbers of the range, one storage each, so the search for LATE has to end after
  // a full cycle instead of running on.
  for (int n = 61901; n <= 62100; ++n) full += "S" + std::to_string(n) + " = " + std::to_string(n) + "\n";
  WriteJar(full);
  EXPECT_EQ(Endpoint(L"LATE", E_FAIL), L"<unwritten>");
  // The failed request stores neither an entry nor a moved next number.
  EXPECT_EQ(cfxtest::ReadBytes(DataFile(kJar)), full);
  EXPECT_EQ(cfxRemoveOfflineStorageFromJar(L"S62000"), S_OK);
  // 62000 is the only free number among the 200, so LATE can get no other.
  EXPECT_EQ(Endpoint(L"LATE"), L"62000");
}

TEST(Jar, NamesThatCannotBeKeysAreRefused) {
  utiltest::MakeDataDir();
  // These names hold characters with a meaning in the file's syntax, a line break, or a space at
  // either end, or are empty. A space inside is allowed, as "server one" in a later test shows.
  for (const wchar_t* bad : {L"A=B", L"[X", L"X]", L"a\nb", L"a\rb", L" A", L"A ", L";A", L""}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    EXPECT_EQ(cfxRemoveOfflineStorageFromJar(bad), E_INVALIDARG);
    EXPECT_EQ(cfxAddSvrProcessIDToJar(bad, 12), E_INVALIDARG);
    EXPECT_EQ(Endpoint(bad, E_INVALIDARG), L"<unwritten>");
  }
  // The names are refused before anything is written, so no jar appears.
  EXPECT_FALSE(Exists(DataFile(kJar)));
  // The key that keeps the next number is no storage.
  for (const wchar_t* reserved : {L"NextEndpt", L"NEXTENDPT"}) {
    // The reserved key is recognised in either case. The process id call is not tried here because
    // its name becomes a section, not a key beside "NextEndpt".
    EXPECT_EQ(cfxRemoveOfflineStorageFromJar(reserved), E_INVALIDARG);
    EXPECT_EQ(Endpoint(reserved, E_INVALIDARG), L"<unwritten>");
  }
  EXPECT_EQ(cfxRemoveOfflineStorageFromJar(nullptr), E_POINTER);
  EXPECT_EQ(cfxAddSvrProcessIDToJar(nullptr, 1), E_POINTER);
}

TEST(Jar, EverySideFileWrittenIsTheDigestOfItsJar) {
  // The digests are checked against the external md5sum tool, so a mistake in the program's own
  // MD5 would show. An empty answer for a readable file means that the tool did not run.
  if (utiltest::Md5sum("/dev/null").empty()) GTEST_SKIP() << "md5sum cannot be run here";
  int32_t cookie = 0;
  GUID identity;
  // The order matters: the steps share one jar, the endpoint step expects the first number, and
  // the removal needs the storage which that step recorded.
  const std::pair<const char*, std::function<HRESULT()>> writes[] = {
      {"cookie created", [&] { return ReadCookie(&cookie); }},
      {"cookie stored", [] { return cfxSetServerCookie(-12); }},
      {"identity made", [&] { return cfxGetServerIdentity(&identity); }},
      {"process id", [] { return cfxAddSvrProcessIDToJar(L"server one", 4242); }},
      {"endpoint", [] { return Endpoint(L"OFF") == L"61901" ? S_OK : E_FAIL; }},
      {"storage removed", [] { return cfxRemoveOfflineStorageFromJar(L"OFF"); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    ASSERT_EQ(write(), S_OK);
    EXPECT_EQ(utiltest::Hex(cfxtest::ReadBytes(DataFile(kSide))), utiltest::Md5sum(DataFile(kJar)));
  }
  const std::string jar = cfxtest::ReadBytes(DataFile(kJar));
  EXPECT_NE(jar.find("[server one]\nServerProcessID = 4242"), std::string::npos);
  // The cookie was stored before four other writes, so finding it here shows that each of them
  // kept the other sections.
  EXPECT_NE(jar.find("LastServerCookie = -12"), std::string::npos);
}

TEST(Jar, ADamagedSideFileQuarantinesTheJar) {
  // One side file has the wrong length, the other the right length but the wrong digest. Both must
  // lead to the same result.
  for (const std::string& side : {std::string(10, 'a'), std::string(16, 'a')}) {
    SCOPED_TRACE(side.size());
    const std::string old = "[CookieSection]\nLastServerCookie = 9\n";
    WriteJar(old);
    cfxtest::WriteBytes(DataFile(kSide), side);
    // Both rounds plant the same jar text, so a quarantined copy left from the first would let the
    // second pass without a quarantine.
    std::filesystem::remove(utiltest::QuarantineName(kJar));
    int32_t cookie = -1;
    EXPECT_EQ(ReadCookie(&cookie), S_OK);
    // 0 instead of the planted 9 shows that a new jar was started.
    EXPECT_EQ(cookie, 0);
    EXPECT_EQ(cfxtest::ReadBytes(utiltest::QuarantineName(kJar)), old);
    EXPECT_TRUE(SideMatchesJar());
  }
}

// Four processes hand out endpoints at once, each to 40 storages of its own and
// to 10 storages they all ask for.
TEST(JarChild, HandsOutEndpoints) {
  const char* process = std::getenv("CFX_JAR_PROCESS");
  if (process == nullptr) GTEST_SKIP() << "runs only as the child of a jar test";
  std::ofstream out(cfxtest::TestDir() + "/endpoints" + process + ".txt");
  for (int i = 0; i < 40; ++i) {
    // Takes only the first character of the process number, which is enough for 0 to 3. Process 2
    // at i = 7 asks for "P2S7".
    std::vector<std::wstring> storages = {L"P" + std::wstring(process, process + 1) + L"S" + std::to_wstring(i)};
    if (i < 10) storages.push_back(L"SHARED" + std::to_wstring(i));
    for (const std::wstring& storage : storages) {
      const std::wstring endpoint = Endpoint(storage.c_str());
      out << std::string(storage.begin(), storage.end()) << " " << std::string(endpoint.begin(), endpoint.end())
          << "\n";
    }
  }
  // The exit below runs no destructors, so lines still buffered in the stream would be lost
  // without this.
  out.close();
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildDone);
}

TEST(Jar, ConcurrentProcessesGetDistinctEndpointsThatStay) {
  utiltest::MakeDataDir();
  pid_t pids[4];
  // The four children are started before the first wait, so they can overlap. The directory exists
  // but the jar does not, so they also compete to create it.
  for (int p = 0; p < 4; ++p) pids[p] = child::StartSelf("JarChild.HandsOutEndpoints", {{"CFX_JAR_PROCESS", std::to_string(p)}});
  for (const pid_t pid : pids) EXPECT_EQ(child::WaitFor(pid), kChildDone);

  std::map<std::string, std::string> endpointOf;
  std::map<std::string, std::string> holderOf;
  for (int p = 0; p < 4; ++p) {
    std::ifstream in(cfxtest::TestDir() + "/endpoints" + std::to_string(p) + ".txt");
    std::string storage, endpoint;
    int lines = 0;
    while (in >> storage >> endpoint) {
      ++lines;
      // emplace keeps an entry that is already there, so a shared storage is compared with the
      // endpoint the first process read here was given.
      const auto [it, added] = endpointOf.emplace(storage, endpoint);
      EXPECT_EQ(it->second, endpoint) << storage << " changed its endpoint";
      // The reverse map catches the opposite error, one number handed to two storages.
      const auto [held, fresh] = holderOf.emplace(endpoint, storage);
      EXPECT_EQ(held->second, storage) << endpoint << " given to two storages";
      (void)added;
      (void)fresh;
    }
    // 40 storages of its own and 10 shared ones.
    EXPECT_EQ(lines, 50);
  }
  // 4 x 40 own storages and 10 shared ones make 170, which fits within the 200 numbers, so no
  // request fails for lack of one.
  EXPECT_EQ(endpointOf.size(), 170u);
  for (const auto& [storage, endpoint] : endpointOf) {
    const std::wstring wide(storage.begin(), storage.end());
    // This process handed out none of these endpoints, so the answers must come from what the
    // children left in the jar.
    EXPECT_EQ(Endpoint(wide.c_str()), std::wstring(endpoint.begin(), endpoint.end())) << storage;
  }
  EXPECT_TRUE(SideMatchesJar());
}
