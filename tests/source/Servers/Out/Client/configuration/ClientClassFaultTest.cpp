// Every allocation point passed while a class buffer is read, made to fail in
// turn: the read answers E_OUTOFMEMORY and the body keeps the class it had.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "source/Common/cfxErrors.h"
#include "source/Servers/Out/Client/configuration/cfxClientClassBody.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"

// The n-th point passed from the moment it is set (counting from 1) throws, as
// an exhausted heap would; 0 leaves every point alone.
static int g_failAt = 0;
static int g_passed = 0;

extern "C" int32_t cfxTestHook(const char*) {
  if (g_failAt != 0 && ++g_passed == g_failAt) throw std::bad_alloc();
  return 0;
}

namespace {

using cfxtest::ClassBytes;
using cfxtest::LoadInto;

TEST(ClientClassFaults, EachFailedAllocationKeepsTheClassItHad) {
  ClassBytes next;
  next.Head(1, 2, u"Next", 0, 2).U32(2).Meta(1, u"m", 1, 0).Meta(2, u"n", 4, 0).U32(2).I32Entry(1, 1);
  next.U32(2).Byte(4).Text(u"text");
  int failures = 0;
  for (int point = 1;; ++point) {
    CcfxClientClassBody body;
    ASSERT_EQ(LoadInto(body, ClassBytes().Head(1, 1, u"Old", 0, 1).U32(0).U32(1).I32Entry(9, 9).bytes), S_OK);
    g_failAt = point;
    g_passed = 0;
    const HRESULT result = LoadInto(body, next.bytes);
    g_failAt = 0;
    if (result == S_OK) {
      EXPECT_EQ(std::wstring(body.Name()), L"Next");
      break;
    }
    ++failures;
    EXPECT_EQ(result, E_OUTOFMEMORY) << "point " << point;
    EXPECT_EQ(std::wstring(body.Name()), L"Old") << "point " << point;
    EXPECT_EQ(body.Values().IDs(), std::vector<cfxAttributeID>{9}) << "point " << point;
    EXPECT_TRUE(body.MetaAttributeIDs().empty()) << "point " << point;
  }
  // The two meta-attributes and the two value arrays at least.
  EXPECT_GE(failures, 4);
}

}  // namespace
