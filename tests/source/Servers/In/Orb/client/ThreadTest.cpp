// Facades on real threads: one facade's write waits for another's transaction lock
// until that facade gives it back or goes, and wrappers outlive their caller's
// release of the facade. Every wait has a deadline.
#include <gtest/gtest.h>

#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

class ClientThreadTest : public ClientTest {
 protected:
  size_t Waiters() { return ConfigurationTestAccess::TransactionWaiters(*configuration); }
};

// How the first writer lets go: by giving the lock back, or by its last release.
enum class LetGo { kReleaseLock, kReleaseFacade };

TEST_F(ClientThreadTest, AWriterWaitsUntilTheOtherFacadeLetsGo) {
  for (LetGo how : {LetGo::kReleaseLock, LetGo::kReleaseFacade}) {
    SCOPED_TRACE(how == LetGo::kReleaseLock ? "lock given back" : "facade released");
    CcfxInProcessClientCfg* first = MakeFacade();
    const cfxID firstID = FacadeID(first);
    IcfxObject* mine = Wrapped(NewObject(), first);
    IcfxObject* theirs = Wrapped(NewObject());
    Actor a, b;
    ASSERT_EQ(a.Do([&] { return mine->SetU32(kGroupTag, 5); }), S_OK);
    ASSERT_TRUE(cfxIsEqualGuid(Holder(), firstID));
    std::future<HRESULT> waiting = b.Start([&] { return theirs->SetU32(kGroupTag, 6); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_TRUE(Pending(waiting));
    if (how == LetGo::kReleaseLock) {
      EXPECT_EQ(a.Do([&] { return first->ReleaseTransactionLock(kCfxNilID); }), S_OK);
    } else {
      // The caller's reference and the wrapper's, the last on the writer's thread.
      static_cast<IcfxConfiguration3*>(first)->Release();
      EXPECT_TRUE(Pending(waiting)) << "the wrapper still holds the facade";
      a.Do([&] { return static_cast<HRESULT>(mine->Release()); });
      mine = nullptr;
    }
    ASSERT_TRUE(Ready(waiting));
    EXPECT_EQ(waiting.get(), S_OK);
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
    EXPECT_EQ(b.Do([&] { return facade->ReleaseTransactionLock(kCfxNilID); }), S_OK);
    theirs->Release();
    if (mine != nullptr) {
      mine->Release();
      EXPECT_EQ(static_cast<IcfxConfiguration3*>(first)->Release(), 0u);
    }
  }
}

// A wrapper used after its caller released the facade still works, and its own
// release then ends the facade on whichever thread makes it (and the smart object
// inside, whose expert is detached there).
TEST_F(ClientThreadTest, WrappersKeepTheirFacadeAlive) {
  const cfxID id = NewObject(kPCIBusID);
  CcfxInProcessClientCfg* other = MakeFacade();
  IcfxObject* object = Wrapped(id, other);
  EXPECT_EQ(static_cast<IcfxConfiguration3*>(other)->Release(), 2u) << "the wrapper and its class wrapper";
  Actor elsewhere;
  EXPECT_EQ(elsewhere.Do([&] { return object->SetU32(kGroupTag, 4); }), S_OK);
  uint32_t group = 0;
  EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
  EXPECT_EQ(group, 4u);
  IcfxStorage* storage = nullptr;
  ASSERT_EQ(object->GetStorage(&storage), S_OK);
  EXPECT_EQ(storage->Release(), 2u);
  EXPECT_EQ(elsewhere.Do([&] { return static_cast<HRESULT>(object->Release()); }), 0);
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "its last release gave the lock back";
}

}  // namespace
}  // namespace cfxtest
