#pragma once
// CcfxRpcChangeRecorder: collects, in the order of a list's changes, the
// objects a commit added (top-level and child), each with one reference that
// the recorder gives back when it goes. It lives for one commit on one thread
// and is handed out only as an IcfxChangeNotify; it is not reference counted.
#include <vector>

#include "source/Common/IcfxChange.h"

class CcfxRpcChangeRecorder final : public IcfxChangeNotify {
 public:
  CcfxRpcChangeRecorder() = default;
  ~CcfxRpcChangeRecorder();
  CcfxRpcChangeRecorder(const CcfxRpcChangeRecorder&) = delete;
  CcfxRpcChangeRecorder& operator=(const CcfxRpcChangeRecorder&) = delete;

  const std::vector<IcfxObject*>& Objects() const noexcept { return objects_; }

  HRESULT QueryInterface(REFIID iid, void** out) override;
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT NotifyBeginChange(cfxID) override { return S_OK; }
  HRESULT NotifyAddObjectChange(IcfxObject* object) override;
  HRESULT NotifyAddChildObjectChange(IcfxObject* object) override;
  HRESULT NotifyRemoveObjectChange(IcfxObject*) override { return S_OK; }
  HRESULT NotifyModifyObjectChange(IcfxObject*, uint32_t, const cfxAttributeID*, const cfxValue*) override {
    return S_OK;
  }
  HRESULT NotifyEndChange(cfxID) override { return S_OK; }

 private:
  HRESULT Record(IcfxObject* object, const char* signature);
  std::vector<IcfxObject*> objects_;
};
