/*
 * Frees an owned record's strings on destruction; swap exchanges record and ownership flag
 * together, keeping the two matched.
 */
#include "source/Servers/In/Orb/experts/CcfxCfgComponent.h"

#include <utility>

#include "source/Common/cfxMemory.h"

CcfxCfgComponent::~CcfxCfgComponent() {
  if (owns_) cfxutilsFreeComponent2(&record_);
}

void CcfxCfgComponent::swap(CcfxCfgComponent& other) noexcept {
  std::swap(record_, other.record_);
  std::swap(owns_, other.owns_);
}
