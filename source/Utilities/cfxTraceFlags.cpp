#include "source/Utilities/cfxTraceFlags.h"

#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace {

std::string ReadFirstToken(const char* path);
constexpr uint32_t kUnread = 0xFFFFFFFF;
uint32_t g_traceFlags = kUnread;

std::string ReadFirstToken(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return {};
  char token[1024];
  std::string result;
  if (std::fscanf(file, "%1023s", token) == 1) result = token;
  std::fclose(file);
  return result;
}

}  // namespace

extern "C" uint32_t cfxGetTraceFlags() {
  if (g_traceFlags != kUnread) return g_traceFlags;
  g_traceFlags = 0;
  const std::string dir = ReadFirstToken(cfx::utils::kInstallDirFile);
  if (dir.empty()) return 0;
  std::FILE* file = std::fopen((dir + "/cfxtrace.txt").c_str(), "r");
  if (file == nullptr) return 0;
  unsigned level = 0;
  unsigned mask = 0;
  if (std::fscanf(file, "%u %u", &level, &mask) == 2) g_traceFlags = level | (mask << 4);
  std::fclose(file);
  return g_traceFlags;
}

namespace cfx::utils {

std::string InstallDirectory() { return ReadFirstToken(kInstallDirFile); }

bool TraceAllowed(uint32_t flags, uint32_t request) {
  const uint32_t level = request & 3;
  if ((flags & 3) < level) return false;
  return level != 3 || (((request >> 4) & 0xFF) & (flags >> 4)) != 0;
}

void Trace(const char* module, uint32_t request, int32_t line, const char* text) {
  if (!TraceAllowed(cfxGetTraceFlags(), request)) return;
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s(%" PRId32 ") : trace %d %lu: %s\n", module, line,
                static_cast<int>(::getpid()), static_cast<unsigned long>(::pthread_self()), text);
  std::fputs(buffer, stdout);
}

}  // namespace cfx::utils
