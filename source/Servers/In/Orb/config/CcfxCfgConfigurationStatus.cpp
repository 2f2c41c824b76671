// The expert watchdog and the server status it feeds: which resource expert
// runs now, and which one last outlasted the watchdog time.
#include <cstring>
#include <cwchar>

#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgResourceExpert.h"
#include "source/Servers/In/Orb/experts/cfxExpertSuppression.h"
#include "source/Utilities/cfxTestHook.h"
#include "support/Tracer.h"

using zk::qal::osdep::RecursiveMutexLock;

namespace {

// The longest name the status buffers take, without the terminator.
constexpr size_t kMaxExpertName = 254;

HRESULT CopyName(const zk::qal::String& name, wchar_t* buffer) {
  if (name.empty()) return S_FALSE;
  if (name.size() > kMaxExpertName) return E_INVALIDARG;
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  return S_OK;
}

}  // namespace

// Waits for one expert call to end; marks the expert past due when the wait
// runs out first. Its owner sets the wake event and joins it after the call.
class CcfxCfgConfiguration::ServiceStatusThread final : public zk::qal::osdep::Thread {
 public:
  ServiceStatusThread(uint32_t seconds, zk::qal::String* pastDue, const zk::qal::String& name,
                      std::atomic<uint32_t>* status, zk::qal::osdep::RecursiveMutex* pastDueMutex)
      : seconds_(seconds), pastDue_(pastDue), name_(name), status_(status), mutex_(pastDueMutex) {}
  ~ServiceStatusThread() override {
    wake_.set();
    join();
  }
  void Wake() { wake_.set(); }

 protected:
  int32_t run() override {
    if (wake_.wait(seconds_ * 1000u)) return 0;
    const RecursiveMutexLock hold(*mutex_);
    status_->store(1, std::memory_order_release);
    *pastDue_ = name_;
    return 0;
  }

 private:
  uint32_t seconds_;
  zk::qal::String* pastDue_;
  zk::qal::String name_;
  std::atomic<uint32_t>* status_;
  zk::qal::osdep::RecursiveMutex* mutex_;
  zk::qal::osdep::Event wake_{false, false};
};

void CcfxCfgConfiguration::SetCurrentExpert(CcfxCfgResourceExpert* expert) {
  const RecursiveMutexLock hold(currentExpertMutex_);
  currentExpert_.store(expert, std::memory_order_release);
}

HRESULT CcfxCfgConfiguration::RunAsCurrent(CcfxCfgResourceExpert* expert, const std::function<HRESULT()>& call) {
  SetCurrentExpert(expert);
  HRESULT result;
  {
    // What the expert does through the view starts no expert work of its own.
    const CfxExpertSuppression suppressed(&expertManager_);
    result = call();
  }
  SetCurrentExpert(nullptr);
  return result;
}

HRESULT CcfxCfgConfiguration::RunWatched(CcfxCfgResourceExpert* expert, const std::function<HRESULT()>& call) {
  SetCurrentExpert(expert);
  HRESULT result = E_FAIL;
  {
    ServiceStatusThread watchdog(watchdogSeconds_, &lastPastDue_, expert->GetName(), &expertStatus_, &pastDueMutex_);
    bool watched = false;
    try {
      if (cfxTestHook("CcfxCfgConfiguration::ServiceStatusThread") == 0) {
        watchdog.start("CfxServiceStatus");
        watched = true;
      }
    } catch (...) {
    }
    if (watched) {
      const CfxExpertSuppression suppressed(&expertManager_);
      result = call();
      watchdog.Wake();
    } else if ((cfTraceGetFlags() & kCfTraceFailure) != 0) {
      // An expert nobody watches could hang the server unseen: it is not called.
      cfTraceMessage(' ', "failed to start the expert watchdog", false);
    }
  }
  expertStatus_.store(0, std::memory_order_release);
  SetCurrentExpert(nullptr);
  return result;
}

HRESULT CcfxCfgConfiguration::GetExpertStatus(uint32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = expertStatus_.load(std::memory_order_acquire);
  return S_OK;
}

HRESULT CcfxCfgConfiguration::GetCurrentExpert(wchar_t* buffer) {
  if (buffer == nullptr) return E_POINTER;
  zk::qal::String name;
  {
    const RecursiveMutexLock hold(currentExpertMutex_);
    const CcfxCfgResourceExpert* running = currentExpert_.load(std::memory_order_acquire);
    if (running == nullptr) return S_FALSE;
    name = running->GetName();
  }
  return CopyName(name, buffer);
}

HRESULT CcfxCfgConfiguration::GetLastPastDueExpert(wchar_t* buffer) {
  if (buffer == nullptr) return E_POINTER;
  zk::qal::String name;
  {
    const RecursiveMutexLock hold(pastDueMutex_);
    name = lastPastDue_;
  }
  return CopyName(name, buffer);
}
