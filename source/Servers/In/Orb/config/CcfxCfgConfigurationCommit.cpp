// The commit: the clients' pending changes (Commit) or a caller's list
// (CommitChanges) pass through the experts cycle after cycle, then the removed
// objects are purged and only then is anything delivered.
//
// What is durable when: the whole commit is one database transaction that the
// storage holds open. The hand-over and the takes after expert calls move lists
// only; the purge and one durable commit end it. A failed cycle, purge or commit
// rolls the transaction back to the last commit, so the file holds the state
// before the commit or after it, whole, and the answer says which.
#include <new>
#include <string>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigCommit[] = "virtual HRESULT CcfxCfgConfiguration::Commit(u32, IcfxError**)";
constexpr char kSigCommitChanges[] =
    "virtual HRESULT CcfxCfgConfiguration::CommitChanges(IcfxChangeList*, IcfxChangeList**)";
constexpr cfxID kCascadeListID = {0x19b80bf0, 0xf876, 0x43d3, {0xb7, 0xdc, 0x41, 0x06, 0x31, 0xf7, 0x77, 0x64}};

}  // namespace

bool CcfxCfgConfiguration::Busy() const {
  return commitRunning_.load(std::memory_order_acquire) || expertsRunning_.load(std::memory_order_acquire) ||
         importRunning_.load(std::memory_order_acquire);
}

bool CcfxCfgConfiguration::ReachesNoExpert(IcfxChangeList* list) {
  auto* own = dynamic_cast<CcfxChangeList*>(list);
  if (own == nullptr || FAILED(own->Lock(1))) return false;
  const bool addsAndRemovesOnly = own->Modifies().empty() && own->CompositeRecords().empty();
  own->Lock(0);
  // Asked with the list's lock let go: the registrar takes locks of its own.
  return addsAndRemovesOnly && !expertManager_.HasResourceExpertComponents();
}

HRESULT CcfxCfgConfiguration::CascadeLoop(IcfxChangeList* first, IcfxChangeList* cascade) {
  HRESULT result = S_OK;
  IcfxChangeList* current = first;
  current->AddRef();
  for (uint32_t cycle = 0; current->HasChanges() == S_OK; ++cycle) {
    if (cycle == kMaxCascadeCycles) {
      if ((cfTraceGetFlags() & kCfTraceFailure) != 0)
        cfTraceMessage(' ', "the experts' changes did not settle: the commit is undone", false);
      result = E_FAIL;
      break;
    }
    if (ReachesNoExpert(current)) break;
    IcfxChangeList* next = nullptr;
    expertsRunning_.store(true, std::memory_order_release);
    result = current->CascadeChanges(static_cast<IcfxChangeCascader*>(this), &next);
    expertsRunning_.store(false, std::memory_order_release);
    if (FAILED(result)) {
      cfxReleaseIf(next);
      break;
    }
    // Lookups answer S_FALSE for objects without experts: not the commit's answer.
    result = S_OK;
    if (next == nullptr) break;
    if (next->HasChanges() == S_OK) {
      result = (current == first ? cascade : current)->AppendChanges(next);
      if (FAILED(result)) {
        next->Release();
        break;
      }
    }
    current->Release();
    current = next;
  }
  current->Release();
  return result;
}

HRESULT CcfxCfgConfiguration::PurgeAndCommit(IcfxAtomicCommit* atomic, IcfxHeldTransaction* held) {
  // The point stands for a disk that fills up at the purge.
  HRESULT result =
      cfxTestHook("CcfxCfgConfiguration::Purge") != 0 ? CFX_E_DISKFULL : atomic->PurgeRemovedObjects();
  if (FAILED(result)) {
    held->EndTransaction(0);
    return result;
  }
  cfxTestHook("CcfxCfgConfiguration::Durable");
  // A commit that fails has rolled the transaction back already.
  result = held->EndTransaction(1);
  if (SUCCEEDED(result)) cfxTestHook("CcfxCfgConfiguration::Committed");
  return result;
}

HRESULT CcfxCfgConfiguration::Purge(IcfxAtomicCommit* atomic) {
  // The point stands for a disk that fills up at the purge.
  const HRESULT purged =
      cfxTestHook("CcfxCfgConfiguration::Purge") != 0 ? CFX_E_DISKFULL : atomic->PurgeRemovedObjects();
  if (FAILED(purged)) storage_->Revert();
  return purged;
}

HRESULT CcfxCfgConfiguration::RecordUnderActiveGroup(IcfxChangeList* list) {
  std::wstring group;
  try {
    group = ActiveGroupName();
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(kSigCommit);
  }
  if (group.empty() || list->HasChanges() != S_OK) return S_OK;
  HRESULT result = list->SetGroupName(group.c_str());
  if (FAILED(result)) return result;
  uint32_t count = 0;
  // S_FALSE when no client transaction has the group's name: the commit says so.
  result = IncrementClientTransactionCount(group.c_str(), &count);
  if (SUCCEEDED(result)) list->SetCookie(result == S_OK ? count : 0);
  return result;
}

HRESULT CcfxCfgConfiguration::Commit(uint32_t flags, IcfxError** error) {
  const bool traced = (cfTraceGetFlags() & kCfTraceApi) != 0;
  if (traced) {
    const cfTraceArg args[] = {{"flags", &flags, cfTracePrintUInt}};
    cfTracer::Trace(cfTracerX('>', kCfTraceApi, kSigCommit, 1, args));
  }
  if (storage_ == nullptr) return E_FAIL;
  // Read without the quantum lock: a commit from an expert during a cascade, or
  // from another thread while changes are applied, leaves its changes pending.
  if (Busy()) return CFX_S_COMMITSKIPPED;
  const HRESULT result = CommitPending();
  if (traced) {
    const int32_t printed = result;
    const void* errorOut = error != nullptr ? static_cast<const void*>(*error) : nullptr;
    const cfTraceArg args[] = {{"result", &printed, cfTracePrintInt}, {"*error", &errorOut, cfTracePrintPointer}};
    cfTracer::Trace(cfTracerX('<', kCfTraceApi, kSigCommit, 2, args));
  }
  return result;
}

HRESULT CcfxCfgConfiguration::CommitPending() {
  const Operation operation(*this, commitRunning_);
  HRESULT result = operation.Started();
  if (FAILED(result)) return result;
  IcfxAtomicCommit* atomic = nullptr;
  IcfxHeldTransaction* held = nullptr;
  IcfxChangeList* pending = nullptr;
  CcfxChangeList* cascade = nullptr;
  result = storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic));
  if (SUCCEEDED(result)) result = storage_->QueryInterface(IID_IcfxHeldTransaction, reinterpret_cast<void**>(&held));
  if (SUCCEEDED(result)) {
    if (!CFX_TEST_POINT_NT()) cascade = new (std::nothrow) CcfxChangeList(8, kCascadeListID, nullptr);
    if (cascade == nullptr) result = cfxOutOfMemory(kSigCommit);
    else cascade->AddRef();
  }
  if (SUCCEEDED(result)) result = held->HoldTransaction();
  if (SUCCEEDED(result)) {
    cfxTestHook("CcfxCfgConfiguration::HandOver");
    result = atomic->CommitChanges(nullptr, &pending);
    if (SUCCEEDED(result) && pending != nullptr) result = CascadeLoop(pending, cascade);
    if (FAILED(result)) {
      cfxTestHook("CcfxCfgConfiguration::Rollback");
      held->EndTransaction(0);
    } else {
      result = PurgeAndCommit(atomic, held);
    }
    if (SUCCEEDED(result) && pending != nullptr) {
      // Committed whatever follows: the observers hear of it.
      cascade->CompactComposites();
      result = pending->AppendChanges(cascade);
      const HRESULT grouped = RecordUnderActiveGroup(pending);
      if (SUCCEEDED(result)) result = grouped;
      NotifyChangesAsync(pending);
    }
  }
  cfxReleaseIf(cascade);
  cfxReleaseIf(pending);
  cfxReleaseIf(held);
  cfxReleaseIf(atomic);
  return result;
}

HRESULT CcfxCfgConfiguration::CommitChanges(IcfxChangeList* list, IcfxChangeList** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (out != nullptr) *out = nullptr;
  if (list == nullptr) return E_POINTER;
  const Operation operation(*this, commitRunning_);
  HRESULT result = operation.Started();
  if (FAILED(result)) {
    // Refused (an expert's call inside a running operation): nothing applied.
    if (out != nullptr) list->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(out));
    return result;
  }

  IcfxAtomicCommit* atomic = nullptr;
  IcfxHeldTransaction* held = nullptr;
  CcfxChangeList* cascade = nullptr;
  result = storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic));
  if (SUCCEEDED(result)) result = storage_->QueryInterface(IID_IcfxHeldTransaction, reinterpret_cast<void**>(&held));
  if (SUCCEEDED(result)) {
    if (!CFX_TEST_POINT_NT()) cascade = new (std::nothrow) CcfxChangeList(7, kCascadeListID, nullptr);
    if (cascade == nullptr) result = cfxOutOfMemory(kSigCommitChanges);
    else cascade->AddRef();
  }
  if (SUCCEEDED(result)) result = held->HoldTransaction();
  if (SUCCEEDED(result)) {
    cfxTestHook("CcfxCfgConfiguration::HandOver");
    result = atomic->CommitChanges(list, nullptr);
    if (FAILED(result)) {
      // The application rolled back; the caller's list comes back for another try.
      held->EndTransaction(0);
      if (out != nullptr) list->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(out));
    } else {
      {
        const CcfxTimedPhase timed(kSigCommitChanges, "cfxin::CcfxCfgConfiguration::CascadeChangesTotal");
        result = CascadeLoop(list, cascade);
      }
      if (FAILED(result)) {
        cfxTestHook("CcfxCfgConfiguration::Rollback");
        held->EndTransaction(0);
      } else {
        result = PurgeAndCommit(atomic, held);
      }
      if (SUCCEEDED(result)) {
        if (cascade->HasChanges() == S_OK) cascade->CompactComposites();
        NotifyChangesAsync(list);
        NotifyChangesAsync(cascade);
      }
      if (out != nullptr) cascade->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(out));
    }
  }
  cfxReleaseIf(cascade);
  cfxReleaseIf(held);
  cfxReleaseIf(atomic);
  return result;
}
