// The handle wrapper: argument checks, its interfaces, and the event going
// with the last reference whichever thread drops it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/CcfxHandleWrapper.h"
#include "source/Common/cfxErrors.h"

namespace {

using zk::qal::osdep::Event;

CfxLocalEventCell* NewLocalEvent() { return new CfxLocalEventCell{new Event(true, false)}; }

Event* EventOf(IcfxHandleWrapper* wrapper) {
  void* handle = nullptr;
  EXPECT_EQ(wrapper->GetHandle(&handle), S_OK);
  return static_cast<CfxLocalEventCell*>(handle)->event;
}

TEST(HandleWrapper, RefusesMissingPointers) {
  IcfxHandleWrapper* const untouched = reinterpret_cast<IcfxHandleWrapper*>(0x10);
  IcfxHandleWrapper* out = untouched;
  EXPECT_EQ(cfxCreateHandleWrapper(nullptr, &out, kCfxLocalEventHandle), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  CfxLocalEventCell* cell = NewLocalEvent();
  EXPECT_EQ(cfxCreateHandleWrapper(cell, nullptr, kCfxLocalEventHandle), E_POINTER);

  ASSERT_EQ(cfxCreateLocalEventWrapper(cell, &out), S_OK);  // owns the cell from here
  EXPECT_EQ(out->GetHandle(nullptr), E_POINTER);
  void* other = untouched;
  EXPECT_EQ(out->QueryInterface(IID_IcfxChangeList, &other), E_NOINTERFACE);
  EXPECT_EQ(other, untouched);
  for (const IID& iid : {IID_IUnknown, IID_IcfxHandleWrapper}) {
    void* same = nullptr;
    ASSERT_EQ(out->QueryInterface(iid, &same), S_OK);
    EXPECT_EQ(same, static_cast<void*>(out));
    EXPECT_EQ(out->Release(), 1u);
  }
  EXPECT_EQ(out->Release(), 0u);
}

TEST(HandleWrapper, TheLastReleaseFreesTheEvent) {
  IcfxHandleWrapper* wrapper = nullptr;
  ASSERT_EQ(cfxCreateLocalEventWrapper(NewLocalEvent(), &wrapper), S_OK);
  EXPECT_EQ(wrapper->AddRef(), 2u);
  EXPECT_EQ(wrapper->AddRef(), 3u);
  EXPECT_EQ(wrapper->Release(), 2u);
  EXPECT_EQ(wrapper->Release(), 1u);
  EXPECT_EQ(wrapper->Release(), 0u);  // the sanitizer's leak check sees the event go

  auto* named = new CfxNamedEventRecord{new zk::qal::osdep::NamedEvent(zk::qal::String("wrapped"), true, false),
                                        zk::qal::String("wrapped")};
  ASSERT_EQ(cfxCreateNamedEventWrapper(named, &wrapper), S_OK);
  void* handle = nullptr;
  ASSERT_EQ(wrapper->GetHandle(&handle), S_OK);
  EXPECT_EQ(handle, named);
  EXPECT_EQ(wrapper->Release(), 0u);

  // A handle of a type the wrapper does not know stays its owner's.
  int cookie = 0;
  ASSERT_EQ(cfxCreateHandleWrapper(&cookie, &wrapper, 7), S_OK);
  EXPECT_EQ(wrapper->Release(), 0u);
}

// A waiter and a setter share each wrapper; either side may release last.
TEST(HandleWrapper, SharedByTwoThreadsTheEventGoesWithTheLastRelease) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    IcfxHandleWrapper* wrapper = nullptr;
    ASSERT_EQ(cfxCreateLocalEventWrapper(NewLocalEvent(), &wrapper), S_OK);
    wrapper->AddRef();  // the waiter's
    std::thread waiter([wrapper] {
      EventOf(wrapper)->wait();
      wrapper->Release();
    });
    Event* event = EventOf(wrapper);
    if (round % 2 == 0) {
      event->set();
      wrapper->Release();
    } else {
      wrapper->AddRef();
      event->set();
      wrapper->Release();
      wrapper->Release();
    }
    waiter.join();
  }
}

}  // namespace
