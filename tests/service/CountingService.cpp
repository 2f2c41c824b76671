// A service library that forwards every entry point to the real one, named by
// CFX_TEST_REAL_SERVICE, and appends a line to the file CFX_TEST_SERVICE_CALLS for
// each ServiceStop and ServiceCleanup, and "unload" when it is unloaded (after
// closing the real one, so that an unload of this one unloads that one too): a
// test reads them after cfxd has ended.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int32_t kNoRealLibrary = static_cast<int32_t>(0x80004005u);  // E_FAIL

// One write per line, with O_APPEND: lines from two threads never mix.
void Note(const char* name) {
  const char* path = std::getenv("CFX_TEST_SERVICE_CALLS");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const size_t length = std::strlen(name);
  std::memcpy(line, name, length);
  line[length] = '\n';
  (void)::write(fd, line, length + 1);
  ::close(fd);
}

struct RealLibrary {
  ~RealLibrary() {
    if (handle != nullptr) ::dlclose(handle);
    Note("unload");
  }
  std::once_flag opened;
  void* handle = nullptr;
} g_real;

void* Real(const char* name) {
  std::call_once(g_real.opened, [] {
    const char* path = std::getenv("CFX_TEST_REAL_SERVICE");
    if (path != nullptr) g_real.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  });
  return g_real.handle != nullptr ? ::dlsym(g_real.handle, name) : nullptr;
}

int32_t Forward(const char* name, int32_t unused) {
  auto* entry = reinterpret_cast<int32_t (*)(int32_t)>(Real(name));
  return entry != nullptr ? entry(unused) : kNoRealLibrary;
}

int32_t ForwardPointer(const char* name, void* unused) {
  auto* entry = reinterpret_cast<int32_t (*)(void*)>(Real(name));
  return entry != nullptr ? entry(unused) : kNoRealLibrary;
}

}  // namespace

extern "C" {
int32_t ServiceInit(int32_t unused) { return Forward("ServiceInit", unused); }
int32_t ServiceMain(int32_t unused) { return Forward("ServiceMain", unused); }
int32_t ServiceStop(int32_t unused) {
  Note("ServiceStop");
  return Forward("ServiceStop", unused);
}
int32_t ServiceCleanup(int32_t unused) {
  Note("ServiceCleanup");
  return Forward("ServiceCleanup", unused);
}
void ServiceSetStartedCallback(void (*started)()) {
  auto* entry = reinterpret_cast<void (*)(void (*)())>(Real("ServiceSetStartedCallback"));
  if (entry != nullptr) entry(started);
}
void* TesselCreateThread(const wchar_t* commandLine) {
  auto* entry = reinterpret_cast<void* (*)(const wchar_t*)>(Real("TesselCreateThread"));
  return entry != nullptr ? entry(commandLine) : nullptr;
}
int32_t StartServerFromService(void* unused) { return ForwardPointer("StartServerFromService", unused); }
int32_t StopServerFromService(void* unused) { return ForwardPointer("StopServerFromService", unused); }
}
