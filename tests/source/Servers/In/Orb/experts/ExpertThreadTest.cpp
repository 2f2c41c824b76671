// Smart objects read and set on eight threads while a ninth runs resource
// experts that change objects through the expert view: readers keep getting
// their object expert while experts run elsewhere, and one smart object's list
// and its shared expert take sets from every thread. scripts/tsan runs it under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "source/Servers/In/Orb/config/CcfxCfgSmartObject.h"
#include "tests/source/Servers/In/Orb/experts/ExpertFixture.h"

namespace cfxtest {
namespace {

using namespace catalogue;

TEST_F(ExpertTest, ReadersGetSmartObjectsWhileExpertsRun) {
  const int rounds = std::getenv("CFX_LONG_TESTS") != nullptr ? 400 : 20;
  registrar->words[kObjectPciBus] = {0, 1, 1};  // notices, one shared expert
  Attach();
  std::vector<cfxID> ids;
  for (int i = 0; i < 8; ++i) {
    IcfxObject* object = Create(kPCIBusID);
    ids.push_back(IdOf(object));
    object->Release();
  }
  ASSERT_EQ(storage->Commit(0, nullptr), S_OK);
  IcfxObject* shared = nullptr;
  ASSERT_EQ(config->GetObject(ids[0], &shared), S_OK);

  // The expert's pass changes every object through the view, then lets go.
  script.SetStep(kPlain, "Synchronize", {expertscript::Action::kChange, S_OK});
  std::atomic<int> dumbInView{0};
  script.SetChange([&](IUnknown* subject) {
    auto* view = static_cast<IcfxConfiguration*>(subject);
    for (const cfxID& id : ids) {
      IcfxObject* object = nullptr;
      if (view->GetObject(id, &object) != S_OK) return E_FAIL;
      object->SetU32(kGroupTag, 3);
      object->Release();
    }
    IcfxObject* stored = nullptr;
    // What the configuration hands out on this thread during the call: no
    // object expert, so that the expert's own reads start no expert work.
    if (config->GetObject(ids[1], &stored) == S_OK) {
      if (dynamic_cast<CcfxCfgSmartObject*>(stored) == nullptr) ++dumbInView;
      stored->Release();
    }
    return view->Revert();
  });

  std::atomic<bool> done{false};
  std::atomic<int> notSmart{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      uint32_t n = 0;
      while (!done.load()) {
        IcfxObject* object = nullptr;
        if (config->GetObject(ids[(n + r) % ids.size()], &object) == S_OK) {
          if (dynamic_cast<CcfxCfgSmartObject*>(object) == nullptr) ++notSmart;
          uint32_t group = 0;
          object->GetU32(kGroupTag, &group);
          object->Release();
        }
        shared->SetI32(kIsVisibleTag, int32_t(n));
        if (n % 4 == 0) shared->Check(nullptr);
        ++n;
      }
    });
  }
  std::thread experts([&] {
    for (int i = 0; i < rounds; ++i) Manager().RunSynchronizeToConfiguration(1, 0, 0, nullptr);
    done.store(true);
  });
  experts.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(notSmart.load(), 0) << "a reader got a dumb object while an expert ran elsewhere";
  EXPECT_EQ(dumbInView.load(), rounds);
  EXPECT_EQ(script.Count(kPlain, "Synchronize"), rounds);
  shared->Release();
  ASSERT_EQ(storage->Revert(), S_OK);
}

}  // namespace
}  // namespace cfxtest
