#pragma once
// CcfxCfgResourceExpert: the configuration's handle on one resource-expert
// component. This form carries the component's identity only: no expert library
// stands behind it, so every expert call answers E_NOTIMPL.
#include <cstdint>

#include "source/Common/cfxErrors.h"
#include "source/Common/cfxTypes.h"

class IcfxConfiguration;

class CcfxCfgResourceExpert {
 public:
  explicit CcfxCfgResourceExpert(const cfxID& component) : component_(component) {}

  const cfxID& GetComponentID() const { return component_; }

  // The expert's part of a schema upgrade or downgrade of one dictionary, with the
  // expert view as its configuration.
  HRESULT UpgradeResources(IcfxConfiguration*, uint32_t, const cfxID&, uint32_t, uint32_t) { return E_NOTIMPL; }
  HRESULT DowngradeResources(IcfxConfiguration*, uint32_t, const cfxID&, uint32_t, uint32_t) { return E_NOTIMPL; }

 private:
  cfxID component_;
};
