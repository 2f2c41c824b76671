// The facade's life: construction, identity, reference counting and destruction;
// wrapping and unwrapping objects; the transaction lock.
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"

#include <cstdio>

#include "source/Common/CcfxChangeListNotifier.h"
#include "source/Common/CcfxObserverManager.h"
#include "source/Common/IcfxService.h"
#include "source/Common/cfxGuidText.h"
#include "source/Common/cfxMemory.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"
#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/config/CcfxCfgObject.h"
#include "source/Servers/In/Orb/objects/cfxOrbGuid.h"

extern "C" HRESULT cfxCreateGuid(cfxID* out);

using cfxclient::Checked;

bool cfxclient::FacadeEnded(const CcfxInProcessClientCfg* facade) { return facade->Ended(); }

CcfxInProcessClientCfg::CcfxInProcessClientCfg(const cfxStartupOptions* options, IcfxConfiguration* server,
                                               HRESULT& status)
    : server_(server) {
  static constexpr char kSignature[] =
      "CcfxInProcessClientCfg::CcfxInProcessClientCfg(cfxStartupOptions*, IcfxConfiguration*, HRESULT&)";
  status = cfxCreateGuid(&id_);
  if (FAILED(status)) return;
  if (options != nullptr && (options->flags & CFX_STARTUP_MODE) != 0) mode_ = options->mode;
  if (options != nullptr && (options->flags & CFX_STARTUP_CLIENTNAME) != 0 && options->clientName != nullptr) {
    status = cfxclient::Guarded(kSignature, [&] {
      if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(kSignature);
      clientName_ = options->clientName;
      return S_OK;
    });
    if (FAILED(status)) return;
  }
  if (server_ == nullptr) return;
  server_->QueryInterface(IID_IcfxTransactionLockCfg, reinterpret_cast<void**>(&serverLock_));
  // Every list the server commits reaches NotifyChanges through the notifier, which
  // holds this facade without a reference.
  notifier_ = cfxclient::Make<CcfxChangeListNotifier>(CFX_TEST_POINT_NT(), kSignature,
                                                      static_cast<IcfxChangeListNotifier*>(this));
  if (notifier_ == nullptr) {
    status = E_OUTOFMEMORY;
    return;
  }
  notifier_->AddRef();
  IcfxChangeListSource* source = nullptr;
  if (server_->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source)) == S_OK) {
    status = source->AddNotifier(notifier_);
    source->Release();
  }
}

CcfxInProcessClientCfg::~CcfxInProcessClientCfg() {
  // A facade whose construction failed never had a caller's release.
  if (!callersGone_.exchange(true, std::memory_order_acq_rel)) EndWork();
  if (serverLock_ != nullptr) serverLock_->Release();
  if (server_ != nullptr) server_->Release();
  if (notifier_ != nullptr) notifier_->Release();
}

void CcfxInProcessClientCfg::EndWork() {
  bool finish = false;
  {
    const std::lock_guard hold(changeMutex_);
    ended_.store(true, std::memory_order_release);
    // A modification still running on another thread finishes the work itself.
    finish = changesRunning_ == 0 && !finished_;
    if (finish) finished_ = true;
  }
  // First the notifier: the server delivers under the lock its removal takes, so
  // no delivery reaches this facade once it returns. A notifier that was never
  // registered is refused and left alone.
  if (server_ != nullptr && notifier_ != nullptr) {
    IcfxChangeListSource* source = nullptr;
    if (server_->QueryInterface(IID_IcfxChangeListSource, reinterpret_cast<void**>(&source)) == S_OK) {
      source->RemoveNotifier(notifier_);
      source->Release();
    }
  }
  // Stops the events thread, or lets it end by itself when this runs on it; the
  // lists still queued are dropped undelivered.
  delete observers_.exchange(nullptr, std::memory_order_acq_rel);
  {
    const std::lock_guard hold(transactionMutex_);
    if (transactionOpen_ && server_ != nullptr) {
      // Only this facade's own level: another facade of the same client name on
      // the same thread keeps the claim it holds beneath.
      IcfxServerSynchronizedConfiguration2* clients = nullptr;
      if (server_->QueryInterface(IID_IcfxServerSynchronizedConfiguration2, reinterpret_cast<void**>(&clients)) ==
          S_OK) {
        clients->EndClientTransaction2(clientName_.c_str(), kInProcessTag, transactionHolder_, 1);
        clients->Release();
      }
      transactionOpen_ = false;
    }
    LeaveClientLine();
  }
  if (finish) FinishWork();
}

void CcfxInProcessClientCfg::FinishWork() {
  if (serverLock_ == nullptr) return;
  // No modification can begin or run any more: the fields are this thread's.
  // Taken again first, which answers at once for its holder and marks this
  // thread, as the facade's own Revert does.
  if (ownChanges_ && server_ != nullptr && SUCCEEDED(serverLock_->GetTransactionLock(id_))) {
    const HRESULT reverted = server_->Revert();
    if ((cfTraceGetFlags() & kCfTraceFailure) != 0) {
      wchar_t* id = cfxGuidToString(id_);
      char text[160];
      std::snprintf(text, sizeof text,
                    "In process client configuration %ls released holding the transaction lock: its changes "
                    "reverted (0x%08X).",
                    id != nullptr ? id : L"?", static_cast<unsigned>(reverted));
      cfxFree(id);
      cfTraceMessage(' ', text, false);
    }
  }
  ownChanges_ = false;
  lockNeeded_ = false;
  // A lock this facade does not hold is answered S_FALSE and left alone.
  serverLock_->ReleaseTransactionLock(id_);
}

void CcfxInProcessClientCfg::Drop() {
  if (holds_.decrement() == 0) delete this;
}

HRESULT CcfxInProcessClientCfg::Deliveries::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!cfxIsEqualGuid(iid, IID_IUnknown) && !cfxIsEqualGuid(iid, IID_IcfxChangeNotify)) return E_NOINTERFACE;
  *out = static_cast<IcfxChangeNotify*>(this);
  AddRef();
  return S_OK;
}

uint32_t CcfxInProcessClientCfg::Deliveries::AddRef() {
  facade_->Hold();
  return 1;
}

uint32_t CcfxInProcessClientCfg::Deliveries::Release() {
  facade_->Drop();
  return 1;
}

HRESULT CcfxInProcessClientCfg::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  IUnknown* answer = nullptr;
  if (cfxIsEqualGuid(iid, IID_IUnknown) || cfxIsEqualGuid(iid, IID_IcfxStorage) ||
      cfxIsEqualGuid(iid, IID_IcfxConfiguration) || cfxIsEqualGuid(iid, IID_IcfxConfiguration2) ||
      cfxIsEqualGuid(iid, IID_IcfxConfiguration3)) {
    answer = static_cast<IcfxConfiguration3*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxFastStorage)) {
    answer = static_cast<IcfxFastStorage*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxSynchronizedConfiguration)) {
    answer = static_cast<IcfxSynchronizedConfiguration*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxTransactionLockCfg)) {
    answer = static_cast<IcfxTransactionLockCfg*>(this);
  } else if (cfxIsEqualGuid(iid, IID_IcfxChangeNotify)) {
    answer = static_cast<IcfxChangeNotify*>(this);
  }
  *out = answer;
  if (answer == nullptr) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

uint32_t CcfxInProcessClientCfg::AddRef() { return static_cast<uint32_t>(references_.increment()); }

uint32_t CcfxInProcessClientCfg::Release() {
  const int32_t left = references_.decrement();
  // Once: a caller's reference taken through a wrapper racing the end (which the
  // wrappers refuse once they see it) ends nothing twice.
  if (left == 0) {
    if (!callersGone_.exchange(true, std::memory_order_acq_rel)) {
      EndWork();
      Drop();
    }
  } else if (left < 0 && (cfTraceGetFlags() & kCfTraceFailure) != 0) {
    cfTraceMessage(' ', "In process client configuration over-released, Error.", false);
  }
  return static_cast<uint32_t>(left);
}

// ---- Wrapping and unwrapping objects

HRESULT CcfxInProcessClientCfg::TransformInternalToExternal(IcfxObject* object, CcfxInProcessClientObject** out) {
  static constexpr char kSignature[] =
      "HRESULT CcfxInProcessClientCfg::TransformInternalToExternal(IcfxObject*, CcfxInProcessClientObject**)";
  *out = cfxclient::Make<CcfxInProcessClientObject>(CFX_TEST_POINT_NT(), kSignature, this, object);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CcfxInProcessClientCfg::TransformStoredToConfiguration(IcfxObject* stored, IcfxObject** out) {
  *out = nullptr;
  if (server_ == nullptr) return E_FAIL;
  void* found = nullptr;
  const HRESULT asked = server_->QueryInterface(IID_CcfxCfgConfiguration, &found);
  if (FAILED(asked)) return asked;
  auto* configuration = static_cast<CcfxCfgConfiguration*>(static_cast<IcfxConfiguration3*>(found));
  CcfxCfgObject* made = nullptr;
  const HRESULT result = configuration->TransformInternalToExternal(stored, &made);
  static_cast<IcfxConfiguration3*>(configuration)->Release();
  if (SUCCEEDED(result)) *out = static_cast<IcfxObject2*>(made);
  return result;
}

HRESULT CcfxInProcessClientCfg::Unwrap(IcfxObject* object, IcfxObject** out) {
  void* found = nullptr;
  if (object == nullptr || object->QueryInterface(IID_CcfxInProcessClientObject, &found) != S_OK || found == nullptr)
    return CFX_E_INVALIDOBJECT;
  auto* wrapper = static_cast<CcfxInProcessClientObject*>(static_cast<IcfxObject2*>(found));
  wrapper->GetInternalObject(out);
  static_cast<IcfxObject2*>(wrapper)->Release();
  return S_OK;
}

// ---- The transaction lock

HRESULT CcfxInProcessClientCfg::GetTransactionLock(cfxID) {
  const HRESULT result = TakeTransactionLock();
  if (SUCCEEDED(result)) {
    // Taken on purpose: kept until given back, whatever the changes do.
    const std::lock_guard hold(changeMutex_);
    lockNeeded_ = true;
  }
  return result;
}

HRESULT CcfxInProcessClientCfg::ReleaseTransactionLock(cfxID) {
  if (serverLock_ == nullptr) return E_FAIL;
  const std::lock_guard hold(changeMutex_);
  lockNeeded_ = false;
  ownChanges_ = false;
  return serverLock_->ReleaseTransactionLock(id_);
}

HRESULT CcfxInProcessClientCfg::TakeTransactionLock() {
  return Checked("virtual HRESULT CcfxInProcessClientCfg::GetTransactionLock(cfxID)", [&] {
    return serverLock_ != nullptr ? serverLock_->GetTransactionLock(id_) : E_FAIL;
  });
}

HRESULT CcfxInProcessClientCfg::BeginChange() {
  {
    const std::lock_guard hold(changeMutex_);
    if (ended_.load(std::memory_order_relaxed)) return CFX_E_NOSERVER;
    ++changesRunning_;
  }
  // Not held across the take, which may wait for another facade. Without the
  // server's lock interface there is nobody to keep out.
  const HRESULT taken = serverLock_ != nullptr ? serverLock_->GetTransactionLock(id_) : S_OK;
  if (FAILED(taken)) EndChange(taken, true);
  return taken;
}

void CcfxInProcessClientCfg::EndChange(HRESULT result, bool failureChangesNothing) {
  bool finish = false;
  {
    const std::lock_guard hold(changeMutex_);
    --changesRunning_;
    if (SUCCEEDED(result) || !failureChangesNothing) {
      lockNeeded_ = true;
      ownChanges_ = true;
    } else if (!lockNeeded_ && changesRunning_ == 0 && serverLock_ != nullptr) {
      serverLock_->ReleaseTransactionLock(id_);
    }
    finish = ended_.load(std::memory_order_relaxed) && changesRunning_ == 0 && !finished_;
    if (finish) finished_ = true;
  }
  if (finish) FinishWork();
}

HRESULT CcfxInProcessClientCfg::StatusTest() const {
  if (serverLock_ == nullptr) return S_OK;
  IcfxServerStatus* status = nullptr;
  if (serverLock_->QueryInterface(IID_IcfxServerStatus, reinterpret_cast<void**>(&status)) != S_OK ||
      status == nullptr)
    return S_OK;
  uint32_t word = 0;
  status->GetExpertStatus(&word);
  status->Release();
  return word != 0 ? CFX_E_ERRORINFO : S_OK;
}

HRESULT CcfxInProcessClientCfg::ServerFast(IcfxFastStorage** out) const {
  *out = nullptr;
  if (server_ == nullptr) return E_FAIL;
  return server_->QueryInterface(IID_IcfxFastStorage, reinterpret_cast<void**>(out));
}

