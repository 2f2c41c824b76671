#pragma once
// CcfxCfgExpertManager: what the configuration knows of the expert plug-ins:
// which resource experts serve which objects, which object expert claims an
// object, and the loops that hand objects to them.
//
// This form knows no expert: every list is empty, no object expert claims any
// object, and an import has nobody to hand the object to. It keeps the one piece
// of state the configuration sets and reads, the experts-enabled flag (true after
// construction).
#include <atomic>
#include <cstdint>

#include "source/Common/cfxTypes.h"
#include "zk/qal/Vector.h"

class CcfxCfgConfiguration;
class CcfxCfgResourceExpert;
class CcfxIppConfiguration;
class IcfxObject;
class IcfxRegistrar;

class CcfxCfgExpertManager {
 public:
  CcfxCfgExpertManager() = default;
  CcfxCfgExpertManager(const CcfxCfgExpertManager&) = delete;
  CcfxCfgExpertManager& operator=(const CcfxCfgExpertManager&) = delete;

  // Called when the configuration attaches a storage, before anything else.
  HRESULT Initialize(IcfxRegistrar*, CcfxCfgConfiguration*, CcfxIppConfiguration*, BOOL,
                     std::atomic<CcfxCfgResourceExpert*>*) {
    return S_OK;
  }
  HRESULT EnableExperts(bool enabled) {
    enabled_.store(enabled, std::memory_order_release);
    return S_OK;
  }
  bool ExpertsDisabled() const { return !enabled_.load(std::memory_order_acquire); }
  HRESULT InitializeResourceExperts() { return S_OK; }
  HRESULT FinalizeResourceExperts() { return S_OK; }
  // The wrappers of the experts for the IDs (every expert for count 0).
  HRESULT GetResourceExperts(uint32_t, cfxID*, bool, zk::qal::Vector<CcfxCfgResourceExpert*>& experts) {
    experts.clear();
    return S_OK;
  }
  // S_FALSE: no object expert claims the object.
  HRESULT GetObjectExpert(IcfxObject*) { return S_FALSE; }
  // The object's resource experts import it (the old-object form when the versions
  // differ).
  HRESULT ImportObject(IcfxObject*, uint32_t, uint32_t) { return S_OK; }
  // The last call before the manager goes: finalizes and unloads every expert.
  HRESULT Shutdown() { return S_OK; }

 private:
  std::atomic<bool> enabled_{true};
};
