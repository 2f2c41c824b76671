// Reading "CFXHooks.ini" into the test-hook configuration.
#include <strings.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "source/Utilities/cfxHookConfig.h"
#include "source/Utilities/cfxTestHook.h"
#include "source/Utilities/cfxTraceFlags.h"
#include "support/CcfIniDocument.h"
#include "support/CfxStoreFiles.h"
#include "support/IniText.h"

namespace {

constexpr const char* kSection = "Hook";
constexpr size_t kMaxNameLength = 1023;
constexpr uint32_t kDefaultHangTime = 0x7FFFFFFF;

// The value as stored (no escapes decoded), or nothing when the key is missing.
std::optional<std::string> Value(CcfIniDocument& hooks, const char* key) {
  std::string value;
  if (hooks.GetValue(kSection, key, value) != S_OK) return std::nullopt;
  return value;
}

bool IsTrue(CcfIniDocument& hooks, const char* key) {
  const std::optional<std::string> value = Value(hooks, key);
  return value && ::strcasecmp(value->c_str(), "true") == 0;
}

// Decimal milliseconds; a missing or malformed text (a sign, other characters,
// more than 32 bits) gives the default.
uint32_t HangTime(CcfIniDocument& hooks) {
  const std::optional<std::string> text = Value(hooks, "HangTime");
  uint32_t value = 0;
  if (!text || ini::ParseUInt32(*text, &value) != ini::ParseResult::kOk) return kDefaultHangTime;
  return value;
}

}  // namespace

extern "C" void cfxRefreshHook() {
  try {
    std::string path = cfx::utils::InstallDirectory();
    if (path.empty()) return;
    if (path.back() != '/') path += '/';
    path += "CFXHooks.ini";
    // Read once, without a lock: nothing here writes it, and a link or
    // anything but a regular file is not read at all.
    std::string bytes;
    if (cfxReadStoreFile(path, bytes) != 0) return;
    CcfIniDocument hooks(false);
    if (hooks.Parse(bytes) != 0) return;
    const std::optional<std::string> name = Value(hooks, "Name");
    if (!name) return;
    cfx::utils::HookConfig config = cfx::utils::HookSnapshot();
    config.name = name->substr(0, kMaxNameLength);
    if (IsTrue(hooks, "Crash")) config.crash = true;
    if (IsTrue(hooks, "Hang")) config.hang = true;
    if (IsTrue(hooks, "SimulateMemoryAllocationFailure")) config.simulateAllocationFailure = true;
    if (IsTrue(hooks, "SimulateMemoryAllocationFailureAndThrow")) config.simulateAllocationFailureAndThrow = true;
    if (IsTrue(hooks, "MemoryAllocationFailure")) config.exhaustMemory = true;
    if (config.hang) config.hangTimeMs = HangTime(hooks);
    cfx::utils::SetHooks(config);
  } catch (...) {
    // A hook file that cannot be read leaves the configuration as it was.
  }
}
