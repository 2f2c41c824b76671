/*
 * Wraps an operating handle in a reference-counted object that frees it according to its type. The
 * create functions build a wrapper, store the handle and its type through SetHandle, and hand out
 * the interface through QueryInterface, which adds the caller's reference. The Release that brings
 * the count to zero runs the destructor, which deletes the event and the cell or record holding
 * it. GetHandle and SetHandle share one lock over the handle.
 */
#include "source/Common/CcfxHandleWrapper.h"

#include <new>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTestPoint.h"
#include "support/GuidCompare.h"

HRESULT CcfxHandleWrapper::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (!zk::qal::GuidEquals(iid, IID_IcfxHandleWrapper) && !zk::qal::GuidEquals(iid, IID_IUnknown))
    return E_NOINTERFACE;
  AddRef();
  *out = static_cast<IcfxHandleWrapper*>(this);
  return S_OK;
}

uint32_t CcfxHandleWrapper::AddRef() {
  return static_cast<uint32_t>(references_.fetch_add(1, std::memory_order_acq_rel) + 1);
}

uint32_t CcfxHandleWrapper::Release() {
  // The count is kept in a local because the object, and its member with it, may be gone by the
  // return.
  const int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<uint32_t>(left);
}

HRESULT CcfxHandleWrapper::GetHandle(void** handle) {
  if (handle == nullptr) return E_POINTER;
  zk::qal::osdep::RecursiveMutexLock hold(lock_);
  *handle = handle_;
  return S_OK;
}

HRESULT CcfxHandleWrapper::SetHandle(void* handle, CfxSupportedHandleType type) {
  zk::qal::osdep::RecursiveMutexLock hold(lock_);
  // A null handle is refused before anything is stored, so the previous handle and type stay in
  // force.
  if (handle == nullptr) return E_INVALIDARG;
  handle_ = handle;
  type_ = type;
  return S_OK;
}

CcfxHandleWrapper::~CcfxHandleWrapper() {
  if (handle_ == nullptr) return;
  // The event goes before its cell, since the cell holds the only pointer used to reach it. A
  // handle of a type not named here is left alone.
  if (type_ == kCfxLocalEventHandle) {
    auto* cell = static_cast<CfxLocalEventCell*>(handle_);
    delete cell->event;
    delete cell;
  } else if (type_ == kCfxNamedEventHandle) {
    auto* record = static_cast<CfxNamedEventRecord*>(handle_);
    delete record->event;
    delete record;
  }
}

HRESULT cfxCreateHandleWrapper(void* handle, IcfxHandleWrapper** out, CfxSupportedHandleType type) {
  if (out == nullptr) return E_POINTER;
  if (handle == nullptr) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  CcfxHandleWrapper* wrapper = CFX_TEST_POINT_NT() ? nullptr : new (std::nothrow) CcfxHandleWrapper();
  if (wrapper == nullptr)
    return cfxOutOfMemory("HRESULT cfxCreateHandleWrapper(void*, IcfxHandleWrapper**, CfxSupportedHandleType)");
  wrapper->SetHandle(handle, type);
  return wrapper->QueryInterface(IID_IcfxHandleWrapper, reinterpret_cast<void**>(out));
}

HRESULT cfxCreateLocalEventWrapper(void* handle, IcfxHandleWrapper** out) {
  return cfxCreateHandleWrapper(handle, out, kCfxLocalEventHandle);
}

HRESULT cfxCreateNamedEventWrapper(void* handle, IcfxHandleWrapper** out) {
  return cfxCreateHandleWrapper(handle, out, kCfxNamedEventHandle);
}

HRESULT cfxCreateCompletionWrapper(const char* signature, IcfxHandleWrapper** out) {
  *out = nullptr;
  auto* event = new (std::nothrow) zk::qal::osdep::Event(true, false);
  auto* cell = event != nullptr ? new (std::nothrow) CfxLocalEventCell{event} : nullptr;
  if (cell == nullptr) {
    // Covers both failures: event is null when the first allocation failed, and deleting null does
    // nothing.
    delete event;
    return cfxOutOfMemory(signature);
  }
  const HRESULT wrapped = cfxCreateLocalEventWrapper(cell, out);
  // On failure no wrapper has taken the cell, so both objects are still owned here. After success
  // the wrapper's destructor deletes them.
  if (FAILED(wrapped)) {
    delete event;
    delete cell;
  }
  return wrapped;
}
