// The settings calls: defaults without a data directory, the rules of each key,
// the server and client reading the same keys alike, damaged side files, names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Utilities/cfxSettings.h"
#include "source/Utilities/cfxTransactionLockWait.h"
#include "tests/source/Utilities/DataFiles.h"

using utiltest::DataDir;
using utiltest::DataFile;
using utiltest::Exists;
using utiltest::Text;

namespace {

// Positive both as a signed and as an unsigned 32-bit number, so an untouched output of either
// type compares equal to it after widening to 64 bits.
constexpr int64_t kUnwritten = 0x5A5A5A5A;

// Writes the settings file alone; a test that wants a side file adds it afterwards.
void WriteSettings(const std::string& text, const std::string& name = "tessel.ini") {
  utiltest::MakeDataDir();
  cfxtest::WriteBytes(DataFile(name), text);
}

struct Number {
  HRESULT result;
  // 64 bits wide, so that -1 from a signed key and 4294967295 from an unsigned one stay apart.
  int64_t value;  // kUnwritten when the call left it
};

// Reads one numeric key through the call that hands it out, asking for that
// value alone.
Number ReadNumber(const std::string& key) {
  // Both start as the marker, so a call that fails without writing hands kUnwritten back to the
  // caller. Unsigned keys land in `u`, signed ones and switches in `i`.
  uint32_t u = kUnwritten;
  int32_t i = kUnwritten;
  auto cache = [&](int slot) {
    // Every output but the one at `slot` stays null, so the call is asked for a single key and no
    // other key can affect the result.
    uint32_t* outs[8] = {};
    outs[slot] = &u;
    const HRESULT hr = cfxGetClientCacheSettings(outs[0], outs[1], outs[2], outs[3], outs[4], outs[5], outs[6],
                                                 outs[7], 0, nullptr);
    return Number{hr, u};
  };
  // The position of a key here is its slot, so the order must match the order of the outputs in
  // cfxGetClientCacheSettings.
  const char* cacheKeys[] = {"ClientObjectCacheLimit",   "ClientObjectCacheFlushPercentage",
                             "ClientMissingObjectLimit", "ClientMissingClassLimit",
                             "ClientBufferCacheLimit",   "ClientBufferCacheMinimumLimit",
                             "ClientBufferCacheFlushPercentage", "GarbageCollectorInterval"};
  for (int slot = 0; slot < 8; ++slot)
    if (key == cacheKeys[slot]) return cache(slot);
  // This key has a reader of its own and is in neither of the two settings calls used here.
  if (key == "TransactionLockWait") {
    const HRESULT hr = cfx::utils::ReadTransactionLockWait(&u);
    return Number{hr, u};
  }
  // Used only by the check below, which makes a misspelt or unknown key fail the test instead of
  // returning the marker unnoticed.
  const bool isSwitch = key == "RemoteServerEnabled3" || key == "JournalingOptions" || key == "ValidateDBStructure" ||
                        key == "CreateCheckpoints";
  // At most one of these pointers is set, since they compare the same key with different names;
  // that is why the signed ones can share `i`.
  BOOL* remote = key == "RemoteServerEnabled3" ? &i : nullptr;
  int32_t* backup = key == "MaxBackupFrequency" ? &i : nullptr;
  BOOL* journaling = key == "JournalingOptions" ? &i : nullptr;
  BOOL* validate = key == "ValidateDBStructure" ? &i : nullptr;
  uint32_t* checkpoints = key == "NumCheckpoints" ? &u : nullptr;
  BOOL* create = key == "CreateCheckpoints" ? &i : nullptr;
  EXPECT_TRUE(isSwitch || backup != nullptr || checkpoints != nullptr) << key;
  // Index 3 matches the digit at the end of RemoteServerEnabled3, the one key here that carries an
  // index.
  const HRESULT hr = cfxGetServerSettings(3, remote, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, backup, 0, nullptr, journaling, validate, checkpoints, create);
  // The unsigned value is widened without a sign and the signed one with it: NumCheckpoints can
  // never come out negative, while MaxBackupFrequency = -1 stays -1.
  return Number{hr, checkpoints != nullptr ? int64_t(u) : int64_t(i)};
}

// The endpoint and protocol texts both sides hand out.
struct Texts {
  // FromServer and FromClient fill the fields by position, so a change of their order must be made
  // in both.
  HRESULT result;
  std::wstring bootstrap, remoteProtocol, remoteEndpoint, remoteEventPort, localProtocol, localEndpoint, suffix;
};

// One server call hands out all seven texts. The null between t[5] and t[6] is an output that is
// not asked for.
Texts FromServer(uint32_t index) {
  Text t[7];
  const HRESULT hr = cfxGetServerSettings(index, nullptr, t[0].out(), t[1].out(), t[2].out(), t[3].out(), t[4].out(),
                                          t[5].out(), nullptr, t[6].out(), nullptr, 0, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  return {hr, t[0].str(), t[1].str(), t[2].str(), t[3].str(), t[4].str(), t[5].str(), t[6].str()};
}

// The client call gives one side at a time: the second argument is 1 for the remote texts and 0
// for the local ones. Two calls are therefore joined into the shape FromServer returns, so that
// both can be compared field by field.
Texts FromClient(uint32_t index) {
  Text remote[5], local[4];
  const HRESULT hr1 = cfxGetClientSettings(index, 1, 0, nullptr, remote[0].out(), remote[1].out(), remote[2].out(),
                                           remote[3].out(), remote[4].out());
  const HRESULT hr2 =
      cfxGetClientSettings(index, 0, 0, nullptr, local[0].out(), local[1].out(), local[2].out(), nullptr, local[3].out());
  // The bootstrap endpoint and the suffix come out of both calls and must not depend on the side
  // asked for.
  EXPECT_EQ(local[0].str(), remote[0].str());
  EXPECT_EQ(local[3].str(), remote[4].str());
  // The first failure wins, so S_OK here means that both calls succeeded.
  return {FAILED(hr1) ? hr1 : hr2, remote[0].str(), remote[1].str(), remote[2].str(), remote[3].str(),
          local[1].str(),           local[2].str(),  remote[4].str()};
}

}  // namespace

// Writes no settings before the calls, so what comes back can only be built-in values. The last
// check relies on that too: a WriteSettings call in this test would create the directory.
TEST(Settings, WithoutADataDirectoryEveryCallAnswersItsDefaults) {
  uint32_t cache[8] = {};
  ASSERT_EQ(cfxGetClientCacheSettings(&cache[0], &cache[1], &cache[2], &cache[3], &cache[4], &cache[5], &cache[6],
                                      &cache[7], 0, nullptr),
            S_OK);
  // In the order of the call's outputs, the same as cacheKeys in ReadNumber.
  const uint32_t cacheDefaults[8] = {150000, 20, 20000, 1000, 33554432, 2097152, 20, 20000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(cache[i], cacheDefaults[i]) << i;

  // 7 is neither 0 nor 1, so a switch that the call left alone cannot pass for a default.
  BOOL remote = 7, journaling = 7, validate = 7, create = 7;
  int32_t backup = 0;
  uint32_t checkpoints = 0;
  ASSERT_EQ(cfxGetServerSettings(3, &remote, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 &backup, 0, nullptr, &journaling, &validate, &checkpoints, &create),
            S_OK);
  EXPECT_EQ(remote, 0);
  EXPECT_EQ(backup, 86400);
  EXPECT_EQ(journaling, 1);
  EXPECT_EQ(validate, 1);
  EXPECT_EQ(checkpoints, 100u);
  EXPECT_EQ(create, 1);

  const Texts server = FromServer(3);
  EXPECT_EQ(server.result, S_OK);
  EXPECT_EQ(server.bootstrap, L"62602");
  EXPECT_EQ(server.remoteProtocol, L"ncacn_ip_tcp");
  EXPECT_EQ(server.remoteEndpoint, L"51700");
  EXPECT_EQ(server.remoteEventPort, L"57616");
  EXPECT_EQ(server.localProtocol, L"ncalrpc");
  EXPECT_EQ(server.localEndpoint, L"61900");
  // Empty but written: an output that was left alone would read "<unwritten>".
  EXPECT_EQ(server.suffix, L"");
  // The checks inside FromClient run here too, so its two sides must agree on the defaults.
  EXPECT_EQ(FromClient(3).result, S_OK);
  // Reading settings makes no data directory.
  EXPECT_FALSE(Exists(cfxtest::TestDir() + "/data/cfx"));
}

TEST(Settings, EachKeyFollowsItsRule) {
  // 252 zeros and "100" make 255 characters, which with the terminator fill 256 bytes exactly. The
  // leading zeros lengthen the text without changing its value; one more character makes 256, and
  // the read is refused.
  const std::string longest255 = std::string(252, '0') + "100";
  struct Case {
    const char* key;
    std::optional<std::string> text;  // none: the key is missing
    HRESULT result;
    int64_t value;
  };
  // The same 4294967295 is reached in three ways: as the largest value itself, by clamping
  // 99999999999, and by wrapping -1. " 12abc" gives 12 because leading space is skipped and
  // parsing stops at the first letter. The signed 3000000000 lies above 2147483647 and is clamped
  // to it. In a refused case the result is E_FAIL and the output keeps its marker, so a caller
  // gets neither a cut number nor the default.
  const Case cases[] = {
      // unsigned 32-bit, parsed like a 32-bit strtoul
      {"ClientObjectCacheLimit", std::nullopt, S_OK, 150000},
      {"ClientObjectCacheLimit", "4294967295", S_OK, 4294967295},
      {"ClientObjectCacheLimit", "99999999999", S_OK, 4294967295},
      {"ClientObjectCacheLimit", "-1", S_OK, 4294967295},
      {"ClientBufferCacheLimit", " 12abc", S_OK, 12},
      // cache settings read into 64 bytes: 63 fit, 64 are refused, never cut
      {"GarbageCollectorInterval", std::string(60, '0') + "123", S_OK, 123},
      {"GarbageCollectorInterval", std::string(61, '0') + "123", E_FAIL, kUnwritten},
      // signed, unchanged
      {"MaxBackupFrequency", std::nullopt, S_OK, 86400},
      {"MaxBackupFrequency", "-1", S_OK, -1},
      {"MaxBackupFrequency", "3000000000", S_OK, INT32_MAX},
      {"TransactionLockWait", std::nullopt, S_OK, 60000},
      {"TransactionLockWait", "250", S_OK, 250},
      // signed, reduced to 0 or 1
      {"JournalingOptions", "7", S_OK, 1},
      {"JournalingOptions", "0", S_OK, 0},
      {"JournalingOptions", std::nullopt, S_OK, 1},
      {"ValidateDBStructure", "-3", S_OK, 1},
      {"CreateCheckpoints", "0", S_OK, 0},
      {"RemoteServerEnabled3", std::nullopt, S_OK, 0},
      {"RemoteServerEnabled3", "1", S_OK, 1},
      // signed, a negative value gives 0
      {"NumCheckpoints", "-5", S_OK, 0},
      {"NumCheckpoints", "12", S_OK, 12},
      {"NumCheckpoints", std::nullopt, S_OK, 100},
      // server settings read into 256 bytes
      {"NumCheckpoints", longest255, S_OK, 100},
      {"NumCheckpoints", longest255 + "0", E_FAIL, kUnwritten},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.text.value_or("<missing>"));
    // The unrelated line holds 300 characters, more than either buffer, so a long value may only
    // matter for the key that is read. A missing key still leaves the section in the file, which
    // separates this case from a missing file.
    WriteSettings("[STORAGE]\n" + (c.text ? std::string(c.key) + " = " + *c.text + "\n" : std::string()) +
                  "Unrelated = " + std::string(300, 'x') + "\n");
    const Number got = ReadNumber(c.key);
    // Result and value are checked apart, because a failed read must also leave the output alone.
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.value, c.value);
  }
}

TEST(Settings, ServerAndClientReadTheSameKeysAlike) {
  // Each key has a value of its own, so two swapped outputs or a mixed-up index would show. The
  // index is the digit at the end of the key.
  const std::string everyKey =
      "[STORAGE]\n"
      "BootstrapEndpoint3 = 1001\nRemoteServerProtocol3 = rp3\nRemoteServerEndpoint3 = 1003\n"
      "RemoteEventPort3 = 1004\nLocalServerProtocol3 = lp3\nLocalServerEndpoint3 = 62000\nEventNameAppend3 = s3\n"
      "BootstrapEndpoint2 = 2001\nRemoteServerProtocol2 = rp2\nRemoteServerEndpoint2 = 2003\n"
      "RemoteEventPort2 = 2004\nLocalServerProtocol2 = lp2\nLocalServerEndpoint2 = 2006\nEventNameAppend2 = s2\n";
  const std::string localOnly = "[STORAGE]\nLocalServerEndpoint2 = 2006\n";
  struct Case {
    const char* file;
    uint32_t index;
    HRESULT result;
  };
  // An empty file is enough for index 3, which has defaults, but not for index 2, which has none.
  // With every key present index 2 succeeds; with its local endpoint alone it fails, since the
  // other texts are still missing.
  const Case cases[] = {{"", 3, S_OK},       {"", 2, E_FAIL},          {everyKey.c_str(), 3, S_OK},
                        {everyKey.c_str(), 2, S_OK}, {localOnly.c_str(), 2, E_FAIL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " index " + std::to_string(c.index));
    WriteSettings(c.file);
    const Texts server = FromServer(c.index);
    const Texts client = FromClient(c.index);
    EXPECT_EQ(server.result, c.result);
    EXPECT_EQ(client.result, c.result);
    // Compared for failed calls as well: both sides must then have left the same outputs
    // unwritten.
    EXPECT_EQ(server.bootstrap, client.bootstrap);
    EXPECT_EQ(server.remoteProtocol, client.remoteProtocol);
    EXPECT_EQ(server.remoteEndpoint, client.remoteEndpoint);
    EXPECT_EQ(server.remoteEventPort, client.remoteEventPort);
    EXPECT_EQ(server.localProtocol, client.localProtocol);
    EXPECT_EQ(server.localEndpoint, client.localEndpoint);
    EXPECT_EQ(server.suffix, client.suffix);
  }
  // Without defaults every endpoint output is left as it was; the suffix is
  // empty for every index; the values of the file win over the defaults.
  WriteSettings(localOnly);
  // The call fails as a whole, yet it still hands out the one value the file has.
  const Texts unset = FromServer(2);
  EXPECT_EQ(unset.bootstrap, L"<unwritten>");
  EXPECT_EQ(unset.localEndpoint, L"2006");
  EXPECT_EQ(unset.suffix, L"");
  WriteSettings(everyKey);
  // 62000 is the file's value; the default for this key is 61900.
  EXPECT_EQ(FromServer(3).localEndpoint, L"62000");
  EXPECT_EQ(FromServer(2).remoteProtocol, L"rp2");
}

TEST(Settings, ADamagedSideFileQuarantinesTheSettingsFile) {
  struct Case {
    const char* what;
    std::string side;
    HRESULT result;
  };
  // A side file of the wrong length makes the call fail, while one of the right 16 bytes with the
  // wrong digest does not. The settings file is quarantined in all three cases.
  const Case cases[] = {{"10 bytes", std::string(10, 'a'), E_FAIL},
                        {"17 bytes", std::string(17, 'a'), E_FAIL},
                        {"16 mismatching bytes", std::string(16, 'a'), S_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string old = "[STORAGE]\nNumCheckpoints = 7\n";
    WriteSettings(old);
    cfxtest::WriteBytes(DataFile("tessel.cf5"), c.side);
    // Clears what the previous case left, as otherwise its quarantined copy could satisfy the
    // check below.
    std::filesystem::remove(utiltest::QuarantineName("tessel.ini"));
    uint32_t checkpoints = 0;
    EXPECT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, 0, nullptr, nullptr, nullptr, &checkpoints, nullptr),
              c.result);
    // The file says 7, so 100 shows that its content was not used. The default is handed out even
    // where the call returns E_FAIL, unlike a value that is too long, which leaves the output
    // alone.
    EXPECT_EQ(checkpoints, 100u);
    // The old bytes survive unchanged under the quarantine name. The side file is gone and an
    // empty settings file stands in the old place, so the next read has no digest to fail on.
    EXPECT_EQ(cfxtest::ReadBytes(utiltest::QuarantineName("tessel.ini")), old);
    EXPECT_FALSE(Exists(DataFile("tessel.cf5")));
    EXPECT_TRUE(Exists(DataFile("tessel.ini")));
    EXPECT_EQ(cfxtest::ReadBytes(DataFile("tessel.ini")), "");
  }
  // A side file that matches lets the file be read.
  const std::string kept = "[STORAGE]\nNumCheckpoints = 7\n";
  WriteSettings(kept);
  // The digest comes from the md5sum program, so the check does not rest on the library's own MD5
  // code.
  const std::string hex = utiltest::Md5sum(DataFile("tessel.ini"));
  if (hex.empty()) GTEST_SKIP() << "md5sum cannot be run here";
  std::string digest;
  // Turns 32 hex digits into the 16 raw bytes a side file holds; the pair "4a", for example,
  // becomes the single byte 0x4A.
  for (size_t i = 0; i < 32; i += 2) digest += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  cfxtest::WriteBytes(DataFile("tessel.cf5"), digest);
  uint32_t checkpoints = 0;
  // Asks for no value at all, but must leave the matching pair usable: the server call after it
  // still finds 7.
  EXPECT_EQ(cfxGetClientCacheSettings(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                      nullptr),
            S_OK);
  EXPECT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 0, nullptr, nullptr, nullptr, &checkpoints, nullptr),
            S_OK);
  EXPECT_EQ(checkpoints, 7u);
}

TEST(Settings, ANamedStorageReadsItsOwnFileAndABadNameIsRefused) {
  // The two files differ only in the number, 5 or 6, which tells the checks below which one was
  // read.
  WriteSettings("[STORAGE]\nNumCheckpoints = 5\n", "OFF1.ini");
  WriteSettings("[STORAGE]\nNumCheckpoints = 6\n");
  uint32_t checkpoints = 0;
  ASSERT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 1, L"OFF1", nullptr, nullptr, &checkpoints, nullptr),
            S_OK);
  EXPECT_EQ(checkpoints, 5u);
  // Without the flag, or without a name, the default file.
  ASSERT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 0, L"OFF1", nullptr, nullptr, &checkpoints, nullptr),
            S_OK);
  EXPECT_EQ(checkpoints, 6u);
  ASSERT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, 1, nullptr, nullptr, nullptr, &checkpoints, nullptr),
            S_OK);
  EXPECT_EQ(checkpoints, 6u);

  // Path separators, dot names, the empty name and a character outside ASCII. An empty name is
  // refused here, whereas a null one above selects the default file.
  for (const wchar_t* bad : {L"../escape", L"a/b", L"..", L".", L"", L"\u4e00"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(bad)));
    uint32_t limit = 9;
    Text endpoint;
    EXPECT_EQ(cfxGetClientCacheSettings(&limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, bad),
              E_INVALIDARG);
    // A refused name leaves the outputs as they were: 9 stays, and the endpoint is never written.
    EXPECT_EQ(limit, 9u);
    EXPECT_EQ(cfxGetClientSettings(3, 0, 1, bad, nullptr, nullptr, endpoint.out(), nullptr, nullptr), E_INVALIDARG);
    EXPECT_FALSE(endpoint.written());
  }
  // The places where "../escape" and the empty name would have ended up had they been joined to
  // the directory unchecked.
  EXPECT_FALSE(Exists(cfxtest::TestDir() + "/data/cfx/escape.ini"));
  EXPECT_FALSE(Exists(DataFile(".ini")));
}

// "<name>.ini" has its side file "<name>.cf5": a name of the store's own files
// would have the settings read, and quarantine, the registry's or a cache's
// digest. Such names are refused and every file stays as it was.
TEST(Settings, TheStoresOwnFileNamesAreNoStorageNames) {
  const char* own[] = {"tessel.ini", "tessel.cf5", "cfxjar.ini", "cfxjar.cf5", "cfx.cfr",
                       "cfx.cf5",    "config3.cfd", "config3.cf5", "config.cf5"};
  utiltest::MakeDataDir();
  // 16 bytes is the length of a digest, so the .cf5 files here have a valid length but do not
  // match. As the damaged side file test shows, reading such a pair would quarantine the file with
  // S_OK, and the listing would change.
  for (const char* name : own) cfxtest::WriteBytes(DataFile(name), std::string(16, 'd'));
  // Maps each name to its bytes, so one comparison finds a file that was added, removed, renamed
  // or rewritten.
  const auto listing = [] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(DataDir()))
      files[entry.path().filename().string()] = cfxtest::ReadBytes(entry.path().string());
    return files;
  };
  const auto before = listing();
  // The mixed spellings show that the refusal ignores case: "CONFIG3" is refused like "config3",
  // although no file of that spelling was written.
  for (const wchar_t* name : {L"cfx", L"config3", L"CONFIG3", L"cfxjar", L"tessel", L"Config", L"CFX"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
    uint32_t limit = 9;
    EXPECT_EQ(cfxGetClientCacheSettings(&limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1, name),
              E_INVALIDARG);
    EXPECT_EQ(limit, 9u);
    Text endpoint;
    EXPECT_EQ(cfxGetClientSettings(3, 0, 1, name, nullptr, nullptr, endpoint.out(), nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(cfxGetServerSettings(3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, 1, name, nullptr, nullptr, &limit, nullptr),
              E_INVALIDARG);
  }
  // Compared once after all the names, so it covers the three calls made for each of them.
  EXPECT_EQ(listing(), before);
  // Names that only begin like them are storages like any other.
  uint32_t limit = 0;
  // "cfx" is refused but "cfx2" is not, so the whole name counts and not its beginning. There is
  // no cfx2.ini, hence the default of 150000.
  EXPECT_EQ(cfxGetClientCacheSettings(&limit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                                      L"cfx2"),
            S_OK);
  EXPECT_EQ(limit, 150000u);
}

TEST(StorageNames, OfflineAndDefaultNamesAreRecognised) {
  struct Offline {
    const wchar_t* name;
    BOOL offline;
    const wchar_t* offlineName;
  };
  // The marker may stand anywhere in the name, and the storage name runs from its '=' to the next
  // ':' or to the end: "server:CFXOFFLINESTORAGE=abc:1" gives "abc". The marker is matched with
  // its case, so the lower-case form is not offline. With nothing after the '=' the name is still
  // offline, with an empty storage name.
  const Offline offline[] = {
      {L"server:CFXOFFLINESTORAGE=abc:1", 1, L"abc"}, {L"CFXOFFLINESTORAGE=abc", 1, L"abc"},
      {L"CFXOFFLINESTORAGE=", 1, L""},                {L"cfxofflinestorage=abc", 0, nullptr},
      {nullptr, 0, nullptr},                         {L"config3.cfx", 0, nullptr},
  };
  for (const Offline& c : offline) {
    SCOPED_TRACE(testing::PrintToString(c.name != nullptr ? std::wstring(c.name) : L"<null>"));
    // Starts at 7, so the call has to write 0 as well as 1. A null name is a valid input and gives
    // 0.
    BOOL isOffline = 7;
    Text name;
    EXPECT_EQ(cfxIsOfflineStorage(c.name, &isOffline, name.out()), S_OK);
    EXPECT_EQ(isOffline, c.offline);
    // The name is written only for an offline storage; otherwise the output must stay untouched,
    // not become empty.
    EXPECT_EQ(name.written(), c.offlineName != nullptr);
    if (c.offlineName != nullptr) {
      EXPECT_EQ(name.str(), c.offlineName);
    }
  }
  EXPECT_EQ(cfxIsOfflineStorage(L"x", nullptr, nullptr), E_POINTER);

  // Only the last part of the path counts, compared without regard to case, and it must be
  // config.cfx or config3.cfx in full. So "/var/x/CONFIG3.CFX" is a default name, while
  // "/config3.cfx/x" and "config3.cfx.bak" are not. Null stands for the default storage, but an
  // empty name does not.
  const std::pair<const wchar_t*, BOOL> defaults[] = {
      {nullptr, 1},          {L"/var/x/CONFIG3.CFX", 1}, {L"config.cfx", 1},     {L"Config3.Cfx", 1},
      {L"config2.cfx", 0},   {L"/config3.cfx/x", 0},     {L"config3.cfx.bak", 0}, {L"", 0},
  };
  for (const auto& [name, expected] : defaults)
    EXPECT_EQ(cfxIsDefaultStorage(name), expected) << testing::PrintToString(name != nullptr ? std::wstring(name) : L"<null>");
}
