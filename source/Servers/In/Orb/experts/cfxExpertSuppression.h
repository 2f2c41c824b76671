#pragma once
// The per-thread half of the experts-enabled switch: while a manager's loop
// calls an expert, that thread's further requests for experts of the same
// manager find none, so an expert's calls back into the configuration start no
// nested expert work. Other threads are not affected.
class CcfxCfgExpertManager;

// Whether this thread is inside an expert call made for `manager`.
bool cfxExpertsSuppressed(const CcfxCfgExpertManager* manager) noexcept;

// Suppresses the manager's experts on this thread for one scope; nests.
class CfxExpertSuppression {
 public:
  explicit CfxExpertSuppression(const CcfxCfgExpertManager* manager) noexcept;
  ~CfxExpertSuppression();
  CfxExpertSuppression(const CfxExpertSuppression&) = delete;
  CfxExpertSuppression& operator=(const CfxExpertSuppression&) = delete;

 private:
  const CcfxCfgExpertManager* previous_;
};
