// Resource-expert runs on demand: two passes over the chosen experts, each call
// watched. A successful expert's changes are taken (and so made durable) at once
// and nested in the run's list; a failed one's, or one whose take failed, are
// reverted. The removed objects are purged once at the end.
#include <new>

#include "source/Common/CcfxChangeList.h"
#include "source/Common/cfxErrors.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxTestPoint.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "support/Tracer.h"

namespace {

constexpr char kSigRun[] =
    "virtual HRESULT CcfxCfgConfiguration::RunResourceExperts(BOOL, BOOL, u32, cfxID*, u32, unsigned char*, "
    "IcfxChangeList**)";
constexpr cfxID kRunListID = {0x506ab4c2, 0x8c78, 0x48b4, {0xae, 0x66, 0xc2, 0x2c, 0x52, 0x7a, 0x2d, 0xc1}};
// A run with exactly this ID leaves the experts' changes pending.
constexpr cfxID kRunWithoutCommitID = {0xa613d960, 0x048f, 0x4055, {0x8e, 0x32, 0x29, 0xd7, 0xa8, 0x71, 0xdc, 0x1b}};
// The pass number drives the outer loop in RunExperts, so pass 0 reaches the whole set of experts
// before pass 1 begins.
constexpr uint32_t kPasses = 2;
constexpr cfxSynchronizationReason kReasonOnDemand = 1;

}  // namespace

HRESULT CcfxCfgConfiguration::RunResourceExperts(BOOL inProcessCaller, BOOL objects, uint32_t count, cfxID* ids,
                                                 uint32_t userDataSize, unsigned char* userData,
                                                 IcfxChangeList** changes) {
  if ((cfTraceGetFlags() & kCfTraceApi) != 0) {
    // The trace arguments hold addresses of variables, so each pointer parameter is first copied
    // into a const void* local that is still alive when Trace runs.
    const void* idsIn = ids;
    const void* dataIn = userData;
    const cfTraceArg args[] = {{"inProcessCaller", &inProcessCaller, cfTracePrintInt},
                               {"objects", &objects, cfTracePrintInt},
                               {"count", &count, cfTracePrintUInt},
                               {"ids", &idsIn, cfTracePrintPointer},
                               {"userDataSize", &userDataSize, cfTracePrintUInt},
                               {"userData", &dataIn, cfTracePrintPointer}};
    cfTracer::Trace(cfTracerX('>', kCfTraceApi, kSigRun, 6, args));
  }
  const HRESULT result = RunExperts(inProcessCaller, count, ids, userDataSize, userData, changes);
  if ((cfTraceGetFlags() & kCfTraceApi) != 0) {
    const int32_t printed = result;
    // A null changes gets this far, because RunExperts answers it with E_POINTER, so it must be
    // tested before it is read.
    const void* changesOut = changes != nullptr ? static_cast<const void*>(*changes) : nullptr;
    const cfTraceArg args[] = {{"result", &printed, cfTracePrintInt}, {"*changes", &changesOut, cfTracePrintPointer}};
    cfTracer::Trace(cfTracerX('<', kCfTraceApi, kSigRun, 2, args));
  }
  return result;
}

HRESULT CcfxCfgConfiguration::RunExperts(BOOL inProcessCaller, uint32_t count, cfxID* ids, uint32_t userDataSize,
                                         unsigned char* userData, IcfxChangeList** changes) {
  if (changes == nullptr) return E_POINTER;
  *changes = nullptr;
  // Null ids are accepted when count is 0; the expert lookup then gets both as they are.
  if (count != 0 && ids == nullptr) return E_POINTER;
  if (storage_ == nullptr) return E_FAIL;
  // The special ID counts only when it stands alone: with count 2 and this ID among them, changes
  // are taken as usual.
  const bool withoutCommit = count == 1 && cfxIsEqualGuid(ids[0], kRunWithoutCommitID);
  // This object is given expertsRunning_, the flag Revert() tests, and stays in scope until the
  // function returns, so it also covers the purge.
  const Operation operation(*this, expertsRunning_);
  if (FAILED(operation.Started())) return operation.Started();

  zk::qal::Vector<CcfxCfgResourceExpert*> experts;
  HRESULT result = expertManager_.GetResourceExperts(count, ids, false, experts);
  CcfxChangeList* run = nullptr;
  if (SUCCEEDED(result)) {
    // The list is made before an expert is called, so running out of memory here leaves the
    // storage untouched.
    if (!CFX_TEST_POINT_NT()) run = new (std::nothrow) CcfxChangeList(inProcessCaller ? 8 : 7, kRunListID, nullptr);
    if (run == nullptr) result = cfxOutOfMemory(kSigRun);
    else run->AddRef();
  }
  IcfxAtomicCommit* atomic = nullptr;
  if (run != nullptr && SUCCEEDED(storage_->QueryInterface(IID_IcfxAtomicCommit, reinterpret_cast<void**>(&atomic)))) {
    IcfxConfiguration* view = expertManager_.ExpertView();
    uint32_t failed = 0, succeeded = 0;
    HRESULT firstFailure = S_OK;
    bool stopped = false;
    for (uint32_t pass = 0; pass < kPasses && !stopped; ++pass) {
      for (CcfxCfgResourceExpert* expert : experts) {
        // RunWatched answers E_FAIL when the watchdog does not start, and an expert may answer the
        // same. This flag tells the two apart.
        bool called = false;
        HRESULT answer = RunWatched(expert, [&] {
          called = true;
          return expert->SynchronizeToConfiguration(view, pass, kReasonOnDemand, userDataSize, userData);
        });
        if (!called) {
          // No watchdog: no expert runs unwatched, and the run ends here.
          result = answer;
          stopped = true;
          break;
        }
        // The expert's answer is dropped here and both counters stay 0, so the result remains the
        // one from the expert lookup.
        if (withoutCommit) continue;
        if (SUCCEEDED(answer)) {
          IcfxChangeList* taken = nullptr;
          // The result of the take replaces the expert's answer, so a failed take goes down the
          // same revert path as a failed expert.
          answer = TakeChanges(&taken);
          if (taken != nullptr) {
            AppendExpertChanges(taken, expert, run);
            taken->Release();
          }
        }
        if (FAILED(answer)) {
          // This must go to the storage itself: the configuration's own Revert() answers S_OK and
          // does nothing while expertsRunning_ is set.
          storage_->Revert();
          if (failed++ == 0) firstFailure = answer;
        } else {
          ++succeeded;
        }
      }
    }
    // The counters count calls, not experts. Two experts over two passes make four calls; if one
    // fails, failed is 1 and succeeded is 3, giving CFX_S_SOMEEXPERTSFAILED. If all four fail, the
    // first failure is returned.
    if (!stopped && failed != 0) result = succeeded != 0 ? CFX_S_SOMEEXPERTSFAILED : firstFailure;
    // A run that called nobody has nothing to purge or commit.
    if (!stopped && !withoutCommit && !experts.empty()) {
      const HRESULT purged = Purge(atomic);
      if (FAILED(purged)) result = purged;
    }
    atomic->Release();
  }
  if (run != nullptr) {
    // QueryInterface gives the caller a reference and Release then drops the local one. The list
    // is handed out after failures and after a stopped run too, with whatever was taken until
    // then.
    run->QueryInterface(IID_IcfxChangeList, reinterpret_cast<void**>(changes));
    run->Release();
  }
  return result;
}
