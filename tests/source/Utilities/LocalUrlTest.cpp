// The local configuration address is built once per process, so each case runs
// in a process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "source/Utilities/cfxSettings.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Utilities/DataFiles.h"

using utiltest::DataFile;
using utiltest::Text;

namespace {

std::wstring Url(HRESULT expected) {
  Text url;
  EXPECT_EQ(cfxGetLocalConfigurationURL(url.out()), expected);
  return url.str();
}

void Settings(const std::string& endpoint) {
  utiltest::MakeDataDir();
  cfxtest::WriteBytes(DataFile("tessel.ini"), "[STORAGE]\nLocalServerEndpoint3 = " + endpoint + "\n");
}

void RunCase(const std::string& name) {
  if (name == "no-data-directory") {
    // The working directory holds a settings file of its own: it is not read,
    // and nothing is made there.
    const std::string work = cfxtest::TestDir() + "/work";
    std::filesystem::create_directories(work);
    cfxtest::WriteBytes(work + "/tessel.ini", "[STORAGE]\nLocalServerEndpoint3 = 1\n");
    ASSERT_EQ(::chdir(work.c_str()), 0);
    EXPECT_EQ(Url(S_OK), L"127.0.0.1:61900");
    EXPECT_EQ(cfxtest::ReadBytes(work + "/tessel.ini"), "[STORAGE]\nLocalServerEndpoint3 = 1\n");
    EXPECT_FALSE(utiltest::Exists(cfxtest::TestDir() + "/data/cfx"));
  } else if (name == "built-once") {
    Settings("62000");
    std::vector<std::wstring> seen(4);
    std::vector<std::thread> threads;
    for (auto& url : seen) threads.emplace_back([&url] { url = Url(S_OK); });
    for (auto& thread : threads) thread.join();
    for (const auto& url : seen) EXPECT_EQ(url, L"127.0.0.1:62000");
    Settings("63000");
    EXPECT_EQ(Url(S_OK), L"127.0.0.1:62000");
    EXPECT_EQ(cfxGetLocalConfigurationURL(nullptr), E_FAIL);
  } else if (name == "too-long") {
    // A refused value is not kept: the next call reads the file again.
    Settings(std::string(64, '1'));
    EXPECT_EQ(Url(E_FAIL), L"<unwritten>");
    Settings(std::string(63 - 10, '2'));
    EXPECT_EQ(Url(S_OK), L"127.0.0.1:" + std::wstring(53, L'2'));
  } else {
    ADD_FAILURE() << "no case " << name;
  }
}

}  // namespace

TEST(LocalUrlChild, Run) {
  const char* name = std::getenv("CFX_URL_CASE");
  if (name == nullptr) GTEST_SKIP() << "runs only as the child of a local address test";
  RunCase(name);
  std::_Exit(testing::Test::HasFailure() ? 1 : kChildDone);
}

TEST(LocalUrl, BuiltOnceFromTheDataDirectorysSettings) {
  namespace child = zk::qal::osdep::test;
  for (const char* name : {"no-data-directory", "built-once", "too-long"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(cfxtest::TestDir() + "/data/cfx");
    EXPECT_EQ(child::WaitFor(child::StartSelf("LocalUrlChild.Run", {{"CFX_URL_CASE", name}})), kChildDone);
  }
}
