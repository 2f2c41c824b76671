/*
 * Both add notifications pass through one helper that appends the object to a vector and takes a
 * reference on it, and the destructor gives each reference back, so a recorded pointer stays
 * usable while the recorder lives.
 */
#include "source/Servers/Out/Server/CcfxRpcChangeRecorder.h"

#include <cstring>
#include <new>

#include "source/Common/IcfxObject.h"
#include "source/Common/cfxTestPoint.h"

CcfxRpcChangeRecorder::~CcfxRpcChangeRecorder() {
  for (IcfxObject* object : objects_) object->Release();
}

HRESULT CcfxRpcChangeRecorder::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (std::memcmp(&iid, &IID_IUnknown, sizeof(IID)) != 0 && std::memcmp(&iid, &IID_IcfxChangeNotify, sizeof(IID)) != 0)
    return E_NOINTERFACE;
  *out = static_cast<IcfxChangeNotify*>(this);
  return S_OK;
}

HRESULT CcfxRpcChangeRecorder::Record(IcfxObject* object, const char* signature) {
  if (object == nullptr) return S_OK;
  try {
    if (CFX_TEST_POINT_NT()) return cfxOutOfMemory(signature);
    // The push comes first because it can throw: a failed push then leaves no reference without an
    // entry, and the destructor releases exactly what was counted. The same object notified twice
    // is stored and counted twice.
    objects_.push_back(object);
    object->AddRef();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return cfxOutOfMemory(signature);
  }
}

HRESULT CcfxRpcChangeRecorder::NotifyAddObjectChange(IcfxObject* object) {
  return Record(object, "virtual HRESULT CcfxRpcChangeRecorder::NotifyAddObjectChange(IcfxObject*)");
}

HRESULT CcfxRpcChangeRecorder::NotifyAddChildObjectChange(IcfxObject* object) {
  return Record(object, "virtual HRESULT CcfxRpcChangeRecorder::NotifyAddChildObjectChange(IcfxObject*)");
}
