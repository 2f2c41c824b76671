#pragma once
// Experts over a real registry: the catalogue (ExpertCatalogue.h) and a
// configuration attached to the storage fixture's storage with the catalogue's
// registrar behind its thin layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "source/Servers/In/Orb/config/CcfxCfgConfiguration.h"
#include "source/Servers/In/Orb/experts/CcfxCfgExpertManager.h"
#include "tests/source/Servers/In/Orb/config/ConfigFixture.h"
#include "support/Tracer.h"
#include "tests/source/Servers/In/Orb/experts/ExpertCatalogue.h"

namespace cfxtest {

class ExpertTest : public StorageTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A configuration attached to the storage; without the start-up run of the
  // resource experts unless the mode asks for it, so that the experts a test
  // scripts are loaded by the test's own calls.
  void Attach(BOOL offline = 0, uint32_t mode = CcfxCfgConfiguration::kModeNoStartupRun);
  void Detach();
  CcfxCfgExpertManager& Manager();
  // A new object of the core class through the configuration (a configuration object).
  IcfxObject* Create(int32_t classID);
  static IcfxObject* StoredOf(IcfxObject* object);
  static cfxID IdOf(IcfxObject* object);

  ExpertLibrary library{ExpertLibraryPath()};
  expertscript::Control& script = library.control();
  ExpertRegistrar* registrar = nullptr;
  CcfxCfgConfiguration* configuration = nullptr;
  IcfxConfiguration3* config = nullptr;
};

// The trace of the given categories written to stderr while it lives, and
// what it wrote; tracing ends with it.
class CapturedTrace {
 public:
  explicit CapturedTrace(uint32_t categories = kCfTraceFailure) {
    cfTraceInitialize(categories, kCfTraceToStderr, nullptr, 0);
    testing::internal::CaptureStderr();
  }
  std::string Take() {
    if (taken_) return {};
    taken_ = true;
    std::string text = testing::internal::GetCapturedStderr();
    cfTraceInitialize(0, 0, nullptr, 0);
    return text;
  }
  ~CapturedTrace() { Take(); }

 private:
  bool taken_ = false;
};

}  // namespace cfxtest
