// New GUIDs: their version and variant bits, and no repeats between two
// processes that make them at the same time, also in a network namespace that
// has only the loopback interface.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxGuidText.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"

namespace {

namespace test = zk::qal::osdep::test;

constexpr int kMade = 3;
constexpr int kNoNamespace = 4;
constexpr int kFailed = 5;
constexpr uint32_t kCount = 100000;

uint64_t TimeStamp(const GUID& guid) {
  return uint64_t{guid.Data3 & 0x0FFFu} << 48 | uint64_t{guid.Data2} << 32 | guid.Data1;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

TEST(CreateGuid, CarriesTheVersionAndVariantBits) {
  EXPECT_EQ(cfxCreateGuid(nullptr), E_POINTER);
  for (int i = 0; i < 1000; ++i) {
    GUID guid{};
    ASSERT_EQ(cfxCreateGuid(&guid), S_OK);
    EXPECT_EQ(guid.Data3 & 0xF000, 0x1000);
    EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
  }
}

// A child: optionally in its own network namespace, waits for the start file,
// then makes kCount GUIDs and writes them to its output file.
TEST(CreateGuidChild, Make) {
  const char* out = std::getenv("CFX_GUID_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as the child of a GUID test";
  if (std::getenv("CFX_GUID_NETNS") != nullptr && ::unshare(CLONE_NEWNET) != 0) std::_Exit(kNoNamespace);
  const std::string start = cfxtest::TestDir() + "/start";
  while (!Exists(start)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::vector<GUID> guids(kCount);
  for (GUID& guid : guids)
    if (cfxCreateGuid(&guid) != S_OK) std::_Exit(kFailed);
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(guids.data()), kCount * sizeof(GUID));
  std::_Exit(kMade);
}

std::vector<GUID> ReadGuids(const std::string& path) {
  std::vector<GUID> guids(kCount);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(guids.data()), kCount * sizeof(GUID));
  if (in.gcount() != static_cast<std::streamsize>(kCount * sizeof(GUID))) guids.clear();
  return guids;
}

// Runs two children at once; false when they could not enter a namespace.
bool RunPair(bool ownNetwork) {
  const std::string dir = cfxtest::TestDir();
  test::Environment environment;
  if (ownNetwork) environment.emplace_back("CFX_GUID_NETNS", "1");
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    test::Environment own = environment;
    own.emplace_back("CFX_GUID_OUT", dir + "/guids" + std::to_string(i));
    children[i] = test::StartSelf("CreateGuidChild.Make", own);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both waiting for the start
  std::ofstream(dir + "/start") << "go\n";
  int status[2];
  for (int i = 0; i < 2; ++i) status[i] = test::WaitFor(children[i]);
  if (status[0] == kNoNamespace || status[1] == kNoNamespace) return false;
  EXPECT_EQ(status[0], kMade);
  EXPECT_EQ(status[1], kMade);

  const std::vector<GUID> first = ReadGuids(dir + "/guids0");
  const std::vector<GUID> second = ReadGuids(dir + "/guids1");
  EXPECT_EQ(first.size(), kCount);
  EXPECT_EQ(second.size(), kCount);
  std::vector<std::string> all;
  std::set<uint64_t> firstStamps;
  for (const GUID& guid : first) firstStamps.insert(TimeStamp(guid));
  size_t sharedStamps = 0;
  for (const GUID& guid : second) sharedStamps += firstStamps.count(TimeStamp(guid));
  for (const std::vector<GUID>* guids : {&first, &second})
    for (const GUID& guid : *guids) {
      EXPECT_EQ(guid.Data3 & 0xF000, 0x1000);
      all.emplace_back(reinterpret_cast<const char*>(&guid), sizeof guid);
    }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a GUID was made twice";
  // Time stamps the two processes both used: only the rest of the GUID keeps
  // these apart.
  std::printf("time stamps used by both processes: %zu of %u\n", sharedStamps, kCount);
  return true;
}

TEST(CreateGuid, TwoProcessesAtOnceNeverRepeatOne) { RunPair(false); }

TEST(CreateGuid, TwoProcessesWithOnlyLoopbackNeverRepeatOne) {
  if (!RunPair(true)) GTEST_SKIP() << "cannot make a network namespace here (needs root and unshare)";
}

}  // namespace
