// Facades on real threads: one facade's write waits for another's transaction lock
// until that facade gives it back or its caller lets it go, and wrappers outlive
// their caller's release of the facade with nothing but memory. Every wait has a
// deadline.
#include <gtest/gtest.h>

#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

class ClientThreadTest : public ClientTest {
 protected:
  size_t Waiters() { return ConfigurationTestAccess::TransactionWaiters(*configuration); }
  uint32_t Group(const cfxID& id) {
    IcfxObject* object = Wrapped(id);
    uint32_t group = 0;
    EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
    object->Release();
    return group;
  }
};

// How the first writer lets go: by giving the lock back, or by its last release.
enum class LetGo { kReleaseLock, kReleaseFacade };

TEST_F(ClientThreadTest, AWriterWaitsUntilTheOtherFacadeLetsGo) {
  for (LetGo how : {LetGo::kReleaseLock, LetGo::kReleaseFacade}) {
    SCOPED_TRACE(how == LetGo::kReleaseLock ? "lock given back" : "facade released");
    CcfxInProcessClientCfg* first = MakeFacade();
    const cfxID firstID = FacadeID(first);
    IcfxObject* mine = Wrapped(StoredObject(), first);
    IcfxObject* theirs = Wrapped(StoredObject());
    Actor a, b;
    ASSERT_EQ(a.Do([&] { return mine->SetU32(kGroupTag, 5); }), S_OK);
    ASSERT_TRUE(cfxIsEqualGuid(Holder(), firstID));
    std::future<HRESULT> waiting = b.Start([&] { return theirs->SetU32(kGroupTag, 6); });
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_TRUE(Pending(waiting));
    if (how == LetGo::kReleaseLock) {
      EXPECT_EQ(a.Do([&] { return first->ReleaseTransactionLock(kCfxNilID); }), S_OK);
    } else {
      // The caller's last release ends the facade's work, though its wrapper lives.
      a.Do([&] { return static_cast<HRESULT>(static_cast<IcfxConfiguration3*>(first)->Release()); });
      EXPECT_EQ(mine->SetU32(kGroupTag, 7), CFX_E_NOSERVER);
    }
    ASSERT_TRUE(Ready(waiting));
    EXPECT_EQ(waiting.get(), S_OK);
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
    EXPECT_EQ(b.Do([&] { return facade->ReleaseTransactionLock(kCfxNilID); }), S_OK);
    theirs->Release();
    mine->Release();
    if (how == LetGo::kReleaseLock) {
      EXPECT_EQ(static_cast<IcfxConfiguration3*>(first)->Release(), 0u);
    }
  }
}

// A wrapper kept after its caller released the facade keeps only memory: it
// answers CFX_E_NOSERVER, holds no lock, and its own release on another thread
// frees the facade (and the smart object inside, whose expert is detached there).
TEST_F(ClientThreadTest, WrappersOutlivingTheirFacadesWorkKeepOnlyItsMemory) {
  const cfxID id = StoredObject(kPCIBusID);
  CcfxInProcessClientCfg* other = MakeFacade();
  IcfxObject* object = Wrapped(id, other);
  Actor elsewhere;
  EXPECT_EQ(elsewhere.Do([&] { return object->SetU32(kGroupTag, 4); }), S_OK);
  EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(other)));
  EXPECT_EQ(static_cast<IcfxConfiguration3*>(other)->Release(), 0u);
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "the caller's last release gave the lock back";
  uint32_t group = 0;
  EXPECT_EQ(object->GetU32(kGroupTag, &group), CFX_E_NOSERVER);
  EXPECT_EQ(elsewhere.Do([&] { return object->SetU32(kGroupTag, 5); }), CFX_E_NOSERVER);
  IcfxStorage* storage = nullptr;
  EXPECT_EQ(object->GetStorage(&storage), CFX_E_NOSERVER);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  EXPECT_EQ(elsewhere.Do([&] { return static_cast<HRESULT>(object->Release()); }), 0);
  EXPECT_EQ(Group(id), 1u) << "its change was reverted";
}

}  // namespace
}  // namespace cfxtest
