/*
 * Interposes this program's cfxTestHook ahead of the library's and forwards calls to it unless
 * quiet; while recording, names collect in a shared list that RecordedPoints filters.
 */
#include "tests/source/Common/HookRecorder.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>

namespace {

bool g_recording = false;
bool g_quiet = false;
std::vector<std::string> g_names;

}  // namespace

extern "C" int32_t cfxTestHook(const char* name) {
  using Hook = int32_t (*)(const char*);
  // RTLD_NEXT searches after this object; a default lookup could find this function again and
  // recurse.
  static const Hook next = reinterpret_cast<Hook>(::dlsym(RTLD_NEXT, "cfxTestHook"));
  if (g_quiet) return 0;
  if (g_recording && name != nullptr) g_names.emplace_back(name);
  return next(name);
}

namespace cfxtest {

void RecordHooks(bool on) {
  if (on) g_names.clear();
  g_recording = on;
}

void QuietHooks(bool quiet) { g_quiet = quiet; }

const std::vector<std::string>& RecordedHooks() { return g_names; }

std::vector<std::string> RecordedPoints(const std::string& kind) {
  // The quote ends the kind, so TestHook does not match TestHookNT names.
  const std::string prefix = kind + "\"";
  std::vector<std::string> points;
  for (const std::string& name : g_names)
    if (name.compare(0, prefix.size(), prefix) == 0 && std::find(points.begin(), points.end(), name) == points.end())
      points.push_back(name);
  return points;
}

}  // namespace cfxtest
