// The change-list notifier forwards lists to an owner it does not hold.
#include <gtest/gtest.h>

#include "source/Common/CcfxChangeListNotifier.h"
#include "tests/source/Common/ChangeListSummary.h"

namespace {

class Owner final : public cfxtest::StackFake<IcfxChangeListNotifier> {
 public:
  IcfxChangeList* received = nullptr;
  int calls = 0;
  // An unusual failure code, so an answer made up by the notifier could not pass for the owner's.
  HRESULT answer = static_cast<HRESULT>(0x80040311);
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT NotifyChanges(IcfxChangeList* list) override {
    received = list;
    ++calls;
    return answer;
  }
};

TEST(ChangeListNotifier, ForwardsEachListAndTheOwnersAnswerUnchanged) {
  Owner owner;
  auto* notifier = new CcfxChangeListNotifier(&owner);
  // A new notifier starts at zero references, so this AddRef answers 1.
  EXPECT_EQ(notifier->AddRef(), 1u);
  cfxtest::ListHolder list;
  EXPECT_EQ(notifier->NotifyChanges(list.get()), owner.answer);
  EXPECT_EQ(owner.received, list.get());

  // Starts non-null to show that the refused query empties it.
  void* out = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(notifier->QueryInterface(IID_IcfxChangeListNotifier, nullptr), E_POINTER);
  EXPECT_EQ(notifier->QueryInterface(IID_IcfxChangeList, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(notifier->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IcfxChangeListNotifier*>(notifier));
  // Gives back the reference the IUnknown query added; the next Release drops the first one.
  EXPECT_EQ(notifier->Release(), 1u);
  EXPECT_EQ(notifier->Release(), 0u);  // destroyed without a word to the owner
  EXPECT_EQ(owner.calls, 1);
}

}  // namespace
