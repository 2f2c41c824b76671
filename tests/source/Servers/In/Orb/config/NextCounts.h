#pragma once
// The counts every object enumerator that wraps what it hands out is asked for,
// shared by the expert view's and the facade's tests: none of them may size an
// allocation, put the process in lockdown or hand out other objects than the
// enumerator below yields, in its order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "source/Common/IcfxEnum.h"
#include "source/Common/IcfxObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "support/Lockdown.h"

namespace cfxtest {

// The IDs `objects` yields from where it stands, one at a time.
inline std::vector<cfxID> IdsOf(IcfxEnumObject* objects) {
  std::vector<cfxID> ids;
  IcfxObject* each = nullptr;
  uint32_t fetched = 0;
  while (objects->Next(1, &each, &fetched) == S_OK && fetched == 1) {
    cfxID id{};
    EXPECT_EQ(each->GetID(&id), S_OK);
    ids.push_back(id);
    each->Release();
  }
  return ids;
}

// For each count, a fresh enumerator from `open` is asked once: the objects are
// the first of `expected` (every one passing `handedOut`), the result S_OK when
// the count was served whole and S_FALSE otherwise, and no lockdown follows. The
// caller's array holds only what can be handed out and the one slot after it.
inline void ExpectNextAtEveryCount(const std::function<IcfxEnumObject*()>& open, const std::vector<cfxID>& expected,
                                   const std::function<bool(IcfxObject*)>& handedOut) {
  ASSERT_GT(expected.size(), 257u) << "the counts around one chunk need more objects";
  for (const uint32_t count : {0u, 1u, 256u, 257u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    IcfxEnumObject* objects = open();
    ASSERT_NE(objects, nullptr);
    std::vector<IcfxObject*> array(std::max<size_t>(1, std::min<size_t>(count, expected.size() + 1)), nullptr);
    uint32_t fetched = 99;
    const HRESULT result = objects->Next(count, array.data(), &fetched);
    const size_t served = std::min<size_t>(count, expected.size());
    if (count == 0) {
      EXPECT_EQ(result, E_INVALIDARG);
      fetched = 0;
    } else {
      EXPECT_EQ(result, served == count ? S_OK : S_FALSE);
      ASSERT_EQ(fetched, served);
    }
    for (uint32_t i = 0; i < fetched; ++i) {
      cfxID id{};
      ASSERT_NE(array[i], nullptr);
      EXPECT_TRUE(handedOut(array[i])) << "object " << i;
      EXPECT_EQ(array[i]->GetID(&id), S_OK);
      EXPECT_TRUE(cfxIsEqualGuid(id, expected[i])) << "object " << i;
      array[i]->Release();
    }
    if (count != 0 && served < count) {
      EXPECT_EQ(IdsOf(objects).size(), 0u) << "nothing after the end";
    }
    objects->Release();
    EXPECT_FALSE(cfxInLockdown());
  }
}

}  // namespace cfxtest
