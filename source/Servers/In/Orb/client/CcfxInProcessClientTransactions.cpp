// The facade's transactions: the operations that end a piece of work and give the
// server's transaction lock back (Revert, Commit, ImportFromFile and the expert
// runs), client transactions, and the change group that marks what a client
// transaction's thread commits.
#include <unistd.h>

#include "source/Common/IcfxChangeList.h"
#include "source/Common/IcfxCommit.h"
#include "source/Common/IcfxService.h"
#include "source/Common/cfxStartupOptions.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"

using cfxclient::ApiCall;
using cfxclient::Checked;
using cfxclient::P;
using cfxclient::U;
using cfxclient::W;

#define CFX_FACADE(name, params) "virtual HRESULT CcfxInProcessClientCfg::" name params

// ---- Client transactions

uint32_t CcfxInProcessClientCfg::ThreadTag() {
  // Unlike pthread_self, fits the server's 32 bits on every build and is unique
  // among the threads alive.
  return static_cast<uint32_t>(::gettid());
}

HRESULT CcfxInProcessClientCfg::ServerClients(IcfxServerSynchronizedConfiguration** out) const {
  *out = nullptr;
  if (server_ == nullptr) return E_FAIL;
  return server_->QueryInterface(IID_IcfxServerSynchronizedConfiguration, reinterpret_cast<void**>(out));
}

bool CcfxInProcessClientCfg::HoldsClientTransaction() const {
  return transactionOpen_ && transactionHolder_ == ThreadTag();
}

void CcfxInProcessClientCfg::LeaveClientLine() {
  if (waitingTag_ == 0 || server_ == nullptr) return;
  IcfxServerSynchronizedConfiguration2* clients = nullptr;
  if (server_->QueryInterface(IID_IcfxServerSynchronizedConfiguration2, reinterpret_cast<void**>(&clients)) == S_OK) {
    clients->LeaveClientTransactionLine(clientName_.c_str(), kInProcessTag, waitingTag_);
    clients->Release();
  }
  waitingTag_ = 0;
}

HRESULT CcfxInProcessClientCfg::CanClientTransact(BOOL* out) {
  return Checked("virtual HRESULT CcfxInProcessClientCfg::CanClientTransact(BOOL*)", [&] {
    if (out == nullptr) return E_POINTER;
    const std::lock_guard hold(transactionMutex_);
    if (HoldsClientTransaction()) {
      *out = 1;
      ++nesting_;
      return S_OK;
    }
    if (clientName_.empty()) return CFX_E_INVALIDOBJECT;
    IcfxServerSynchronizedConfiguration* clients = nullptr;
    HRESULT result = ServerClients(&clients);
    if (FAILED(result)) return result;
    if (waitingTag_ != ThreadTag()) LeaveClientLine();
    uint32_t count = 0;
    result = clients->IsClientTransactionAvailable(clientName_.c_str(), kInProcessTag, ThreadTag(), out, &count);
    clients->Release();
    if (SUCCEEDED(result) && *out != 0) {
      transactionOpen_ = true;
      transactionHolder_ = ThreadTag();
      nesting_ = 0;
      waitingTag_ = 0;  // granted: the server took it out of the line
      result = S_OK;
    } else if (SUCCEEDED(result)) {
      waitingTag_ = ThreadTag();
    }
    return result;
  });
}

HRESULT CcfxInProcessClientCfg::ClientTransactionComplete() {
  return Checked("virtual HRESULT CcfxInProcessClientCfg::ClientTransactionComplete()", [&] {
    const std::lock_guard hold(transactionMutex_);
    if (clientName_.empty()) return CFX_E_INVALIDOBJECT;
    // Only the holder's own levels are the facade's to count down: any other
    // thread's end goes to the server, which refuses a thread that holds nothing.
    if (nesting_ > 0 && HoldsClientTransaction()) {
      --nesting_;
      return S_OK;
    }
    IcfxServerSynchronizedConfiguration* clients = nullptr;
    HRESULT result = ServerClients(&clients);
    if (FAILED(result)) return result;
    result = clients->EndClientTransaction(clientName_.c_str(), kInProcessTag, ThreadTag());
    clients->Release();
    if (SUCCEEDED(result) && HoldsClientTransaction()) {
      transactionOpen_ = false;
      transactionHolder_ = 0;
      nesting_ = 0;
      LeaveClientLine();  // an ask of another of its threads waits no more for it
    }
    return result;
  });
}

void CcfxInProcessClientCfg::MarkClientList(IcfxServerSynchronizedConfiguration* clients, IcfxChangeList* list) {
  list->SetGroupName(clientName_.c_str());
  uint32_t cookie = 0;
  // An unknown client (S_FALSE) has no number to give: the list goes without one.
  if (clients->AddClientTransactionLevel(clientName_.c_str(), &cookie) == S_OK) list->SetCookie(cookie);
}

// ---- Ending a piece of work

HRESULT CcfxInProcessClientCfg::Revert() {
  static constexpr char kSig[] = CFX_FACADE("Revert", "()");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {});
    if (server_ == nullptr || serverLock_ == nullptr) return call.Leave(E_FAIL, "hr");
    HRESULT result = StatusTest();
    if (FAILED(result)) return call.Leave(result, "hr");
    // Never over another facade's changes: a refused lock is the answer.
    result = TakeTransactionLock();
    if (FAILED(result)) return call.Leave(result, "hr");
    result = server_->Revert();
    ReleaseTransactionLock(kCfxNilID);
    return call.Leave(result, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::Commit(uint32_t flags, IcfxError** error) {
  static constexpr char kSig[] = CFX_FACADE("Commit", "(u32, IcfxError**)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("flags", &flags)});
    if (server_ == nullptr || serverLock_ == nullptr) return call.Leave(E_FAIL, "result", {P("*error", error)});
    HRESULT result = StatusTest();
    if (FAILED(result)) return call.Leave(result, "result", {P("*error", error)});
    // The group is set only under the server's transaction lock, so two facades
    // committing at once never see each other's; and a refused lock commits
    // nothing, since what is pending then is another facade's.
    result = TakeTransactionLock();
    if (FAILED(result)) return call.Leave(result, "result", {P("*error", error)});
    IcfxServerSynchronizedConfiguration* clients = nullptr;
    bool grouped = false;
    if ((mode_ & CFX_MODE_CLIENTGROUP) != 0 && !clientName_.empty() && SUCCEEDED(ServerClients(&clients))) {
      const std::lock_guard hold(transactionMutex_);
      if (HoldsClientTransaction()) grouped = SUCCEEDED(clients->SetActiveGroup(clientName_.c_str()));
    }
    result = server_->Commit(flags, error);
    if (grouped) clients->SetActiveGroup(nullptr);
    if (clients != nullptr) clients->Release();
    ReleaseTransactionLock(kCfxNilID);
    return call.Leave(result, "result", {P("*error", error)});
  });
}

template <class Work>
HRESULT CcfxInProcessClientCfg::RunAtomic(Work work) {
  const HRESULT taken = TakeTransactionLock();
  if (FAILED(taken)) return taken;
  IcfxChangeList* list = nullptr;
  const HRESULT result = work(&list);
  IcfxServerSynchronizedConfiguration* clients = nullptr;
  HRESULT queued = S_OK;
  if (SUCCEEDED(result) && list != nullptr && list->HasChanges() == S_OK) {
    queued = ServerClients(&clients);
    if (SUCCEEDED(queued) && (mode_ & CFX_MODE_CLIENTGROUP) != 0 && !clientName_.empty()) {
      const std::lock_guard hold(transactionMutex_);
      if (HoldsClientTransaction()) MarkClientList(clients, list);
    }
  }
  ReleaseTransactionLock(kCfxNilID);
  if (clients != nullptr) {
    queued = clients->NotifyChangesAsync(list);
    clients->Release();
  }
  if (list != nullptr) list->Release();
  // The work's own answer (some experts failing, say) stands unless the queueing failed.
  return FAILED(queued) ? queued : result;
}

HRESULT CcfxInProcessClientCfg::ImportFromFile(const wchar_t* file) {
  static constexpr char kSig[] = CFX_FACADE("ImportFromFile", "(const wchar_t*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {W("filename", &file)});
    if (server_ == nullptr) return call.Leave(E_FAIL, "result");
    HRESULT result = StatusTest();
    IcfxAtomicImport* import = nullptr;
    if (SUCCEEDED(result)) result = server_->QueryInterface(IID_IcfxAtomicImport, reinterpret_cast<void**>(&import));
    if (FAILED(result)) return call.Leave(result, "result");
    result = RunAtomic(
        [&](IcfxChangeList** list) { return import->AtomicImportFromFile(1, file, reinterpret_cast<void**>(list)); });
    import->Release();
    return call.Leave(result, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RunResourceExpertsForObjects(uint32_t count, cfxID* objects, uint32_t size,
                                                             unsigned char* data) {
  static constexpr char kSig[] = CFX_FACADE("RunResourceExpertsForObjects", "(u32, cfxID*, u32, unsigned char*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("ids", &objects), U("userDataSize", &size), P("userData", &data)});
    if (server_ == nullptr) return call.Leave(E_POINTER, "result");
    HRESULT result = StatusTest();
    IcfxAtomicSynchronize* runs = nullptr;
    if (SUCCEEDED(result)) result = server_->QueryInterface(IID_IcfxAtomicSynchronize, reinterpret_cast<void**>(&runs));
    if (FAILED(result)) return call.Leave(result, "result");
    result = RunAtomic(
        [&](IcfxChangeList** list) { return runs->RunResourceExperts(1, 1, count, objects, size, data, list); });
    runs->Release();
    return call.Leave(result, "result");
  });
}

HRESULT CcfxInProcessClientCfg::RunResourceExperts(uint32_t count, cfxID* objects) {
  static constexpr char kSig[] = CFX_FACADE("RunResourceExperts", "(u32, cfxID*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("ids", &objects)});
    return call.Leave(RunResourceExpertsForObjects(count, objects, 0, nullptr), "result");
  });
}

HRESULT CcfxInProcessClientCfg::RunResourceExperts2(uint32_t count, cfxID* objects, uint32_t size,
                                                    unsigned char* data) {
  static constexpr char kSig[] = CFX_FACADE("RunResourceExperts2", "(u32, cfxID*, u32, unsigned char*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("count", &count), P("ids", &objects), U("userDataSize", &size), P("userData", &data)});
    return call.Leave(RunResourceExpertsForObjects(count, objects, size, data), "result");
  });
}
