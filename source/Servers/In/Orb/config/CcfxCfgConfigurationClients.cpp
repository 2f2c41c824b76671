// Client transactions, the clients' counters, the active group and the hand-over
// of a client's list to the storage's asynchronous delivery.
#include <algorithm>
#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"

using zk::qal::osdep::RecursiveMutexLock;

namespace {

// Keeps one record per client name, in which one process and thread at a time holds the client's
// transaction while others queue as waiters. A caller asks for the transaction, may ask again to
// nest, and ends it once per level; a refused caller keeps its place only by asking again. The
// record also carries the change count, which a commit raises for the group named as active before
// it passes its list to the storage for delivery. The records, the highest forgotten count and the
// active group share one mutex, which is taken before any of them is touched.
constexpr char kSigIsAvailable[] =
    "virtual HRESULT CcfxCfgConfiguration::IsClientTransactionAvailable(const wchar_t*, uint32_t, uint32_t, BOOL*, uint32_t*)";
constexpr char kSigEnd[] = "virtual HRESULT CcfxCfgConfiguration::EndClientTransaction2(const wchar_t*, uint32_t, uint32_t, BOOL)";
constexpr char kSigGetCount[] = "virtual HRESULT CcfxCfgConfiguration::GetClientTransactionCount(const wchar_t*, uint32_t*)";
constexpr char kSigIncrement[] =
    "HRESULT CcfxCfgConfiguration::IncrementClientTransactionCount(const wchar_t*, uint32_t*)";
constexpr char kSigLeave[] =
    "virtual HRESULT CcfxCfgConfiguration::LeaveClientTransactionLine(const wchar_t*, uint32_t, uint32_t)";
constexpr char kSigForget[] = "virtual HRESULT CcfxCfgConfiguration::ForgetClientTransaction(const wchar_t*)";
constexpr char kSigSetActiveGroup[] = "virtual HRESULT CcfxCfgConfiguration::SetActiveGroup(const wchar_t*)";

// Runs `step` with the client's name (null is the empty name); the name's
// allocation failing is reported and answers E_OUTOFMEMORY.
template <class Step>
HRESULT WithClientName(const wchar_t* client, const char* signature, Step step) {
  // The try also covers the step, so running out of memory while adding a record or a waiter is
  // answered the same way and no exception leaves the interface method.
  try {
    const zk::qal::String name(client);
    return step(name);
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
}

}  // namespace

// Grants, nests or refuses the transaction without ever blocking: a refused caller has to call
// again. An unknown name gets a record already held by the caller.
HRESULT CcfxCfgConfiguration::IsClientTransactionAvailable(const wchar_t* client, uint32_t process, uint32_t thread,
                                                           BOOL* available, uint32_t* out) {
  if (available == nullptr || out == nullptr) return E_POINTER;
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigIsAvailable, [&](const zk::qal::String& name) {
    auto found = clientTransactions_.find(name);
    if (found == clientTransactions_.end()) {
      CFX_TEST_POINT();
      // A group made again after it was forgotten counts on from the highest
      // count forgotten, so that no change number repeats while the service runs.
      // Nothing was committed in it yet: the caller has nothing to catch up with
      // (a number it never saw would hold it for good).
      clientTransactions_.emplace(name,
                                  ClientTransaction{true, process, thread, 0, forgottenCount_, {}, forgottenCount_});
      *out = 0;
      *available = 1;
      return S_OK;
    }
    ClientTransaction& record = found->second;
    // Being free is not enough: an earlier waiter that has not lapsed goes first, and TakesTurn
    // then queues this caller.
    if (!record.active && TakesTurn(record, process, thread)) {
      record.active = true;
      record.process = process;
      record.thread = thread;
      *out = record.CatchUpTo();
      *available = 1;
      return S_OK;
    }
    // The holder asking again goes one level deeper. Asked twice, nesting is 1, so the first
    // nested end only brings it back to 0 and the second one frees the record.
    if (record.active && record.process == process && record.thread == thread) {
      ++record.nesting;
      *out = record.CatchUpTo();
      *available = 1;
      return CFX_S_ALREADYREGISTERED;
    }
    if (record.active) TakesTurn(record, process, thread);  // in line behind the holder
    *available = 0;
    // A refusal is a success code too: the caller must read available, and out keeps whatever it
    // held.
    return S_OK;
  });
}

// Answers whether the asker may take the record now; otherwise it joins the line or renews its
// place. It leaves active, process and thread for the caller to set.
bool CcfxCfgConfiguration::TakesTurn(ClientTransaction& record, uint32_t process, uint32_t thread) {
  const auto now = std::chrono::steady_clock::now();
  // Waiters that stopped asking are dropped first, so that they cannot block the line. This must
  // come before the search, since erasing invalidates iterators.
  std::erase_if(record.waiters, [&](const ClientWaiter& waiter) { return now - waiter.asked > kClientTurnLapse; });
  const auto asker = std::find_if(record.waiters.begin(), record.waiters.end(), [&](const ClientWaiter& waiter) {
    return waiter.process == process && waiter.thread == thread;
  });
  // With A and B waiting on a free record, B is refused until A has taken its turn or lapsed.
  if (!record.active && (record.waiters.empty() || asker == record.waiters.begin())) {
    if (asker != record.waiters.end()) record.waiters.erase(asker);
    return true;
  }
  // Only the time is renewed, so asking often does not cost a waiter its position.
  if (asker != record.waiters.end())
    asker->asked = now;
  else
    record.waiters.push_back(ClientWaiter{process, thread, now});  // may throw std::bad_alloc: nothing changed
  return false;
}

HRESULT CcfxCfgConfiguration::EndClientTransaction(const wchar_t* client, uint32_t process, uint32_t thread) {
  // Through the virtual table, so that an override of the nested end is honoured.
  IcfxServerSynchronizedConfiguration2* self = this;
  return self->EndClientTransaction2(client, process, thread, 1);
}

// With nested set, only the holder may end, one level per call. With nested zero, the record is
// freed at once, whatever its depth and owner. Waiters stay in line, and the first of them gets
// the record when it next asks.
HRESULT CcfxCfgConfiguration::EndClientTransaction2(const wchar_t* client, uint32_t process, uint32_t thread,
                                                    BOOL nested) {
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigEnd, [&](const zk::qal::String& name) {
    auto found = clientTransactions_.find(name);
    if (found == clientTransactions_.end()) return S_FALSE;
    ClientTransaction& record = found->second;
    if (nested) {
      if (record.process != process || record.thread != thread) return E_FAIL;
      if (record.nesting > 0) {
        --record.nesting;
        return S_OK;
      }
    }
    record.active = false;
    record.process = 0;
    record.thread = 0;
    record.nesting = 0;
    return S_OK;
  });
}

bool CcfxCfgConfiguration::LeaveLine(ClientTransaction& record, uint32_t process, uint32_t thread) {
  return std::erase_if(record.waiters, [&](const ClientWaiter& waiter) {
           return waiter.process == process && waiter.thread == thread;
         }) != 0;
}

// Lets a waiter give up its place at once instead of holding up those behind it until it lapses.
// S_FALSE means it was not in line; a held transaction is not ended by this.
HRESULT CcfxCfgConfiguration::LeaveClientTransactionLine(const wchar_t* client, uint32_t process, uint32_t thread) {
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigLeave, [&](const zk::qal::String& name) {
    const auto found = clientTransactions_.find(name);
    return found != clientTransactions_.end() && LeaveLine(found->second, process, thread) ? S_OK : S_FALSE;
  });
}

// An unknown client answers S_FALSE with a count of 0.
HRESULT CcfxCfgConfiguration::GetClientTransactionCount(const wchar_t* client, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigGetCount, [&](const zk::qal::String& name) {
    auto found = clientTransactions_.find(name);
    if (found == clientTransactions_.end()) return S_FALSE;
    *count = found->second.count;
    return S_OK;
  });
}

// Raises the change count, not the nesting depth.
HRESULT CcfxCfgConfiguration::AddClientTransactionLevel(const wchar_t* client, uint32_t* count) {
  return IncrementClientTransactionCount(client, count);
}

HRESULT CcfxCfgConfiguration::ForgetClientTransaction(const wchar_t* client) {
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigForget, [&](const zk::qal::String& name) {
    const auto found = clientTransactions_.find(name);
    // A held record stays, since its holder still has to end it.
    if (found == clientTransactions_.end() || found->second.active) return S_FALSE;
    // Forgetting groups with counts 5 and then 3 leaves 5 here, so a group made next starts at 5
    // and its first increment gives 6.
    forgottenCount_ = std::max(forgottenCount_, found->second.count);
    clientTransactions_.erase(found);
    return S_OK;
  });
}

HRESULT CcfxCfgConfiguration::IncrementClientTransactionCount(const wchar_t* client, uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  const RecursiveMutexLock hold(clientMutex_);
  return WithClientName(client, kSigIncrement, [&](const zk::qal::String& name) {
    auto found = clientTransactions_.find(name);
    if (found == clientTransactions_.end()) return S_FALSE;
    uint32_t& value = found->second.count;
    // 0xFFFFFFFF is never handed out: 0xFFFFFFFD goes to 0xFFFFFFFE, and the next step is 0.
    value = value + 1 == 0xFFFFFFFFu ? 0 : value + 1;
    *count = value;
    return S_OK;
  });
}

HRESULT CcfxCfgConfiguration::SetActiveGroup(const wchar_t* group) {
  // Under the mutex the commit copies the name under, so that it never reads a
  // freed one.
  const RecursiveMutexLock hold(clientMutex_);
  // The old name goes first, so a failed assignment leaves no active group rather than the
  // previous one.
  activeGroup_.clear();
  activeGroup_.shrink_to_fit();
  if (group == nullptr || *group == L'\0') return S_OK;
  try {
    if (CFX_TEST_POINT_NT()) throw std::bad_alloc();
    activeGroup_.assign(group);
  } catch (const std::bad_alloc&) {
    activeGroup_.clear();
    return cfxOutOfMemory(kSigSetActiveGroup);
  }
  return S_OK;
}

// Returns a copy made under the mutex. The copy can throw std::bad_alloc, which the caller has to
// catch.
std::wstring CcfxCfgConfiguration::ActiveGroupName() const {
  const RecursiveMutexLock hold(clientMutex_);
  return activeGroup_;
}

HRESULT CcfxCfgConfiguration::NotifyChangesAsync(IcfxChangeList* list) {
  if (storage_ == nullptr) return E_FAIL;
  if (list == nullptr) return E_POINTER;
  IcfxAsyncChangeNotifier* notifier = nullptr;
  // A storage without this interface answers with the query's error, and nothing is delivered. The
  // reference gained here is released once the list is handed over.
  HRESULT result = storage_->QueryInterface(IID_IcfxAsyncChangeNotifier, reinterpret_cast<void**>(&notifier));
  if (FAILED(result)) return result;
  result = notifier->NotifyChangesAsync(list);
  notifier->Release();
  return result;
}
