// Client transactions of the server configuration: claims, nesting and ends as one
// script of calls, the clients' counters, the active group, and the hand-over of a
// client's list to the storage's asynchronous delivery.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "source/Common/cfxErrors.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "tests/source/Servers/In/Orb/objects/OrbTestPoints.h"

namespace cfxtest {
namespace {

using ClientTransactionTest = ConfigTest;

constexpr uint32_t P = 0xABCDEFCC, P2 = 7, T = 100, T2 = 200;
// What an output holds before a call that must not write it.
constexpr uint32_t kNotWritten = 0xDEADBEEF;

enum class Op { kClaim, kEnd, kEndWhoever, kCount, kIncrement };

struct Call {
  const char* what;
  Op op;
  const wchar_t* client;
  uint32_t process, thread;
  HRESULT result;
  int available;   // claims: 1 or 0; others: -1
  uint32_t count;  // kNotWritten when the call must leave it
};

TEST_F(ClientTransactionTest, ClaimsNestEndAndCountAsTheScriptSays) {
  const Call script[] = {
      {"first claim", Op::kClaim, L"A", P, T, S_OK, 1, 0},
      {"the holder again nests", Op::kClaim, L"A", P, T, CFX_S_ALREADYREGISTERED, 1, 0},
      {"another thread of the process", Op::kClaim, L"A", P, T2, S_OK, 0, kNotWritten},
      {"another process, same thread", Op::kClaim, L"A", P2, T, S_OK, 0, kNotWritten},
      {"another client is independent", Op::kClaim, L"B", P, T2, S_OK, 1, 0},
      {"a foreign nested end", Op::kEnd, L"A", P, T2, E_FAIL, -1, kNotWritten},
      {"the counter advances", Op::kIncrement, L"A", 0, 0, S_OK, -1, 1},
      {"and reads back", Op::kCount, L"A", 0, 0, S_OK, -1, 1},
      {"other clients' counters stay", Op::kCount, L"B", 0, 0, S_OK, -1, 0},
      {"the first end lowers the nesting", Op::kEnd, L"A", P, T, S_OK, -1, kNotWritten},
      {"still held", Op::kClaim, L"A", P, T2, S_OK, 0, kNotWritten},
      {"the second end frees it", Op::kEnd, L"A", P, T, S_OK, -1, kNotWritten},
      {"a freed record names nobody", Op::kEnd, L"A", P, T, E_FAIL, -1, kNotWritten},
      {"a new holder sees the count", Op::kClaim, L"A", P, T2, S_OK, 1, 1},
      {"a plain end frees whoever holds", Op::kEndWhoever, L"A", P2, T, S_OK, -1, kNotWritten},
      {"free, but kept for the longest waiter", Op::kClaim, L"A", P, T, S_OK, 0, kNotWritten},
      {"the longest waiter's turn", Op::kClaim, L"A", P2, T, S_OK, 1, 1},
      {"unknown: nested end", Op::kEnd, L"C", P, T, S_FALSE, -1, kNotWritten},
      {"unknown: plain end", Op::kEndWhoever, L"C", P, T, S_FALSE, -1, kNotWritten},
      {"unknown: count reads 0", Op::kCount, L"C", 0, 0, S_FALSE, -1, 0},
      {"unknown: increment writes nothing", Op::kIncrement, L"C", 0, 0, S_FALSE, -1, kNotWritten},
      {"names are exact", Op::kClaim, L"a", P2, T2, S_OK, 1, 0},
      {"a null name is the empty one", Op::kClaim, nullptr, P, T, S_OK, 1, 0},
      {"the empty name is that record", Op::kClaim, L"", P, T, CFX_S_ALREADYREGISTERED, 1, 0},
      {"and the null name ends it", Op::kEnd, nullptr, P, T, S_OK, -1, kNotWritten},
  };
  for (const Call& call : script) {
    SCOPED_TRACE(call.what);
    BOOL available = -1;
    uint32_t count = kNotWritten;
    HRESULT result = E_UNEXPECTED;
    switch (call.op) {
      case Op::kClaim:
        result = configuration->IsClientTransactionAvailable(call.client, call.process, call.thread, &available,
                                                             &count);
        break;
      case Op::kEnd: result = configuration->EndClientTransaction(call.client, call.process, call.thread); break;
      case Op::kEndWhoever:
        result = configuration->EndClientTransaction2(call.client, call.process, call.thread, 0);
        break;
      case Op::kCount: result = configuration->GetClientTransactionCount(call.client, &count); break;
      case Op::kIncrement: result = configuration->AddClientTransactionLevel(call.client, &count); break;
    }
    EXPECT_EQ(result, call.result);
    EXPECT_EQ(available, call.available);
    EXPECT_EQ(count, call.count);
  }
}

TEST_F(ClientTransactionTest, TheCounterSkipsItsLastValueAndWraps) {
  BOOL available = 0;
  uint32_t count = 0;
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, &available, &count), S_OK);
  const struct {
    uint32_t before, after;
  } rows[] = {{0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 0}, {0, 1}};
  for (const auto& row : rows) {
    ConfigurationTestAccess::SetClientCount(*configuration, L"A", row.before);
    EXPECT_EQ(configuration->IncrementClientTransactionCount(L"A", &count), S_OK);
    EXPECT_EQ(count, row.after) << row.before;
  }
  // Ends and new claims leave the counter alone.
  EXPECT_EQ(configuration->EndClientTransaction2(L"A", P, T, 0), S_OK);
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"A", P2, T2, &available, &count), S_OK);
  EXPECT_EQ(count, 1u);
}

// A group's record goes when no context uses it; made again (or another one
// made), it counts on from there, so no change number repeats while the
// service runs and a client that kept a number never takes a new one for old;
// until its first commit every claim names no number to catch up with (one no
// client of it ever saw would hold the claimant for good).
TEST_F(ClientTransactionTest, AForgottenGroupCountsOnFromWhereItWas) {
  BOOL available = 0;
  uint32_t count = 0;
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, &available, &count), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(configuration->IncrementClientTransactionCount(L"A", &count), S_OK);
  EXPECT_EQ(configuration->ForgetClientTransaction(L"A"), S_FALSE);  // held: kept
  ASSERT_EQ(configuration->EndClientTransaction2(L"A", P, T, 0), S_OK);
  EXPECT_EQ(configuration->ForgetClientTransaction(L"A"), S_OK);
  for (const wchar_t* group : {L"A", L"B"}) {
    // Each claim before its first commit, the second after the first ended.
    for (int claim = 0; claim < 2; ++claim) {
      ASSERT_EQ(configuration->IsClientTransactionAvailable(group, P, T, &available, &count), S_OK);
      EXPECT_EQ(count, 0u) << "nothing committed in it to catch up with; claim " << claim;
      ASSERT_EQ(configuration->EndClientTransaction2(group, P, T, 0), S_OK);
    }
    ASSERT_EQ(configuration->IncrementClientTransactionCount(group, &count), S_OK);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(configuration->IsClientTransactionAvailable(group, P2, T2, &available, &count), S_OK);
    EXPECT_EQ(count, 4u) << "its commit is caught up with";
    ASSERT_EQ(configuration->EndClientTransaction2(group, P2, T2, 0), S_OK);
  }
}

TEST_F(ClientTransactionTest, NullOutputsAreRefusedAndChangeNothing) {
  BOOL available = 0;
  uint32_t count = 0;
  EXPECT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, nullptr, &count), E_POINTER);
  EXPECT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, &available, nullptr), E_POINTER);
  EXPECT_EQ(configuration->GetClientTransactionCount(L"A", &count), S_FALSE) << "no record was made";
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, &available, &count), S_OK);
  EXPECT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T, nullptr, &count), E_POINTER);
  EXPECT_EQ(configuration->GetClientTransactionCount(L"A", nullptr), E_POINTER);
  EXPECT_EQ(configuration->AddClientTransactionLevel(L"A", nullptr), E_POINTER);
  EXPECT_EQ(configuration->GetClientTransactionCount(L"A", &count), S_OK);
  EXPECT_EQ(count, 0u) << "the counter moved";
  // A record that cannot be made is reported, and no claim is made.
  const std::string recording = orbtestpoints::OnePoint("TestHook", "CcfxCfgConfigurationClients.cpp", [&] {
    configuration->IsClientTransactionAvailable(L"probe", P, T, &available, &count);
  });
  orbtestpoints::ArmPoint(recording);
  EXPECT_EQ(configuration->IsClientTransactionAvailable(L"B", P, T, &available, &count), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_TRUE(orbtestpoints::TakeLockdown());
  EXPECT_EQ(configuration->GetClientTransactionCount(L"B", &count), S_FALSE);
  // The refused nested claim took no level: one end frees the claim.
  EXPECT_EQ(configuration->EndClientTransaction(L"A", P, T), S_OK);
  ASSERT_EQ(configuration->IsClientTransactionAvailable(L"A", P, T2, &available, &count), S_OK);
  EXPECT_EQ(available, 1);
}

TEST_F(ClientTransactionTest, TheActiveGroupIsSetClearedAndLostWhenItCannotBeCopied) {
  EXPECT_EQ(configuration->ActiveGroupName(), L"");
  const struct {
    const wchar_t* group;
    const wchar_t* active;
  } rows[] = {{L"Group one", L"Group one"}, {L"", L""}, {L"Two", L"Two"}, {nullptr, L""}, {L"x", L"x"}};
  for (const auto& row : rows) {
    EXPECT_EQ(configuration->SetActiveGroup(row.group), S_OK);
    EXPECT_EQ(configuration->ActiveGroupName(), row.active);
  }

  const std::string copying = orbtestpoints::OnePoint("TestHookNT", "CcfxCfgConfigurationClients.cpp",
                                                      [&] { configuration->SetActiveGroup(L"probe"); });
  orbtestpoints::ArmPoint(copying);
  EXPECT_EQ(configuration->SetActiveGroup(L"new"), E_OUTOFMEMORY);
  orbtestpoints::ArmPoint("none");
  EXPECT_TRUE(orbtestpoints::TakeLockdown()) << "the failure is reported";
  EXPECT_EQ(configuration->ActiveGroupName(), L"") << "neither the old group nor a part of the new one";
}

// Two threads of one client claim in turn: only one holds at a time, and a refused
// claim is retried until the other ends.
TEST_F(ClientTransactionTest, ClaimsFromTwoThreadsNeverOverlap) {
  constexpr int kRounds = 200;
  std::atomic<int> holders{0}, overlaps{0};
  std::atomic<bool> timedOut{false};
  auto worker = [&](uint32_t thread) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < kRounds && !timedOut; ++i) {
      BOOL available = 0;
      uint32_t count = 0;
      while (configuration->IsClientTransactionAvailable(L"shared", P, thread, &available, &count) == S_OK &&
             !available) {
        if (std::chrono::steady_clock::now() > deadline) {
          timedOut = true;
          return;
        }
        std::this_thread::yield();
      }
      if (holders.fetch_add(1) != 0) ++overlaps;
      uint32_t next = 0;
      configuration->IncrementClientTransactionCount(L"shared", &next);
      holders.fetch_sub(1);
      configuration->EndClientTransaction(L"shared", P, thread);
    }
  };
  std::thread first(worker, T), second(worker, T2);
  first.join();
  second.join();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(overlaps, 0);
  uint32_t count = 0;
  EXPECT_EQ(configuration->GetClientTransactionCount(L"shared", &count), S_OK);
  EXPECT_EQ(count, 2u * kRounds) << "an increment was lost";
}

// A reader copies the group while another thread replaces it: every copy is one of
// the names whole (under AddressSanitizer a read of a freed name ends the test).
TEST_F(ClientTransactionTest, TheGroupIsReadWholeWhileAnotherThreadReplacesIt) {
  const std::vector<std::wstring> names = {L"", L"short", std::wstring(300, L'g')};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 2000; ++i) configuration->SetActiveGroup(names[i % names.size()].c_str());
    done = true;
  });
  int torn = 0;
  while (!done) {
    const std::wstring copy = configuration->ActiveGroupName();
    if (copy != names[0] && copy != names[1] && copy != names[2]) ++torn;
  }
  setter.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(configuration->SetActiveGroup(nullptr), S_OK);
}

TEST_F(ClientTransactionTest, AClientListGoesToTheStoragesDeliveryNotToTheCommit) {
  CcfxCfgConfiguration* fresh = MakeConfiguration();
  FakeNotifier notifier;
  EXPECT_EQ(fresh->NotifyChangesAsync(nullptr), E_FAIL) << "without a storage";
  Destroy(fresh);
  EXPECT_EQ(configuration->NotifyChangesAsync(nullptr), E_POINTER);

  ASSERT_EQ(static_cast<IcfxChangeListSource*>(configuration)->AddNotifier(&notifier), S_OK);
  Create()->Release();
  IcfxChangeList* list = nullptr;
  ASSERT_EQ(storage->CommitChanges(nullptr, &list), S_OK);
  ASSERT_EQ(list->HasChanges(), S_OK);
  EXPECT_EQ(configuration->NotifyChangesAsync(list), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return notifier.heard == 1; })) << "the list was not delivered";
  ASSERT_EQ(notifier.Threads().size(), 1u);
  EXPECT_NE(notifier.Threads()[0], std::this_thread::get_id()) << "delivered on the caller's thread";
  list->Release();
  EXPECT_EQ(static_cast<IcfxChangeListSource*>(configuration)->RemoveNotifier(&notifier), S_OK);
  EXPECT_EQ(notifier.heard, 1);
}

}  // namespace
}  // namespace cfxtest
