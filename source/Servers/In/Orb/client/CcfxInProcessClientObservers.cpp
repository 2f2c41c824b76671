// The facade's storage observers. They are kept by an observer manager of the
// facade's own, fed with every list the server commits; its events thread plays
// each list back into the facade's IcfxChangeNotify, which hands the observers the
// facade as the storage and each changed object in a new wrapper. Observers thus
// only ever see this facade and its wrappers, never on the committing thread.
#include "source/Common/CcfxObserverManager.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientCfg.h"
#include "source/Servers/In/Orb/client/CcfxInProcessClientObject.h"
#include "source/Servers/In/Orb/client/cfxClientCall.h"

using cfxclient::ApiCall;
using cfxclient::Checked;
using cfxclient::G;
using cfxclient::P;
using cfxclient::U;

#define CFX_FACADE(name, params) "virtual HRESULT CcfxInProcessClientCfg::" name params

namespace {

// Waits until the manager's events thread has applied the request.
void Await(CcfxObserverManager::XMonitor* monitor) {
  if (monitor == nullptr) return;
  monitor->Wait(0);
  delete monitor;
}

}  // namespace

HRESULT CcfxInProcessClientCfg::AddObserver(uint32_t mask, cfxID target, IcfxStorageObserver* observer) {
  static constexpr char kSig[] = CFX_FACADE("AddObserver", "(u32, cfxID, IcfxStorageObserver*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {U("events", &mask), G("clsid", &target), P("observer", &observer)});
    if (server_ == nullptr || observer == nullptr) return call.Leave(E_FAIL, "hr");
    CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
    if (manager == nullptr) {
      const std::lock_guard hold(observerMutex_);
      manager = observers_.load(std::memory_order_acquire);
      if (manager == nullptr) {
        // Its constructor reports a shortage by throwing.
        if (!CFX_TEST_POINT_NT()) manager = new CcfxObserverManager();
        if (manager == nullptr) return cfxOutOfMemory(kSig);
        observers_.store(manager, std::memory_order_release);
      }
    }
    CcfxObserverManager::XMonitor* monitor = nullptr;
    const HRESULT result = manager->AddObserver(mask, target, observer, &monitor);
    Await(monitor);
    return call.Leave(result, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::RemoveObserver(IcfxStorageObserver* observer) {
  static constexpr char kSig[] = CFX_FACADE("RemoveObserver", "(IcfxStorageObserver*)");
  return Checked(kSig, [&] {
    const ApiCall call(kSig, {P("observer", &observer)});
    CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
    // Nothing was ever added: there is nothing to remove.
    if (server_ == nullptr || observer == nullptr || manager == nullptr) return call.Leave(E_FAIL, "hr");
    CcfxObserverManager::XMonitor* monitor = nullptr;
    const HRESULT result = manager->RemoveObserver(observer, &monitor, true);
    Await(monitor);
    return call.Leave(result, "hr");
  });
}

HRESULT CcfxInProcessClientCfg::NotifyChanges(IcfxChangeList* list) {
  return Checked(CFX_FACADE("NotifyChanges", "(IcfxChangeList*)"), [&] {
    // A list arriving once the facade's work has ended is not queued.
    if (Ended()) return S_OK;
    CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
    if (manager == nullptr) return S_OK;
    // The queued list holds the facade's memory only (Deliveries).
    return manager->QueueChanges(list, &deliveries_);
  });
}

// ---- Play-back, on the manager's events thread

HRESULT CcfxInProcessClientCfg::NotifyBeginChange(cfxID source) {
  return Checked(CFX_FACADE("NotifyBeginChange", "(cfxID)"), [&] {
    CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
    return manager != nullptr ? manager->NotifyBeginChange(source) : E_FAIL;
  });
}

HRESULT CcfxInProcessClientCfg::NotifyEndChange(cfxID source) {
  return Checked(CFX_FACADE("NotifyEndChange", "(cfxID)"), [&] {
    CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
    return manager != nullptr ? manager->NotifyEndChange(source) : E_FAIL;
  });
}

template <class Deliver>
HRESULT CcfxInProcessClientCfg::PlayBack(IcfxObject* object, bool pointActed, const char* signature, Deliver deliver) {
  CcfxObserverManager* manager = observers_.load(std::memory_order_acquire);
  if (manager == nullptr) return E_FAIL;
  if (object == nullptr) return E_POINTER;
  IcfxObject* configurationObject = nullptr;
  HRESULT result = TransformStoredToConfiguration(object, &configurationObject);
  if (FAILED(result)) return result;
  // A new wrapper for every notice: observers never share one.
  auto* wrapper = cfxclient::Make<CcfxInProcessClientObject>(pointActed, signature, this, configurationObject);
  configurationObject->Release();
  if (wrapper == nullptr) return E_OUTOFMEMORY;
  result = deliver(manager, static_cast<IcfxStorage*>(static_cast<IcfxConfiguration3*>(this)),
                   static_cast<IcfxObject2*>(wrapper));
  static_cast<IcfxObject2*>(wrapper)->Release();
  return result;
}

HRESULT CcfxInProcessClientCfg::NotifyAddObjectChange(IcfxObject* object) {
  static constexpr char kSig[] = CFX_FACADE("NotifyAddObjectChange", "(IcfxObject*)");
  return Checked(kSig, [&] {
    return PlayBack(object, CFX_TEST_POINT_NT(), kSig,
                    [](CcfxObserverManager* manager, IcfxStorage* storage, IcfxObject* wrapper) {
                      return manager->NotifyAddObjectChange(storage, wrapper);
                    });
  });
}

HRESULT CcfxInProcessClientCfg::NotifyRemoveObjectChange(IcfxObject* object) {
  static constexpr char kSig[] = CFX_FACADE("NotifyRemoveObjectChange", "(IcfxObject*)");
  return Checked(kSig, [&] {
    return PlayBack(object, CFX_TEST_POINT_NT(), kSig,
                    [](CcfxObserverManager* manager, IcfxStorage* storage, IcfxObject* wrapper) {
                      return manager->NotifyRemoveObjectChange(storage, wrapper);
                    });
  });
}

HRESULT CcfxInProcessClientCfg::NotifyModifyObjectChange(IcfxObject* object, uint32_t count, const cfxAttributeID* ids,
                                                         const cfxValue*) {
  static constexpr char kSig[] =
      CFX_FACADE("NotifyModifyObjectChange", "(IcfxObject*, u32, const cfxAttributeID*, const cfxValue*)");
  return Checked(kSig, [&] {
    // The observers get the attributes, never the values.
    return PlayBack(object, CFX_TEST_POINT_NT(), kSig,
                    [&](CcfxObserverManager* manager, IcfxStorage* storage, IcfxObject* wrapper) {
                      return manager->NotifyModifyObjectChange(storage, wrapper, count, ids);
                    });
  });
}
