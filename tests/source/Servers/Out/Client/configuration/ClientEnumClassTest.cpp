// The class enumerator and the ghost object over the stand-in configuration:
// what they forward, what they refuse, and what they hold.
#include <gtest/gtest.h>

#include <cstring>

#include "source/Servers/Out/Client/configuration/CcfxClientEnumClass.h"
#include "source/Servers/Out/Client/configuration/CcfxGhostObject.h"
#include "tests/source/Servers/Out/Client/ClassBuffer.h"
#include "tests/source/Servers/Out/Client/configuration/ClientEnumWorld.h"

namespace {

using cfxtest::ClassBytes;
using cfxtest::Host;
using cfxtest::NumberedID;
using cfxtest::Remote;

// The enumerator is created uncounted, and the QueryInterface takes its only reference. The
// caller's one Release therefore ends it and gives back what Initialize took on the host and the
// remote.
IcfxEnumID* ClassEnumerator(Host& host, Remote& remote) {
  CZKComObject<CcfxClientEnumClass>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxClientEnumClass>::CreateInstance(&made), S_OK);
  EXPECT_EQ(made->Initialize(&host, &remote), S_OK);
  IcfxEnumID* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxEnumID, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

TEST(ClientEnumClass, ForwardsToTheServiceAndHoldsTheConfiguration) {
  Host host;
  Remote remote;
  remote.ids = {NumberedID(1), NumberedID(2), NumberedID(3)};
  IcfxEnumID* classes = ClassEnumerator(host, remote);
  EXPECT_EQ(host.count.load(), 2);
  EXPECT_EQ(remote.count.load(), 2);

  cfxID ids[4] = {};
  uint32_t fetched = 0;
  EXPECT_EQ(classes->Next(2, ids, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(ids[1].Data1, 2u);
  // Only one of the three IDs is left after Next(2), so the service falls short and its S_FALSE is
  // passed on unchanged.
  EXPECT_EQ(classes->Skip(5), S_FALSE);
  EXPECT_EQ(classes->Reset(), S_OK);
  EXPECT_EQ(classes->Next(4, ids, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(remote.nextCalls, 2);
  EXPECT_EQ(remote.skipCalls, 1);
  EXPECT_EQ(remote.resets, 1);

  // Starts as a live pointer, so the null found after the connected case shows that Clone clears
  // it even though it refuses.
  IcfxEnumID* clone = classes;
  // The rows fix the order of the checks. While connected, a null argument gives E_POINTER and a
  // zero count E_INVALIDARG; once disconnected, the same calls all give CFX_E_DISCONNECTED, so the
  // connection is tested before the arguments.
  const struct {
    const char* name;
    bool connected;
    HRESULT nulls, zero, clone;
  } cases[] = {
      {"connected", true, E_POINTER, E_INVALIDARG, E_NOTIMPL},
      {"disconnected", false, CFX_E_DISCONNECTED, CFX_E_DISCONNECTED, CFX_E_DISCONNECTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.connected = c.connected;
    EXPECT_EQ(classes->Next(1, nullptr, &fetched), c.nulls);
    EXPECT_EQ(classes->Next(1, ids, nullptr), c.nulls);
    EXPECT_EQ(classes->Next(0, ids, &fetched), c.zero);
    EXPECT_EQ(classes->Skip(0), c.zero);
    EXPECT_EQ(classes->Clone(nullptr), c.nulls);
    EXPECT_EQ(classes->Clone(&clone), c.clone);
    EXPECT_EQ(clone, nullptr);
  }
  // The host is still disconnected from the last row, so calls with good arguments are refused
  // too.
  EXPECT_EQ(classes->Next(1, ids, &fetched), CFX_E_DISCONNECTED);
  EXPECT_EQ(classes->Reset(), CFX_E_DISCONNECTED);
  // Two Next, one Skip and one Reset make the 4 counted before the table; the refused calls were
  // all answered locally.
  EXPECT_EQ(remote.nextCalls + remote.skipCalls + remote.resets, 4) << "nothing more reached the service";

  classes->Release();
  EXPECT_EQ(host.count.load(), 1);
  EXPECT_EQ(remote.count.load(), 1);
}

// Sets every byte of the ID to the same value, so a class can be named by one small number.
cfxID Filled(uint8_t fill) {
  cfxID id;
  std::memset(&id, fill, sizeof id);
  return id;
}

// As with the class enumerator, the QueryInterface takes the ghost's only reference, and one
// Release by the test ends it.
IcfxObject* Ghost(Host& host, const cfxID& objectID, const cfxID& classID) {
  CZKComObject<CcfxGhostObject>* made = nullptr;
  EXPECT_EQ(CZKComObject<CcfxGhostObject>::CreateInstance(&made), S_OK);
  EXPECT_EQ(made->Initialize(&host, objectID, classID), S_OK);
  IcfxObject* out = nullptr;
  EXPECT_EQ(made->QueryInterface(IID_IcfxObject, reinterpret_cast<void**>(&out)), S_OK);
  return out;
}

// Classes 1 <- 2 <- 3 (3's base is 2, 2's base is 1) and 9 alone.
struct GhostObject : ::testing::Test {
  void SetUp() override {
    // The number after the name points to the base, with 0 for none. The two zero counts that
    // follow leave the class without meta attributes or values, since only the chain of bases
    // matters here.
    host.classBuffers[Filled(1)] = ClassBytes().Head(1, 1, u"Root", 0, 1).U32(0).U32(0).bytes;
    host.classBuffers[Filled(2)] = ClassBytes().Head(1, 2, u"Middle", 1, 2).U32(0).U32(0).bytes;
    host.classBuffers[Filled(3)] = ClassBytes().Head(1, 3, u"Leaf", 2, 3).U32(0).U32(0).bytes;
    host.classBuffers[Filled(9)] = ClassBytes().Head(1, 9, u"Alone", 0, 9).U32(0).U32(0).bytes;
  }
  Host host;
};

TEST_F(GhostObject, KnowsItsIDAndAsksItsClassForTypes) {
  IcfxObject* ghost = Ghost(host, NumberedID(42), Filled(3));
  cfxID id = kCfxNilID;
  EXPECT_EQ(ghost->GetID(&id), S_OK);
  EXPECT_EQ(id.Data1, 42u);
  EXPECT_EQ(ghost->GetID(nullptr), E_POINTER);

  // The index is the place in the caller's array of the class that matched. Class 3 is found at 1
  // in {9, 3}; its chain 3, 2, 1 reaches the first entry of {1, 9}, giving 0. In the last row
  // nothing matches, so the index is -1; class 7 has no buffer, yet that is no failure, as only
  // the ghost's own chain is looked up.
  const struct {
    const char* name;
    cfxID classes[2];
    HRESULT expected;
    int32_t index;
  } cases[] = {
      {"own class", {Filled(9), Filled(3)}, S_OK, 1},
      {"grandparent", {Filled(1), Filled(9)}, S_OK, 0},
      {"unrelated", {Filled(9), Filled(7)}, S_FALSE, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfxID classes[2] = {c.classes[0], c.classes[1]};
    // 5 is none of the expected indexes, so a call that left it unwritten would fail the check.
    int32_t index = 5;
    EXPECT_EQ(ghost->IsType(2, classes, &index), c.expected);
    EXPECT_EQ(index, c.index);
  }
  int32_t index = 0;
  cfxID one = Filled(3);
  EXPECT_EQ(ghost->IsType(1, nullptr, &index), E_POINTER);
  EXPECT_EQ(ghost->IsType(1, &one, nullptr), E_POINTER);
  host.connected = false;
  // Class 3 was already resolved in the cases above, but without a connection the question is
  // refused all the same.
  EXPECT_EQ(ghost->IsType(1, &one, &index), CFX_E_DISCONNECTED);
  EXPECT_EQ(ghost->GetID(&id), S_OK) << "its ID needs no service";
  ghost->Release();

  // A class the configuration cannot give: its failure.
  host.connected = true;
  ghost = Ghost(host, NumberedID(43), Filled(8));
  EXPECT_EQ(ghost->IsType(1, &one, &index), CFX_E_NOTFOUND);
  ghost->Release();
}

TEST_F(GhostObject, AnswersNothingElseAndHoldsItsConfiguration) {
  IcfxObject* ghost = Ghost(host, NumberedID(42), Filled(3));
  EXPECT_EQ(host.count.load(), 2);

  // Only a recognisable address to compare with afterwards; it is never used as a class.
  IcfxClass* klass = reinterpret_cast<IcfxClass*>(&host);
  int32_t i32 = 17;
  uint32_t count = 9;
  IcfxObject* target = ghost;
  EXPECT_EQ(ghost->GetClass(&klass), E_NOTIMPL);
  EXPECT_EQ(klass, reinterpret_cast<IcfxClass*>(&host)) << "no argument touched";
  EXPECT_EQ(ghost->GetI32(1, &i32), E_NOTIMPL);
  EXPECT_EQ(i32, 17);
  EXPECT_EQ(ghost->GetReference(1, &target), E_NOTIMPL);
  EXPECT_EQ(target, ghost);
  // A null buffer doesn't matter here, nor does the null passed to GetStorage below: the answer is
  // E_NOTIMPL, not E_POINTER, because the arguments are not looked at.
  EXPECT_EQ(ghost->GetI32Array(1, 0, nullptr, &count), E_NOTIMPL);
  EXPECT_EQ(count, 9u);
  EXPECT_EQ(ghost->SetI32(1, 5), E_NOTIMPL);
  EXPECT_EQ(ghost->Revert(), E_NOTIMPL);
  EXPECT_EQ(ghost->GetStorage(nullptr), E_NOTIMPL);

  // Unlike the refused getters above, a refused QueryInterface does write its out pointer, setting
  // it to null.
  void* other = ghost;
  EXPECT_EQ(ghost->QueryInterface(IID_IcfxObject2, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  IUnknown* unknown = nullptr;
  EXPECT_EQ(ghost->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(ghost));
  // Gives back the reference the IUnknown query took; otherwise the Release below would not be the
  // last and the host would stay at 2.
  unknown->Release();

  ghost->Release();
  EXPECT_EQ(host.count.load(), 1);
}

}  // namespace
