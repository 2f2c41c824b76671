// The facade's transactions on real threads: client transactions by name and
// thread, the server's transaction lock that guarded operations wait for, the
// refusal while an expert is past due, and the change group a client
// transaction's commits carry. Every wait has a deadline.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"
#include "tests/source/Servers/In/Orb/client/ClientFixture.h"
#include "tests/source/Servers/In/Orb/config/LockFixture.h"

namespace cfxtest {
namespace {

// Drives several facades of one server configuration from Actor threads and checks what each call
// returns, who holds the server's lock afterwards and which group and number a delivered list
// carries. The thread matters as much as the facade here, so each test pins its calls to chosen
// Actors. Do waits for the result, which makes a list of steps run in order, while Start leaves a
// call running so that a test can watch it block. Tests that block a call first wait until the
// block is visible, then let it go and check the outcome.
class TransactionTest : public ClientTest {
 protected:
  // A facade opened with a client name and a mode.
  CcfxInProcessClientCfg* Named(const wchar_t* name, uint32_t mode = 0) {
    cfxStartupOptions options{};
    options.size = kCfxStartupOptionsSize;
    // Both fields are flagged whatever their values, so Named(L"") passes an explicit empty name
    // and a mode of 0 is passed as such.
    options.flags = CFX_STARTUP_CLIENTNAME | CFX_STARTUP_MODE;
    options.clientName = const_cast<wchar_t*>(name);
    options.mode = mode;
    return MakeFacade(&options);
  }
  // Presets granted to -1, which equals neither expected answer, so a call that returns S_OK
  // without writing its result fails a check for 0 as well as one for 1. It writes through the
  // pointer first, so granted must not be null.
  static HRESULT Can(CcfxInProcessClientCfg* f, BOOL* granted) {
    *granted = -1;
    return f->CanClientTransact(granted);
  }
  static void Release(CcfxInProcessClientCfg* f) { static_cast<IcfxConfiguration3*>(f)->Release(); }
  // Tests poll this for 1 before they let the holder go. It shows that the other thread has really
  // reached the lock, not merely that its call has yet to start.
  size_t Waiters() { return ConfigurationTestAccess::TransactionWaiters(*configuration); }
};

// A notifier of the server that keeps the group and the cookie of each list it hears.
class ListMarks final : public IcfxChangeListNotifier {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The count only keeps score: reaching zero deletes nothing, because the tests keep this object
  // on their stack. It must therefore be removed from its source before the test returns.
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT NotifyChanges(IcfxChangeList* list) override {
    // Starts as null so that a list which yields no name is recorded as "?", distinct from the
    // empty string expected of an unmarked list.
    wchar_t* group = nullptr;
    uint32_t cookie = 0;
    list->GetGroupName(&group);
    list->GetCookie(&cookie);
    // Guards marks_ against Await, which may be polling on the test's thread while a list arrives.
    // The list is queried before the lock is taken, so the lock covers only the append.
    const std::lock_guard hold(mutex_);
    marks_.emplace_back(group != nullptr ? group : L"?", cookie);
    // The name is the caller's to free, and only after emplace_back has copied it into a wstring.
    cfxFree(group);
    return S_OK;
  }
  // The marks once there are `count`, or what there is at the deadline.
  std::vector<std::pair<std::wstring, uint32_t>> Await(size_t count) {
    // Each poll takes the lock and drops it again, so NotifyChanges can get in between polls. The
    // outcome of the wait is ignored: after a timeout the result is shorter than count, and
    // callers must check its size before indexing.
    WaitUntil([&] {
      const std::lock_guard hold(mutex_);
      return marks_.size() >= count;
    });
    const std::lock_guard hold(mutex_);
    return marks_;
  }
  std::atomic<uint32_t> refs{1};

 private:
  std::mutex mutex_;
  // Kept in order of arrival and not cleared between rows, so a test asks Await for i + 1 marks
  // and finds its own at index i.
  std::vector<std::pair<std::wstring, uint32_t>> marks_;
};

// Claims, nesting and ends by two clients on two threads, one of them through two
// facades; the facade counts its holder's nesting and asks the server otherwise.
TEST_F(TransactionTest, ClientTransactionsAreClaimedByNameAndThread) {
  CcfxInProcessClientCfg* alpha = Named(L"alpha");
  CcfxInProcessClientCfg* alphaAgain = Named(L"alpha");
  CcfxInProcessClientCfg* beta = Named(L"beta");
  Actor one, two;
  enum Op { kCan, kComplete };
  // A refused claim is still S_OK and shows only in granted, whereas a refused end is E_FAIL;
  // granted is ignored for kComplete rows. The order matters: alpha claims twice on thread one, so
  // its first end leaves one level and alphaAgain is still refused, and only the second end lets
  // alphaAgain in.
  const struct {
    const char* step;
    CcfxInProcessClientCfg* facade;
    Actor* thread;
    Op op;
    HRESULT result;
    BOOL granted;
  } steps[] = {
      {"alpha claims", alpha, &one, kCan, S_OK, 1},
      {"alpha nests on its thread", alpha, &one, kCan, S_OK, 1},
      {"another facade of alpha is refused", alphaAgain, &two, kCan, S_OK, 0},
      {"alpha's other thread is refused", alpha, &two, kCan, S_OK, 0},
      {"a foreign end is refused", alpha, &two, kComplete, E_FAIL, 0},
      {"beta claims beside alpha", beta, &two, kCan, S_OK, 1},
      {"alpha leaves its nested level", alpha, &one, kComplete, S_OK, 0},
      {"alpha still holds its name", alphaAgain, &two, kCan, S_OK, 0},
      {"alpha ends", alpha, &one, kComplete, S_OK, 0},
      {"alpha's name is free", alphaAgain, &two, kCan, S_OK, 1},
      {"and ends", alphaAgain, &two, kComplete, S_OK, 0},
      {"beta ends", beta, &two, kComplete, S_OK, 0},
      {"an end without a transaction", alpha, &one, kComplete, E_FAIL, 0},
  };
  for (const auto& row : steps) {
    BOOL granted = 0;
    const HRESULT result = row.thread->Do(
        [&] { return row.op == kCan ? Can(row.facade, &granted) : row.facade->ClientTransactionComplete(); });
    EXPECT_EQ(result, row.result) << row.step;
    if (row.op == kCan) {
      EXPECT_EQ(granted, row.granted) << row.step;
    }
  }
  for (CcfxInProcessClientCfg* f : {alpha, alphaAgain, beta}) Release(f);
}

// Two facades of one client name, every ask well within the line's lapse: a
// facade that completed, or was released while it waited, holds nobody's turn,
// and a facade waiting in line is granted the free claim whichever of its
// threads asks.
TEST_F(TransactionTest, AFacadeDoneOrReleasedLeavesTheLineAtOnce) {
  enum Op { kCan, kComplete, kRelease };
  struct Step {
    int facade;  // 0 or 1
    int thread;  // 0, 1 or 2
    Op op;
    BOOL granted;
  };
  // In the first case facade 0 claims twice and facade 1 is refused on thread 1; after two ends,
  // facade 1 is granted on thread 2 although it queued from thread 1. In the second, a place left
  // behind by the released facade 1 would refuse facade 0's new claim. In the third, facade 0's
  // refused ask from thread 1 must not keep a place once thread 0 completes, or facade 1 would be
  // refused.
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the first nests and completes; the second, in line, asks from another thread",
       {{0, 0, kCan, 1}, {0, 0, kCan, 1}, {1, 1, kCan, 0}, {0, 0, kComplete, 0}, {0, 0, kComplete, 0},
        {1, 2, kCan, 1}, {1, 2, kComplete, 0}}},
      {"the second, in line, is released",
       {{0, 0, kCan, 1}, {1, 1, kCan, 0}, {1, 1, kRelease, 0}, {0, 0, kComplete, 0}, {0, 0, kCan, 1},
        {0, 0, kComplete, 0}}},
      {"the holder also asked from another thread, then completed",
       {{0, 0, kCan, 1}, {0, 1, kCan, 0}, {0, 0, kComplete, 0}, {1, 2, kCan, 1}, {1, 2, kComplete, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CcfxInProcessClientCfg* facades[2] = {Named(L"epsilon"), Named(L"epsilon")};
    Actor threads[3];
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // A reference to the array's slot, so that the release step can null it and the clean-up
      // loop below skips that facade instead of releasing it twice.
      CcfxInProcessClientCfg*& f = facades[step.facade];
      BOOL granted = 0;
      const HRESULT result = threads[step.thread].Do([&]() -> HRESULT {
        if (step.op == kRelease) {
          Release(f);
          f = nullptr;
          return S_OK;
        }
        return step.op == kCan ? Can(f, &granted) : f->ClientTransactionComplete();
      });
      // Holds for every step, refused claims included; only granted tells a refusal from a grant.
      EXPECT_EQ(result, S_OK) << "step " << i;
      if (step.op == kCan) {
        EXPECT_EQ(granted, step.granted) << "step " << i;
      }
    }
    for (CcfxInProcessClientCfg* f : facades)
      if (f != nullptr) Release(f);
    // Checked after both facades are gone, so any entry still in the line for this name belongs to
    // a released facade.
    EXPECT_EQ(ConfigurationTestAccess::ClientLine(*configuration, L"epsilon"), 0u) << "a released facade waits in line";
  }
}

// The fixture's facade and one opened with an empty name get CFX_E_INVALIDOBJECT from both the
// claim and the end. That differs from a name in use, where the claim returns S_OK with granted 0.
TEST_F(TransactionTest, ClientTransactionsNeedAClientName) {
  CcfxInProcessClientCfg* empty = Named(L"");
  for (CcfxInProcessClientCfg* f : {facade, empty}) {
    BOOL granted = 0;
    EXPECT_EQ(Can(f, &granted), CFX_E_INVALIDOBJECT);
    EXPECT_EQ(f->ClientTransactionComplete(), CFX_E_INVALIDOBJECT);
  }
  CcfxInProcessClientCfg* named = Named(L"gamma");
  // Calls the facade directly because Can would write through the null pointer before the facade
  // saw it.
  EXPECT_EQ(named->CanClientTransact(nullptr), E_POINTER);
  BOOL granted = 0;
  EXPECT_EQ(Can(named, &granted), S_OK) << "the refusal claimed nothing";
  EXPECT_EQ(granted, 1);
  // The named facade still holds its claim here; its release ends the claim without a
  // ClientTransactionComplete.
  for (CcfxInProcessClientCfg* f : {empty, named}) Release(f);
}

// A facade released inside its client transaction, nested or not, on another
// thread than the holder's, gives the name back.
TEST_F(TransactionTest, AReleasedFacadeFreesItsClientName) {
  for (int levels : {1, 3}) {
    SCOPED_TRACE(levels);
    CcfxInProcessClientCfg* holder = Named(L"delta");
    CcfxInProcessClientCfg* waiting = Named(L"delta");
    Actor one, two;
    BOOL granted = 0;
    // Claims once per level on thread one, so with 3 levels a single end would not free the name,
    // but the release below must.
    for (int i = 0; i < levels; ++i) ASSERT_EQ(one.Do([&] { return Can(holder, &granted); }), S_OK);
    ASSERT_EQ(two.Do([&] { return Can(waiting, &granted); }), S_OK);
    ASSERT_EQ(granted, 0);
    // Thread two does not hold the claim, and a ClientTransactionComplete from it would be refused
    // with E_FAIL. Release is not bound to the holder's thread and drops all levels at once.
    two.Do([&] { return static_cast<HRESULT>(static_cast<IcfxConfiguration3*>(holder)->Release()); });
    // Asked once, without polling: the name must already be free when Release returns.
    ASSERT_EQ(two.Do([&] { return Can(waiting, &granted); }), S_OK);
    EXPECT_EQ(granted, 1);
    EXPECT_EQ(two.Do([&] { return waiting->ClientTransactionComplete(); }), S_OK);
    Release(waiting);
  }
}

// Another facade's creation waits on its thread until the holder commits or
// reverts; what the holder made is then committed or gone.
TEST_F(TransactionTest, AGuardedOperationWaitsForTheHoldersEnd) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "Commit" : "Revert");
    CcfxInProcessClientCfg* holder = Named(L"epsilon");
    Actor one, two;
    IcfxObject* made = nullptr;
    // The first guarded operation takes the server's lock for this facade, and the lock stays held
    // after the call returns, until the commit or revert below.
    ASSERT_EQ(
        one.Do([&] { return static_cast<IcfxStorage*>(holder)->CreateInstance(CoreClassGuid(kDeviceID), 1, &made); }),
        S_OK);
    ASSERT_TRUE(IsClientObject(made));
    // The id is read before the wrapper is released, since the lookup after the commit or revert
    // needs it. Releasing the wrapper neither undoes the creation nor gives the lock back.
    const cfxID madeID = IdOf(made);
    made->Release();
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(holder)));
    IcfxObject* waited = nullptr;
    // Started without waiting, because this call cannot finish until thread one ends its
    // transaction. It writes waited by reference, so the variable may be read only after the
    // future is ready.
    std::future<HRESULT> second =
        two.Start([&] { return client->CreateInstance(CoreClassGuid(kDeviceID), 1, &waited); });
    // Without this wait, Pending could hold simply because thread two had not yet made its call.
    ASSERT_TRUE(WaitUntil([&] { return Waiters() == 1; }));
    EXPECT_TRUE(Pending(second));
    const HRESULT ended = one.Do([&] {
      return commit ? static_cast<IcfxStorage*>(holder)->Commit(0, nullptr)
                    : static_cast<IcfxStorage*>(holder)->Revert();
    });
    EXPECT_EQ(ended, S_OK);
    ASSERT_TRUE(Ready(second));
    EXPECT_EQ(second.get(), S_OK);
    // The lock passes straight to the waiting facade, whose creation then succeeds and keeps it
    // until the Revert below.
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID()));
    IcfxObject* found = nullptr;
    // Looks the first object up by id: found after a commit, gone after a revert. The lookup is
    // answered while the second facade still holds the lock.
    EXPECT_EQ(SUCCEEDED(config->GetObject(madeID, &found)), commit);
    if (found != nullptr) found->Release();
    waited->Release();
    // Undoes the second creation and frees the lock, so the next round starts with no holder.
    EXPECT_EQ(two.Do([&] { return client->Revert(); }), S_OK);
    EXPECT_TRUE(cfxIsNilGuid(Holder()));
    EXPECT_TRUE(Delivered());
    Release(holder);
  }
}

// While an expert is past due every guarded operation is refused at once, the
// lock neither taken nor waited for.
TEST_F(TransactionTest, APastDueExpertRefusesGuardedOperationsWithoutTheLock) {
  // A limit of 1 second makes the blocked expert past due soon enough for the polling below.
  ConfigurationTestAccess::SetWatchdogSeconds(*configuration, 1);
  script.SetStep(catalogue::kPlain, "Synchronize", {expertscript::Action::kBlock, S_OK});
  CcfxInProcessClientCfg* runner = MakeFacade();
  Actor one;
  std::future<HRESULT> run =
      one.Start([&] { return static_cast<IcfxConfiguration3*>(runner)->RunResourceExperts(0, nullptr); });
  // The expert must be inside its blocked step first; from then on the runner holds the lock until
  // script.Open.
  ASSERT_TRUE(WaitUntil([&] { return script.Blocked() == 1; }));
  IcfxServerStatus* status = nullptr;
  ASSERT_EQ(configuration->QueryInterface(IID_IcfxServerStatus, reinterpret_cast<void**>(&status)), S_OK);
  // Being blocked is not yet being past due. The status word turns nonzero only once the server
  // reports the expert, and guarded calls made before that could wait for the lock instead of
  // being refused.
  ASSERT_TRUE(WaitUntil([&] {
    uint32_t word = 0;
    status->GetExpertStatus(&word);
    return word != 0;
  }));
  status->Release();

  const cfxID device = NewObject();
  IcfxObject* wrapper = Wrapped(device);
  cfxID ids[1] = {device};
  // A marker rather than null, so that the checks after the loop notice a refused call that writes
  // anything to its output, even a null.
  IcfxObject* out = kUntouched;
  IcfxObject* outs[1] = {kUntouched};
  // These run on the test's own thread, which is also the one that calls script.Open. A call that
  // waited for the lock would therefore hold up the very step that frees it.
  const std::pair<const char*, std::function<HRESULT()>> refused[] = {
      {"CreateInstance", [&] { return client->CreateInstance(CoreClassGuid(kDeviceID), 1, &out); }},
      {"CreateInstances", [&] { return client->CreateInstances(CoreClassGuid(kDeviceID), 1, outs); }},
      {"RemoveObject", [&] { return client->RemoveObject(device, nullptr); }},
      {"RemoveObjects", [&] { return client->RemoveObjects(1, ids); }},
      {"RemoveObjectByClass", [&] { return clientFast->RemoveObjectByClass(CoreClassGuid(kDeviceID), device); }},
      {"RemoveObject of a wrapper", [&] { return clientFast->RemoveObject(wrapper); }},
      {"RemoveObjects of wrappers", [&] { return clientFast->RemoveObjects(1, &wrapper); }},
      {"Revert", [&] { return client->Revert(); }},
      {"Commit", [&] { return client->Commit(0, nullptr); }},
      {"ImportFromFile", [&] { return client->ImportFromFile(L"none.cfx"); }},
      {"RunResourceExpertsForObjects", [&] { return client->RunResourceExpertsForObjects(0, nullptr, 0, nullptr); }},
  };
  for (const auto& [name, call] : refused) {
    EXPECT_EQ(call(), CFX_E_ERRORINFO) << name;
    EXPECT_TRUE(cfxIsEqualGuid(Holder(), FacadeID(runner))) << name;
  }
  EXPECT_EQ(out, kUntouched);
  EXPECT_EQ(outs[0], kUntouched);
  // Lets the blocked expert finish; the run cannot become ready before this.
  script.Open();
  ASSERT_TRUE(Ready(run));
  EXPECT_TRUE(SUCCEEDED(run.get()));
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "the run gave the lock back";
  wrapper->Release();
  EXPECT_TRUE(Delivered());
  Release(runner);
}

// Bad arguments and an unknown class must leave the lock free, just as a count of zero does. Only
// the batch of two that succeeds has anything to revert.
TEST_F(TransactionTest, CreateInstancesOfNothingTakesNoLock) {
  IcfxObject* outs[2] = {kUntouched, kUntouched};
  EXPECT_EQ(client->CreateInstances(CoreClassGuid(kDeviceID), 0, outs), S_FALSE);
  EXPECT_EQ(outs[0], kUntouched);
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  EXPECT_EQ(client->CreateInstances(CoreClassGuid(kDeviceID), 2, nullptr), E_POINTER);
  EXPECT_EQ(client->CreateInstance(CoreClassGuid(kDeviceID), 1, nullptr), E_POINTER);
  // The batch must fail with the same code as a single creation. The single call may write
  // outs[1], so only outs[0] can show that the batch left its output alone.
  EXPECT_EQ(client->CreateInstances(kUnknownClass, 2, outs), client->CreateInstance(kUnknownClass, 1, &outs[1]));
  EXPECT_EQ(outs[0], kUntouched) << "a failed batch hands out nothing";
  EXPECT_TRUE(cfxIsNilGuid(Holder())) << "nothing was made";
  ASSERT_EQ(client->CreateInstances(CoreClassGuid(kDeviceID), 2, outs), S_OK);
  EXPECT_FALSE(cfxIsEqualGuid(IdOf(outs[0]), IdOf(outs[1])));
  for (IcfxObject* each : outs) {
    EXPECT_TRUE(IsClientObject(each));
    each->Release();
  }
  EXPECT_EQ(client->Revert(), S_OK);
}

// An import the server refuses (this storage takes none) changes nothing and gives
// the lock back.
TEST_F(TransactionTest, ARefusedImportGivesTheLockBack) {
  EXPECT_TRUE(FAILED(client->ImportFromFile(L"nowhere.cfx")));
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
}

// With CFX_MODE_CLIENTGROUP the server's active group is the client name during a
// commit on the transaction's thread and nothing afterwards; a commit on another
// thread of the facade, or of a facade without the mode, sets none.
TEST_F(TransactionTest, ACommitOnTheTransactionsThreadRunsUnderItsGroup) {
  // Reset to "unset" before each commit, so a row that expects an empty group fails if the
  // expert's step did not run at all.
  std::wstring seen = L"unset";
  script.SetChange([&](IUnknown*) {
    seen = configuration->ActiveGroupName();
    return S_OK;
  });
  script.SetStep(catalogue::kDeviceA, "Add", {expertscript::Action::kChange, S_OK});
  ListMarks marks;
  IcfxChangeListSource* source = nullptr;
  ASSERT_EQ(configuration->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source)), S_OK);
  ASSERT_EQ(source->AddNotifier(&marks), S_OK);
  CcfxInProcessClientCfg* grouped = Named(L"zeta", CFX_MODE_CLIENTGROUP);
  CcfxInProcessClientCfg* plain = Named(L"eta");
  Actor one, two;
  BOOL granted = 0;
  // Both claims sit on thread one at the same time; the names differ, so neither refuses the
  // other. The plain facade claims too, which leaves the missing mode as the only reason its
  // commit has no group.
  ASSERT_EQ(one.Do([&] { return Can(grouped, &granted); }), S_OK);
  ASSERT_EQ(one.Do([&] { return Can(plain, &granted); }), S_OK);
  const struct {
    const char* name;
    CcfxInProcessClientCfg* facade;
    Actor* thread;
    const wchar_t* group;
    uint32_t cookie;
  } commits[] = {
      {"on the transaction's thread", grouped, &one, L"zeta", 1},
      {"on another thread", grouped, &two, L"", 0},
      {"without the mode", plain, &one, L"", 0},
  };
  for (size_t i = 0; i < std::size(commits); ++i) {
    const auto& row = commits[i];
    seen = L"unset";
    IcfxObject* made = nullptr;
    // Creation and commit share one Do, so both run on the row's thread, and a failed creation is
    // reported without committing.
    ASSERT_EQ(row.thread->Do([&] {
      const HRESULT created = static_cast<IcfxStorage*>(row.facade)->CreateInstance(CoreClassGuid(kDeviceID), 1, &made);
      return FAILED(created) ? created : static_cast<IcfxStorage*>(row.facade)->Commit(0, nullptr);
    }),
              S_OK)
        << row.name;
    made->Release();
    EXPECT_EQ(seen, row.group) << row.name;
    EXPECT_EQ(configuration->ActiveGroupName(), L"") << row.name << ": cleared";
    // The committed list carries the group and the client's next number.
    const auto heard = marks.Await(i + 1);
    ASSERT_EQ(heard.size(), i + 1) << row.name;
    EXPECT_EQ(heard[i].first, row.group) << row.name;
    EXPECT_EQ(heard[i].second, row.cookie) << row.name;
  }
  // The notifier lives on this test's stack and must be unhooked before it goes.
  EXPECT_EQ(source->RemoveNotifier(&marks), S_OK);
  source->Release();
  EXPECT_EQ(one.Do([&] { return grouped->ClientTransactionComplete(); }), S_OK);
  EXPECT_EQ(one.Do([&] { return plain->ClientTransactionComplete(); }), S_OK);
  EXPECT_TRUE(Delivered());
  Release(grouped);
  Release(plain);
}

// Two grouped facades committing at once on their transactions' threads: every
// commit runs under its own client's group, never the other's.
TEST_F(TransactionTest, TwoFacadesCommittingAtOnceNeverSwapGroups) {
  std::mutex seenMutex;
  std::vector<std::pair<pthread_t, std::wstring>> seen;
  // Notes the thread along with the group, so each group can be matched to its committer
  // afterwards. The lock is needed because both committers may reach this callback.
  script.SetChange([&](IUnknown*) {
    const std::lock_guard hold(seenMutex);
    seen.emplace_back(pthread_self(), configuration->ActiveGroupName());
    return S_OK;
  });
  script.SetStep(catalogue::kDeviceA, "Add", {expertscript::Action::kChange, S_OK});
  const wchar_t* names[2] = {L"iota", L"kappa"};
  CcfxInProcessClientCfg* facades[2] = {Named(names[0], CFX_MODE_CLIENTGROUP), Named(names[1], CFX_MODE_CLIENTGROUP)};
  pthread_t threads[2] = {};
  std::atomic<int> failures{0};
  constexpr int kCommits = 5;
  std::vector<std::thread> committers;
  for (int f = 0; f < 2; ++f) {
    // The index is captured by value because the loop changes it while the thread runs. Everything
    // else is shared by reference and stays alive until the joins below.
    committers.emplace_back([&, f] {
      threads[f] = pthread_self();
      IcfxStorage* storage = static_cast<IcfxConfiguration3*>(facades[f]);
      BOOL granted = 0;
      // Failures are counted in an atomic and checked once after the joins, so a failed step does
      // not stop the other committer.
      if (FAILED(facades[f]->CanClientTransact(&granted)) || granted == 0) ++failures;
      for (int i = 0; i < kCommits; ++i) {
        IcfxObject* made = nullptr;
        if (FAILED(storage->CreateInstance(CoreClassGuid(kDeviceID), 1, &made))) ++failures;
        if (made != nullptr) made->Release();
        if (FAILED(storage->Commit(0, nullptr))) ++failures;
      }
      if (FAILED(facades[f]->ClientTransactionComplete())) ++failures;
    });
  }
  // The joins come before any read of threads and seen, which the committers write.
  for (std::thread& committer : committers) committer.join();
  EXPECT_EQ(failures, 0);
  // Each commit adds one device, so two facades with 5 commits each must give exactly 10 entries.
  ASSERT_EQ(seen.size(), 2u * kCommits);
  for (const auto& [thread, group] : seen) {
    const int f = pthread_equal(thread, threads[0]) ? 0 : 1;
    // The line above takes any thread other than the first for the second, so this check catches
    // an entry that came from neither committer.
    EXPECT_TRUE(pthread_equal(thread, threads[f]));
    EXPECT_EQ(group, names[f]);
  }
  EXPECT_TRUE(Delivered());
  for (CcfxInProcessClientCfg* f : facades) Release(f);
}

// An expert run by the client transaction's thread hands its list out marked with
// the client name and the client's next number; one from another thread of the
// facade, unmarked.
TEST_F(TransactionTest, ExpertRunListsOfTheTransactionsThreadCarryItsGroupAndNumber) {
  ListMarks marks;
  IcfxChangeListSource* source = nullptr;
  ASSERT_EQ(configuration->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source)), S_OK);
  ASSERT_EQ(source->AddNotifier(&marks), S_OK);
  script.SetStep(catalogue::kPlain, "Synchronize", {expertscript::Action::kChange, S_OK});
  // The change makes an object so that each run has something to put in a list. The cast relies on
  // this step being handed a configuration as its subject.
  script.SetChange([&](IUnknown* subject) {
    IcfxObject* made = nullptr;
    const HRESULT result = static_cast<IcfxConfiguration*>(subject)->CreateInstance(CoreClassGuid(kDeviceID), 1, &made);
    if (made != nullptr) made->Release();
    return result;
  });
  CcfxInProcessClientCfg* grouped = Named(L"theta", CFX_MODE_CLIENTGROUP);
  IcfxConfiguration3* runs = grouped;
  Actor one, two;
  BOOL granted = 0;
  ASSERT_EQ(one.Do([&] { return Can(grouped, &granted); }), S_OK);
  // The number counts the client's lists: two runs on the claiming thread give 1 and then 2. The
  // run on thread two gets an empty group and 0, though it uses the same facade.
  const struct {
    Actor* thread;
    const wchar_t* group;
    uint32_t cookie;
  } rows[] = {{&one, L"theta", 1}, {&one, L"theta", 2}, {&two, L"", 0}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SUCCEEDED(rows[i].thread->Do([&] { return runs->RunResourceExperts(0, nullptr); })));
    const auto heard = marks.Await(i + 1);
    ASSERT_EQ(heard.size(), i + 1);
    EXPECT_EQ(heard[i].first, rows[i].group);
    EXPECT_EQ(heard[i].second, rows[i].cookie);
  }
  // Unlike a plain creation, an expert run gives the lock back by itself, with no commit or
  // revert.
  EXPECT_TRUE(cfxIsNilGuid(Holder()));
  EXPECT_EQ(one.Do([&] { return grouped->ClientTransactionComplete(); }), S_OK);
  EXPECT_TRUE(Delivered());
  EXPECT_EQ(source->RemoveNotifier(&marks), S_OK);
  source->Release();
  Release(grouped);
}

}  // namespace
}  // namespace cfxtest
