#include "source/Servers/In/Orb/experts/cfxExpertSuppression.h"

namespace {

// The manager whose experts this thread is calling now; one per thread is
// enough, as an expert runs for one configuration at a time.
thread_local const CcfxCfgExpertManager* suppressed = nullptr;

}  // namespace

bool cfxExpertsSuppressed(const CcfxCfgExpertManager* manager) noexcept { return suppressed == manager; }

CfxExpertSuppression::CfxExpertSuppression(const CcfxCfgExpertManager* manager) noexcept : previous_(suppressed) {
  suppressed = manager;
}

CfxExpertSuppression::~CfxExpertSuppression() { suppressed = previous_; }
