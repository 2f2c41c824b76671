// The transaction lock across two and three facades on one and several threads:
// what a facade leaves behind never reaches another's commit, a thread never waits
// for itself, an object's revert goes through the lock, a failed change that
// changed nothing gives the lock back, and one client name on two facades keeps
// its claims apart. Each row leaves values to be found in the file, which a fresh
// process reads back at the end. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/common/ChildProcess.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

// Runs a table of lock scenarios against one shared configuration, then checks what was really
// stored. Rows place calls on Actor threads, so it is fixed which thread holds the lock, and they
// start the next step only once the queue of waiters has a known length. Rows that leave stored
// values note them in `expected`; that map becomes a text list, handed in an environment variable
// to a second process that runs ClientReadBack.Run and compares it with the file. The fixture must
// be torn down before that process starts and set up again after it.
constexpr char kReadBackVariable[] = "CFX_CLIENT_READ_BACK";
// Stands for an object that must not be in the file.
constexpr uint32_t kAbsent = 0;
// The group that rows expect of an object whose change was abandoned or refused.
constexpr uint32_t kDefaultGroup = 1;

// Makes a map key and list entry from an ID. The wide text belongs to the caller and goes back
// through cfxFree; a null text gives an empty string. The cast per character keeps the value only
// for ASCII.
std::string Text(const cfxID& id) {
  wchar_t* text = cfxGuidToString(id);
  std::string narrow;
  for (const wchar_t* c = text; c != nullptr && *c != 0; ++c) narrow += static_cast<char>(*c);
  cfxFree(text);
  return narrow;
}

class LockTableTest : public ClientTest {
 protected:
  // The const_cast is there because the options field takes a non-const pointer.
  CcfxInProcessClientCfg* Named(const wchar_t* name) {
    cfxStartupOptions options{};
    options.size = kCfxStartupOptionsSize;
    options.flags = CFX_STARTUP_CLIENTNAME;
    options.clientName = const_cast<wchar_t*>(name);
    return MakeFacade(&options);
  }
  static IcfxStorage* Storage(CcfxInProcessClientCfg* f) { return static_cast<IcfxStorage*>(f); }
  // Returns the count that is left, so a row can tell by 0 that it gave up the last reference.
  static uint32_t Release(CcfxInProcessClientCfg* f) { return static_cast<IcfxConfiguration3*>(f)->Release(); }
  // The number of threads queued for the lock. Rows poll it to know that a started call is really
  // waiting before they go on.
  size_t Waiters() { return ConfigurationTestAccess::TransactionWaiters(*configuration); }
  void WaitBound(uint32_t milliseconds) { ConfigurationTestAccess::SetTransactionWait(*configuration, milliseconds); }
  bool Free() { return cfxIsNilGuid(Holder()); }

  // What the file must hold once every row has run: each object's group, or kAbsent.
  std::map<std::string, uint32_t> expected;
};

// Reads the objects named in the environment through a facade of its own.
class ClientReadBack : public ClientTest {};

// Does its work only in the child process that the lock table starts. In a normal run the variable
// is not set and the test skips itself.
TEST_F(ClientReadBack, Run) {
  const char* list = std::getenv(kReadBackVariable);
  if (list == nullptr) GTEST_SKIP() << "runs only as the read-back process of the lock table";
  std::istringstream entries(list);
  std::string entry;
  // Entries are split at white space and then at '='. An entry ending in "=7" gives the ID text
  // before the sign and a wanted group of 7.
  while (entries >> entry) {
    const std::string::size_type equals = entry.find('=');
    const std::wstring id(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(equals));
    const uint32_t want = static_cast<uint32_t>(std::stoul(entry.substr(equals + 1)));
    IcfxObject* object = nullptr;
    const HRESULT read = client->GetObject(cfxGuidFromString(id.c_str()), &object);
    // Zero marks an object that must be missing, so a stored group of 0 cannot be expected through
    // this list.
    if (want == kAbsent) {
      EXPECT_TRUE(FAILED(read)) << entry;
    } else {
      ASSERT_EQ(read, S_OK) << entry;
      uint32_t group = 0;
      EXPECT_EQ(object->GetU32(kGroupTag, &group), S_OK);
      EXPECT_EQ(group, want) << entry;
    }
    if (object != nullptr) object->Release();
  }
}

TEST_F(LockTableTest, WhatEachFacadeLeavesIsItsOwnAndEveryWaitEnds) {
  // Long enough that a waiter in these rows gets the lock because it was given back, not because
  // its time ran out. The foreign revert row shortens the bound and must restore it.
  WaitBound(20000);
  // An ASSERT that fails inside a row returns from that row's function only; the loop below still
  // runs the rows after it.
  const struct Row {
    const char* what;
    std::function<void()> run;
  } rows[] = {
      {"abandoned changes: the writer released on its own thread while its wrapper lives",
       [&] {
         const cfxID x = StoredObject(), y = StoredObject();
         CcfxInProcessClientCfg* a = MakeFacade();
         IcfxObject* wa = Wrapped(x, a);
         Actor one;
         // The change is made on the actor's thread and left uncommitted, so the lock stays with
         // this facade until something gives it back.
         ASSERT_EQ(one.Do([&] { return wa->SetU32(kGroupTag, 5); }), S_OK);
         ASSERT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(a)));
         // The count is cast to HRESULT because Do hands back that type; 0 means this was the last
         // reference.
         EXPECT_EQ(one.Do([&] { return static_cast<HRESULT>(Release(a)); }), 0);
         EXPECT_TRUE(Free()) << "the lock went with the caller's last release";
         uint32_t group = 0;
         EXPECT_EQ(wa->GetU32(kGroupTag, &group), CFX_E_NOSERVER) << "the wrapper keeps only memory";
         // A write through a wrapper without its facade must fail before it takes the lock, since
         // no facade would be left to give it back.
         EXPECT_EQ(wa->SetU32(kGroupTag, 6), CFX_E_NOSERVER);
         EXPECT_TRUE(Free());
         wa->Release();
         IcfxObject* wy = Wrapped(y);
         EXPECT_EQ(wy->SetU32(kGroupTag, 7), S_OK);
         // If the abandoned 5 were still pending, this commit by another facade would store it.
         // The read-back therefore wants the default group for x and 7 for y.
         EXPECT_EQ(client->Commit(0, nullptr), S_OK);
         wy->Release();
         expected[Text(x)] = kDefaultGroup;
         expected[Text(y)] = 7;
       }},
      {"abandoned changes: released on a third thread while another facade waits",
       [&] {
         const cfxID x = StoredObject(), y = StoredObject();
         CcfxInProcessClientCfg* a = MakeFacade();
         IcfxObject* wa = Wrapped(x, a);
         IcfxObject* wy = Wrapped(y);
         Actor one, two, three;
         ASSERT_EQ(one.Do([&] { return wa->SetU32(kGroupTag, 5); }), S_OK);
         std::future<HRESULT> waiting = two.Start([&] { return wy->SetU32(kGroupTag, 7); });
         // Without this the release below could come before the second thread waits, and the row
         // would no longer test a handover.
         ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
         EXPECT_TRUE(Pending(waiting));
         wa->Release();
         // The releasing thread is neither the holder nor the waiter, so the lock must be freed
         // for the facade and not for the calling thread.
         EXPECT_EQ(three.Do([&] { return static_cast<HRESULT>(Release(a)); }), 0);
         ASSERT_TRUE(Ready(waiting));
         EXPECT_EQ(waiting.get(), S_OK);
         // Commits on the thread whose write was granted the lock.
         EXPECT_EQ(two.Do([&] { return client->Commit(0, nullptr); }), S_OK);
         wy->Release();
         expected[Text(x)] = kDefaultGroup;
         expected[Text(y)] = 7;
       }},
      {"self-wait: one thread, two facades",
       [&] {
         const cfxID x = StoredObject(), y = StoredObject();
         CcfxInProcessClientCfg* b = MakeFacade();
         IcfxObject* wx = Wrapped(x);
         IcfxObject* wb = Wrapped(y, b);
         Actor one;
         ASSERT_EQ(one.Do([&] { return wx->SetU32(kGroupTag, 5); }), S_OK);
         const auto start = std::chrono::steady_clock::now();
         // The thread already holds the lock through the other facade. Waiting here could not end,
         // as only this same thread would go on to commit.
         EXPECT_EQ(one.Do([&] { return wb->SetU32(kGroupTag, 7); }), CFX_E_LOCKDENIED);
         EXPECT_EQ(one.Do([&] { return Storage(b)->Commit(0, nullptr); }), CFX_E_LOCKDENIED)
             << "a refused commit commits nothing of the holder's";
         EXPECT_EQ(one.Do([&] { return Storage(b)->Revert(); }), CFX_E_LOCKDENIED);
         // Ten seconds is half of the 20000 ms bound, so a refusal that came from the wait running
         // out would fail here.
         EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "refused at once";
         EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
         EXPECT_EQ(one.Do([&] { return client->Commit(0, nullptr); }), S_OK);
         EXPECT_TRUE(Free());
         wx->Release();
         wb->Release();
         EXPECT_EQ(Release(b), 0u);
         expected[Text(x)] = 5;
         expected[Text(y)] = kDefaultGroup;
       }},
      {"foreign object revert: waits under the bound, then the holder's commit stands",
       [&] {
         const cfxID x = StoredObject();
         CcfxInProcessClientCfg* b = MakeFacade();
         IcfxObject* wx = Wrapped(x);
         IcfxObject* theirs = Wrapped(x, b);
         Actor one, two;
         ASSERT_EQ(one.Do([&] { return wx->SetU32(kGroupTag, 5); }), S_OK);
         // Short, because this wait is meant to run out: the holder does not commit until later in
         // the row.
         WaitBound(200);
         const auto start = std::chrono::steady_clock::now();
         EXPECT_EQ(two.Do([&] { return theirs->Revert(); }), CFX_E_LOCKDENIED);
         // The lower limit shows that the call waited its full 200 ms, unlike the self-wait, which
         // is refused at once.
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
         EXPECT_EQ(Waiters(), 0u) << "a wait that ran out leaves the queue";
         // The next revert has to outlast the holder's commit, so the long bound comes back first.
         WaitBound(20000);
         uint32_t group = 0;
         EXPECT_EQ(wx->GetU32(kGroupTag, &group), S_OK);
         EXPECT_EQ(group, 5u) << "the holder's change is still there";
         // Once the holder has committed, the other facade's revert is its own change.
         std::future<HRESULT> reverting = two.Start([&] { return theirs->Revert(); });
         ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
         EXPECT_EQ(one.Do([&] { return client->Commit(0, nullptr); }), S_OK);
         ASSERT_TRUE(Ready(reverting));
         EXPECT_EQ(reverting.get(), S_OK);
         EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(b)));
         // The granted revert left the lock with the second facade; its commit ends that. The
         // group stays 5, as the revert came after the first facade's commit.
         EXPECT_EQ(two.Do([&] { return Storage(b)->Commit(0, nullptr); }), S_OK);
         wx->Release();
         theirs->Release();
         EXPECT_EQ(Release(b), 0u);
         expected[Text(x)] = 5;
       }},
      {"three facades in turn: a commit, an abandoned writer, a commit",
       [&] {
         const cfxID x = StoredObject(), y = StoredObject(), z = StoredObject();
         CcfxInProcessClientCfg* b = MakeFacade();
         CcfxInProcessClientCfg* c = MakeFacade();
         IcfxObject* wx = Wrapped(x);
         IcfxObject* wy = Wrapped(y, b);
         IcfxObject* wz = Wrapped(z, c);
         Actor one, two, three;
         ASSERT_EQ(one.Do([&] { return wx->SetU32(kGroupTag, 5); }), S_OK);
         std::future<HRESULT> second = two.Start([&] { return wy->SetU32(kGroupTag, 7); });
         // Starting the third writer only after the second is queued fixes their order. Otherwise
         // either could be first and the checks below would depend on timing.
         ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
         std::future<HRESULT> third = three.Start([&] { return wz->SetU32(kGroupTag, 9); });
         ASSERT_TRUE(WaitUntil([&] { return Waiters() == 2; }));
         EXPECT_EQ(one.Do([&] { return client->Commit(0, nullptr); }), S_OK);
         ASSERT_TRUE(Ready(second));
         EXPECT_EQ(second.get(), S_OK);
         // One commit lets one waiter through: the second facade now holds the lock with its
         // uncommitted 7, and the third is still queued.
         EXPECT_TRUE(Pending(third));
         wy->Release();
         // The last release drops the uncommitted 7 and passes the lock on, so y is expected with
         // the default group while x has 5 and z has 9.
         EXPECT_EQ(two.Do([&] { return static_cast<HRESULT>(Release(b)); }), 0);
         ASSERT_TRUE(Ready(third));
         EXPECT_EQ(third.get(), S_OK);
         EXPECT_EQ(three.Do([&] { return Storage(c)->Commit(0, nullptr); }), S_OK);
         wx->Release();
         wz->Release();
         EXPECT_EQ(Release(c), 0u);
         expected[Text(x)] = 5;
         expected[Text(y)] = kDefaultGroup;
         expected[Text(z)] = 9;
       }},
      {"failed creation: nothing changed, the lock goes back",
       [&] {
         // Starts as a non-null value, so the null check after the call proves that the failed
         // creation cleared the output.
         IcfxObject* made = reinterpret_cast<IcfxObject*>(&made);
         const cfxID unknownClass = {0x5e1d0bad, 0, 0, {1}};
         EXPECT_TRUE(FAILED(client->CreateInstance(unknownClass, 1, &made)));
         EXPECT_EQ(made, nullptr);
         EXPECT_TRUE(Free());
       }},
      {"nested client names: the second facade gives back only its own level",
       [&] {
         CcfxInProcessClientCfg* first = Named(L"alpha");
         CcfxInProcessClientCfg* second = Named(L"alpha");
         CcfxInProcessClientCfg* elsewhere = Named(L"alpha");
         Actor one, two;
         BOOL granted = 0;
         EXPECT_EQ(one.Do([&] { return first->CanClientTransact(&granted); }), S_OK);
         EXPECT_EQ(granted, 1);
         // The same name claimed again on the same thread is granted as a further level, this time
         // owned by the second facade.
         EXPECT_EQ(one.Do([&] { return second->CanClientTransact(&granted); }), S_OK);
         EXPECT_EQ(granted, 1) << "the holder's thread again";
         EXPECT_EQ(one.Do([&] { return static_cast<HRESULT>(Release(second)); }), 0);
         // A name that is taken is no error: the call returns S_OK and reports the refusal through
         // `granted`.
         EXPECT_EQ(two.Do([&] { return elsewhere->CanClientTransact(&granted); }), S_OK);
         EXPECT_EQ(granted, 0) << "the first facade still holds its name";
         // Ends the one level that remained, after which the other thread's claim is granted.
         EXPECT_EQ(one.Do([&] { return first->ClientTransactionComplete(); }), S_OK);
         EXPECT_EQ(two.Do([&] { return elsewhere->CanClientTransact(&granted); }), S_OK);
         EXPECT_EQ(granted, 1);
         EXPECT_EQ(two.Do([&] { return elsewhere->ClientTransactionComplete(); }), S_OK);
         EXPECT_EQ(Release(first), 0u);
         EXPECT_EQ(Release(elsewhere), 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
    // A lock left behind would make later rows wait or be refused, so it is checked after each row
    // under that row's trace.
    EXPECT_TRUE(Free());
  }
  EXPECT_TRUE(Delivered());

  // The file as a fresh process finds it, with nothing of this process left open.
  std::string list;
  // The trailing space separates the entries, and the reader's stream extraction skips the last
  // one.
  for (const auto& [id, group] : expected) list += id + "=" + std::to_string(group) + " ";
  // Closes this process's hold on the file before the child opens it.
  ClientTest::TearDown();
  EXPECT_EQ(zk::qal::osdep::test::WaitFor(
                zk::qal::osdep::test::StartSelf("ClientReadBack.Run", {{kReadBackVariable, list}})),
            0);
  // The framework calls TearDown once more after the test body, so the fixture has to be standing
  // again.
  ClientTest::SetUp();
}

}  // namespace
}  // namespace cfxtest
