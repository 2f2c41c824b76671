// The commit: the clients' pending changes (Commit) or a caller's list
// (CommitChanges) pass through the experts cycle after cycle, then the removed
// objects are purged and only then is anything delivered.
//
// What is durable when: the storage commits its database at the hand-over of the
// pending list and at every take of an expert's changes, so a crash mid-cascade
// leaves the steps taken so far in the file. A failed cycle therefore cannot just
// drop the lists: it reverts what the failing expert left pending, undoes every
// list already committed, newest first, and commits that undo. A purge that fails
// (a full disk) is rolled back and returned; nothing is delivered then.
#include <new>
#include <string>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxQuantumLock.h"
#include "source/Servers/In/Orb/storage/IcfxOrbStorage.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/TimingScope.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigCommit[] = "virtual HRESULT CcfxCfgConfiguration::Commit(u32, IcfxError**)";
constexpr char kSigCommitChanges[] =
    "virtual HRESULT CcfxCfgConfiguration::CommitChanges(IcfxChangeList*, IcfxChangeList**)";
constexpr cfxID kCascadeListID = {0x19b80bf0, 0xf876, 0x43d3, {0xb7, 0xdc, 0x41, 0x06, 0x31, 0xf7, 0x77, 0x64}};
constexpr uint32_t kCommitNoNotify = 0x8;

}  // namespace

bool CcfxCfgConfiguration::Busy() const {
  return commitRunning_.load(std::memory_order_acquire) || expertsRunning_.load(std::memory_order_acquire) ||
         importRunning_.load(std::memory_order_acquire);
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
      storage_->Revert();
      break;
    }
    IcfxChangeList* next = nullptr;
    expertsRunning_.store(true, std::memory_order_release);
    result = current->CascadeChanges(static_cast<IcfxChangeCascader*>(this), &next);
    expertsRunning_.store(false, std::memory_order_release);
    if (FAILED(result)) {
      // Undoes what the failing expert had changed since the last take.
      storage_->Revert();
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

HRESULT CcfxCfgConfiguration::UndoCommitted(IcfxChangeList* later, IcfxChangeList* earlier, HRESULT failure) {
  cfxTestHook("CcfxCfgConfiguration::Undo");
  IcfxChangeTarget* target = nullptr;
  HRESULT undone = storage_->QueryInterface(IID_IcfxChangeTarget, reinterpret_cast<void**>(&target));
  if (SUCCEEDED(undone)) {
    if (later != nullptr) undone = later->UndoChanges(target);
    if (SUCCEEDED(undone) && earlier != nullptr) undone = earlier->UndoChanges(target);
    target->Release();
  }
  // The undo is committed whatever it did, so nothing half undone stays pending
  // for another caller's commit; a failed undo is rolled back to what is durable.
  if (FAILED(undone)) storage_->Revert();
  const HRESULT committed = storage_->Commit(kCommitNoNotify, nullptr);
  if (FAILED(undone)) return undone;
  return FAILED(committed) ? committed : failure;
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
  const HRESULT locked = quantumLock_->QLock();
  if (FAILED(locked)) return locked;
  commitRunning_.store(true, std::memory_order_release);

  IcfxAtomicCommit* atomic = nullptr;
  IcfxChangeList* pending = nullptr;
  CcfxChangeList* cascade = nullptr;
  HRESULT result = storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic));
  if (SUCCEEDED(result)) {
    // Made before the hand-over, which would make the clients' changes durable.
    if (!CFX_TEST_POINT_NT()) cascade = new (std::nothrow) CcfxChangeList(8, kCascadeListID, nullptr);
    if (cascade == nullptr) result = cfxOutOfMemory(kSigCommit);
    else cascade->AddRef();
  }
  if (SUCCEEDED(result)) {
    cfxTestHook("CcfxCfgConfiguration::HandOver");
    result = atomic->CommitChanges(nullptr, &pending);
  }
  if (SUCCEEDED(result) && pending != nullptr) {
    result = CascadeLoop(pending, cascade);
    if (FAILED(result)) result = UndoCommitted(cascade, pending, result);
    else result = Purge(atomic);
    if (SUCCEEDED(result)) {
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
  cfxReleaseIf(atomic);
  commitRunning_.store(false, std::memory_order_release);
  quantumLock_->QUnlock();
  if (traced) {
    const int32_t printed = result;
    const void* errorOut = error != nullptr ? static_cast<const void*>(*error) : nullptr;
    const cfTraceArg args[] = {{"result", &printed, cfTracePrintInt}, {"*error", &errorOut, cfTracePrintPointer}};
    cfTracer::Trace(cfTracerX('<', kCfTraceApi, kSigCommit, 2, args));
  }
  return result;
}

HRESULT CcfxCfgConfiguration::CommitChanges(IcfxChangeList* list, IcfxChangeList** out) {
  if (storage_ == nullptr) return E_FAIL;
  if (out != nullptr) *out = nullptr;
  if (list == nullptr) return E_POINTER;
  const HRESULT locked = quantumLock_->QLock();
  if (FAILED(locked)) return locked;
  commitRunning_.store(true, std::memory_order_release);

  IcfxAtomicCommit* atomic = nullptr;
  CcfxChangeList* cascade = nullptr;
  HRESULT result = storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic));
  if (SUCCEEDED(result)) {
    if (!CFX_TEST_POINT_NT()) cascade = new (std::nothrow) CcfxChangeList(7, kCascadeListID, nullptr);
    if (cascade == nullptr) result = cfxOutOfMemory(kSigCommitChanges);
  }
  if (SUCCEEDED(result)) {
    cascade->AddRef();
    cfxTestHook("CcfxCfgConfiguration::HandOver");
    result = atomic->CommitChanges(list, nullptr);
    if (FAILED(result)) {
      // The caller's list comes back for another try.
      if (out != nullptr) list->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(out));
    } else {
      {
        const CcfxTimedPhase timed(kSigCommitChanges, "cfxin::CcfxCfgConfiguration::CascadeChangesTotal");
        result = CascadeLoop(list, cascade);
      }
      if (FAILED(result)) result = UndoCommitted(cascade, list, result);
      else result = Purge(atomic);
      if (SUCCEEDED(result)) {
        if (cascade->HasChanges() == S_OK) cascade->CompactComposites();
        NotifyChangesAsync(list);
        NotifyChangesAsync(cascade);
      }
      if (out != nullptr) cascade->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(out));
    }
  }
  cfxReleaseIf(cascade);
  cfxReleaseIf(atomic);
  commitRunning_.store(false, std::memory_order_release);
  quantumLock_->QUnlock();
  return result;
}
