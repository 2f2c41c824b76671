#pragma once
// Fault-injection libraries of a test installation: every "*.cfi" file of the
// installation's "Injection" folder is loaded on a thread of its own, its
// entry "cfxInjectMain" called once, the library unloaded and the file (with
// its ".pdb") removed.
//
// Loading runs the file's code with the service's rights, so a file is loaded
// only when the folder and the file both belong to the service's user or to
// root, neither is writable by group or others, and neither is a link; any
// other folder or file is skipped, traced.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/HResult.h"
#include "zk/qal/osdep/Thread.h"

class CcfxInProcessInjector final : public zk::qal::osdep::Thread {
 public:
  explicit CcfxInProcessInjector(std::string path) : path_(std::move(path)) {}
  // Waits for the thread: an injector never outlives its owner.
  ~CcfxInProcessInjector() override { stop(); }
  CcfxInProcessInjector(const CcfxInProcessInjector&) = delete;
  CcfxInProcessInjector& operator=(const CcfxInProcessInjector&) = delete;

 private:
  int32_t run() override;
  const std::string path_;
};

// The files of `installation`/Injection that pass the checks, in name order.
std::vector<std::string> cfxTrustedInjectionLibraries(const std::string& installation);

// Starts an injector ("CfxInProcInject") for each trusted file and appends it
// to `injectors`. E_OUTOFMEMORY (lockdown set) when one cannot be made.
HRESULT cfxRunInjectionLibraries(const std::string& installation,
                                 std::vector<std::unique_ptr<CcfxInProcessInjector>>& injectors);
