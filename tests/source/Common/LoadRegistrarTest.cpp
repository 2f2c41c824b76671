// The registrar loader reaches the copy of the utility library already in the
// process, even where its base name would find another file. This program
// links a stand-in for the library that answers which copy it is.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "source/Common/cfxLoadRegistrar.h"
#include "tests/common/ChildProcess.h"
#include "tests/common/TestDir.h"

extern "C" HRESULT cfxGetRegistrar(IcfxRegistrar** out);

namespace {

namespace test = zk::qal::osdep::test;

constexpr int kSame = 3;
constexpr int kPremiseFailed = 4;
constexpr int kDifferent = 5;

IcfxRegistrar* LinkedRegistrar() {
  IcfxRegistrar* registrar = nullptr;
  cfxGetRegistrar(&registrar);
  return registrar;
}

TEST(LoadRegistrar, AnswersTheRegistrarOfTheLinkedCopy) {
  IcfxRegistrar* registrar = nullptr;
  ASSERT_EQ(cfxLoadRegistrar(&registrar), S_OK);
  EXPECT_EQ(registrar, LinkedRegistrar());
  EXPECT_EQ(cfxLoadRegistrar(nullptr), E_POINTER);
}

// Runs with the search path leading to another copy under the library's base
// file name.
TEST(LoadRegistrarChild, Check) {
  if (std::getenv("CFX_REGISTRAR_CHILD") == nullptr) GTEST_SKIP() << "runs only as the child of a loader test";
  // The premise: loading by the base name alone maps the other copy.
  void* other = ::dlopen("libcfxutils.so", RTLD_NOW);
  auto* otherGet = other == nullptr ? nullptr : reinterpret_cast<decltype(&cfxGetRegistrar)>(::dlsym(other, "cfxGetRegistrar"));
  IcfxRegistrar* otherRegistrar = nullptr;
  if (otherGet == nullptr || otherGet(&otherRegistrar) != S_OK || otherRegistrar == LinkedRegistrar())
    std::_Exit(kPremiseFailed);
  IcfxRegistrar* registrar = nullptr;
  std::_Exit(cfxLoadRegistrar(&registrar) == S_OK && registrar == LinkedRegistrar() ? kSame : kDifferent);
}

TEST(LoadRegistrar, NeverMapsASecondCopy) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&cfxGetRegistrar), &info), 0);
  const std::string dir = cfxtest::TestDir() + "/other";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(info.dli_fname, dir + "/libcfxutils.so");
  const int status =
      test::WaitFor(test::StartSelf("LoadRegistrarChild.Check", {{"CFX_REGISTRAR_CHILD", "1"}, {"LD_LIBRARY_PATH", dir}}));
  ASSERT_NE(status, kPremiseFailed) << "the other copy was not found by its base name";
  EXPECT_EQ(status, kSame);
}

}  // namespace
