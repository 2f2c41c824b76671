// The test hooks of the Windows builds: the same points and actions as the Linux
// utility library's, read from "CFXHooks.ini" beside this library (section "Hook":
// "Name", and the actions "Crash", "Hang" with "HangTime", "SimulateMemoryAllocation-
// Failure", "SimulateMemoryAllocationFailureAndThrow"). Only what the object database
// uses is here; memory exhaustion is not.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "source/Utilities/cfxTestHook.h"

namespace {

struct HookConfig {
  std::string name;
  bool hang = false;
  uint32_t hangTimeMs = 0x7FFFFFFF;
  bool crash = false;
  bool failAllocation = false;
  bool failAllocationAndThrow = false;
};

// The configuration is written by a refresh and read by the points; one critical
// section guards it (the win32 thread model has no standard mutex).
CRITICAL_SECTION gLock;
HookConfig* gConfig = nullptr;
std::atomic<bool> gArmed{false};

struct LockInit {
  LockInit() {
    ::InitializeCriticalSection(&gLock);
    gConfig = new HookConfig;
  }
} gLockInit;

class Hold {
 public:
  Hold() { ::EnterCriticalSection(&gLock); }
  ~Hold() { ::LeaveCriticalSection(&gLock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

// "CFXHooks.ini" in the directory of this library.
std::string HookFile() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&HookFile), &self))
    return {};
  char path[MAX_PATH + 1];
  const DWORD n = ::GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string file(path, n);
  const size_t slash = file.find_last_of("\\/");
  return file.substr(0, slash == std::string::npos ? 0 : slash + 1) + "CFXHooks.ini";
}

std::string Value(const std::string& file, const char* key) {
  char text[1024];
  ::GetPrivateProfileStringA("Hook", key, "", text, sizeof text, file.c_str());
  return text;
}

bool IsTrue(const std::string& file, const char* key) { return ::_stricmp(Value(file, key).c_str(), "true") == 0; }

}  // namespace

extern "C" void cfxRefreshHook() {
  try {
    const std::string file = HookFile();
    if (file.empty() || ::GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    const std::string name = Value(file, "Name");
    if (name.empty()) return;
    Hold hold;
    HookConfig& config = *gConfig;
    config.name = name;
    if (IsTrue(file, "Crash")) config.crash = true;
    if (IsTrue(file, "Hang")) config.hang = true;
    if (IsTrue(file, "SimulateMemoryAllocationFailure")) config.failAllocation = true;
    if (IsTrue(file, "SimulateMemoryAllocationFailureAndThrow")) config.failAllocationAndThrow = true;
    if (config.hang) {
      const std::string time = Value(file, "HangTime");
      char* end = nullptr;
      const unsigned long value = std::strtoul(time.c_str(), &end, 10);
      config.hangTimeMs = !time.empty() && *end == '\0' && value <= 0xFFFFFFFFul ? uint32_t(value) : 0x7FFFFFFF;
    }
    gArmed.store(true, std::memory_order_release);
  } catch (...) {
    // A hook file that cannot be read leaves the configuration as it was.
  }
}

extern "C" int32_t cfxTestHook(const char* name) {
  if (name == nullptr || !gArmed.load(std::memory_order_acquire)) return 0;
  HookConfig config;
  {
    Hold hold;
    if (gConfig->name != name) return 0;
    config = *gConfig;
  }
  if (config.hang) {
    ::Sleep(config.hangTimeMs);
    return 1;
  }
  if (config.crash) std::exit(0);
  if (config.failAllocationAndThrow && !config.failAllocation) throw std::bad_alloc();
  return 1;
}
