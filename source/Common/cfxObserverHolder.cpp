// The holder of one registered observer: which changes it hears, through which
// of its interfaces, and the shield that keeps an observer that throws from
// reaching the manager's thread.
#include "source/Common/CcfxObserverManager.h"

#include "source/Common/IcfxObject.h"
#include "support/GuidCompare.h"

using XObserver = CcfxObserverManager::XObserver;

// The optional interfaces are asked for once here, so each later call only tests a pointer for
// null. Their references and the one on the observer are given back by ReleaseInterfaces, which
// the manager calls before it deletes a holder.
XObserver::XObserver(IcfxStorageObserver* observer, uint32_t mask, cfxID filter)
    : observer_(observer), mask_(mask), filter_(filter) {
  observer_->AddRef();
  // A throwing QueryInterface leaves that extension unused.
  const auto ask = [this](REFIID iid, auto** out) {
    try {
      // Any answer but S_OK counts as no, and the pointer is reset so that ReleaseInterfaces never
      // releases something that was not granted.
      if (observer_->QueryInterface(iid, reinterpret_cast<void**>(out)) != S_OK) *out = nullptr;
    } catch (...) {
      *out = nullptr;
    }
  };
  ask(IID_IcfxStorageObserver2, &observer2_);
  ask(IID_IcfxStorageConnectionObserver, &connection_);
  ask(IID_IcfxStorageObserver3, &observer3_);
}

void XObserver::ReleaseInterfaces() {
  // Cleared before the release, so that a holder reached again from inside a
  // Release finds nothing to call.
  const auto drop = [](auto*& interface) {
    if (interface == nullptr) return;
    auto* held = interface;
    interface = nullptr;
    try {
      held->Release();
    } catch (...) {
    }
  };
  // The extensions go first and observer_ last, the reverse of the order in which they were taken.
  // Afterwards an On... call on a holder that is not disabled does nothing and answers S_OK.
  drop(observer3_);
  drop(connection_);
  drop(observer2_);
  drop(observer_);
}

template <typename Call>
HRESULT XObserver::Guarded(Call call) {
  // Only an exception disables the holder; a failed HRESULT is just passed back. Since the callers
  // put Selects and the object's own calls inside the lambda, an exception from the object
  // disables the holder too.
  try {
    return call();
  } catch (...) {
    disabled_ = true;
    return E_FAIL;
  }
}

bool XObserver::Selects(uint32_t bit, IcfxObject* object) {
  // A zero mask hears every kind of change. With only kAddedMask set, an added object goes on to
  // the class filter, while a removed or modified one stops here.
  if (mask_ != 0 && (mask_ & bit) == 0) return false;
  if (zk::qal::GuidEquals(filter_, kCfxNilID)) return true;
  // IsType gets the address of a copy, so nothing it does through that pointer can alter filter_.
  // The index it fills in is not used.
  cfxID filter = filter_;
  int32_t index = -1;
  // Success codes other than S_OK count as no match, just as failures do.
  return object->IsType(1, &filter, &index) == S_OK;
}

HRESULT XObserver::OnBeginChange(uint32_t position) {
  if (disabled_) return E_FAIL;
  if (observer_ == nullptr) return S_OK;
  // Mask and filter are not consulted here or in the other begin and end calls, so an observer
  // hears the brackets even around changes it does not select.
  return Guarded([&] { return observer_->OnBeginChange(position); });
}

HRESULT XObserver::OnEndChange(uint32_t position) {
  if (disabled_) return E_FAIL;
  if (observer_ == nullptr) return S_OK;
  return Guarded([&] { return observer_->OnEndChange(position); });
}

HRESULT XObserver::OnBeginChangeEx(cfxID batch) {
  if (disabled_) return E_FAIL;
  // This is the normal case for an observer without the third interface, hence S_OK. The manager
  // sends the Ex call first at the beginning and last at the end, so the Ex pair encloses the
  // plain pair.
  if (observer3_ == nullptr) return S_OK;
  return Guarded([&] { return observer3_->OnBeginChangeEx(batch); });
}

HRESULT XObserver::OnEndChangeEx(cfxID batch) {
  if (disabled_) return E_FAIL;
  if (observer3_ == nullptr) return S_OK;
  return Guarded([&] { return observer3_->OnEndChangeEx(batch); });
}

HRESULT XObserver::OnObjectAdded(IcfxStorage* storage, IcfxObject* object) {
  if (disabled_) return E_FAIL;
  if (observer_ == nullptr) return S_OK;
  return Guarded([&] {
    if (!Selects(kAddedMask, object)) return S_OK;
    return observer_->OnObjectAdded(storage, object);
  });
}

HRESULT XObserver::OnObjectRemoved(IcfxStorage* storage, IcfxObject* object, uint32_t flag) {
  if (disabled_) return E_FAIL;
  if (observer_ == nullptr) return S_OK;
  return Guarded([&] {
    if (!Selects(kRemovedMask, object)) return S_OK;
    // Asked with a real out-parameter: an object need not accept a null one.
    IcfxClass* objectClass = nullptr;
    // The class serves only as a probe and is released at once.
    const HRESULT classResult = object->GetClass(&objectClass);
    if (objectClass != nullptr) objectClass->Release();
    // Anything but E_NOTIMPL, even another failure, lets the second interface receive the object
    // itself, without the flag. Otherwise the observer gets only the ID.
    if (classResult != E_NOTIMPL && observer2_ != nullptr) return observer2_->OnObjectRemovedEx(storage, object);
    // GetID's result is not checked, so the ID starts as nil rather than indeterminate.
    cfxID id = kCfxNilID;
    object->GetID(&id);
    return observer_->OnObjectRemoved(storage, id, flag);
  });
}

HRESULT XObserver::OnObjectModified(IcfxStorage* storage, IcfxObject* object, uint32_t count,
                                    const cfxAttributeID* attributes) {
  if (disabled_) return E_FAIL;
  if (observer_ == nullptr) return S_OK;
  return Guarded([&] {
    if (!Selects(kModifiedMask, object)) return S_OK;
    return observer_->OnObjectModified(storage, object, count, attributes);
  });
}

HRESULT XObserver::OnDisconnected(IcfxStorage* storage) {
  if (disabled_) return E_FAIL;
  if (connection_ == nullptr) return S_OK;
  return Guarded([&] { return connection_->OnDisconnected(storage); });
}

HRESULT XObserver::OnConnected(IcfxStorage* storage) {
  if (disabled_) return E_FAIL;
  if (connection_ == nullptr) return S_OK;
  return Guarded([&] { return connection_->OnConnected(storage); });
}
