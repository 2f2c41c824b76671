/*
 * Sorts load failures into final and passing ones, and keeps the growing pause between tries.
 */
#include "source/Servers/Out/Server/cfxLoadRetry.h"

#include <algorithm>

#include "source/Common/cfxErrors.h"

bool CfxLoadRetry::CanPass(HRESULT failure) noexcept {
  return failure != CFX_E_DATABASE && failure != CFX_E_INCOMPATIBLESCHEMA && failure != CFX_E_DISKFULL &&
         failure != E_OUTOFMEMORY && failure != E_INVALIDARG;
}

std::optional<std::chrono::milliseconds> CfxLoadRetry::After(HRESULT failure) noexcept {
  // Pauses of 250, 500, 1000 and 2000, then fourteen of 4000, make 59750 ms; another would exceed
  // 60000.
  if (!CanPass(failure) || paused_ + next_ > kMostPausing) return std::nullopt;
  const std::chrono::milliseconds pause = next_;
  paused_ += pause;
  next_ = std::min(next_ * 2, kLongestPause);
  return pause;
}
