// Reading "CFXHooks.ini" into the test-hook configuration.
#include <sys/stat.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "source/Utilities/cfxHookConfig.h"
#include "source/Utilities/cfxTestHook.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/IniDoc.h"

namespace {

constexpr const char* kSection = "Hook";

bool IsTrue(IniDoc* doc, const char* key) {
  const char* value = nullptr;
  return IniDoc_GetString(doc, kSection, key, &value) == 1 && value != nullptr &&
         ::strcasecmp(value, "true") == 0;
}

}  // namespace

extern "C" void cfxRefreshHook() {
  std::string path = cfx::utils::InstallDirectory();
  if (path.empty()) return;
  if (path.back() != '/') path += '/';
  path += "CFXHooks.ini";
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  IniDoc* doc = IniDoc_Create(0);
  if (doc == nullptr) return;
  try {
    IniDoc_SetReadFlags(doc, kIniReadDoubleQuotes | kIniReadSingleQuotes);
    const char* name = nullptr;
    if (IniDoc_ReadFromFile(doc, path.c_str()) >= 0 && IniDoc_GetString(doc, kSection, "Name", &name) == 1 &&
        name != nullptr) {
      cfx::utils::HookConfig& config = cfx::utils::Hooks();
      config.name.assign(name, std::string(name).substr(0, 1023).size());
      if (IsTrue(doc, "Crash")) config.crash = true;
      if (IsTrue(doc, "Hang")) config.hang = true;
      if (IsTrue(doc, "SimulateMemoryAllocationFailure")) config.simulateAllocationFailure = true;
      if (IsTrue(doc, "SimulateMemoryAllocationFailureAndThrow")) config.simulateAllocationFailureAndThrow = true;
      if (IsTrue(doc, "MemoryAllocationFailure")) config.exhaustMemory = true;
      if (config.hang) {
        const char* time = nullptr;
        config.hangTimeMs = 0x7FFFFFFF;
        if (IniDoc_GetString(doc, kSection, "HangTime", &time) == 1 && time != nullptr)
          config.hangTimeMs = uint32_t(std::strtoul(time, nullptr, 10));
      }
    }
  } catch (...) {
    // A hook file that cannot be read leaves the configuration as it was.
  }
  IniDoc_Destroy(doc);
}
