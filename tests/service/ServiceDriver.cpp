// Drives the service library in the installation as cfxd does (load, init,
// main, a stop from a thread of its own, clean-up, unload), but ends by
// returning from main, so that the leak check at exit sees whatever the
// unloaded library left behind. The stop comes with SIGTERM ("on-signal") or
// at once, racing the activation ("at-once"); a start that fails needs none.
// Prints ServiceMain's result as 0x%08x, then "unloaded" or "still mapped".
// Exit 2: bad arguments or no library.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using EntryPoint = int32_t (*)(int32_t);

int g_pipe[2] = {-1, -1};
EntryPoint g_stop = nullptr;

void Write(char command) { (void)::write(g_pipe[1], &command, 1); }

void OnSignal(int) { Write('s'); }

void* Stopper(void*) {
  char command = 0;
  if (::read(g_pipe[0], &command, 1) == 1 && command == 's') g_stop(0);
  return nullptr;
}

bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(path)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "on-signal") != 0 && std::strcmp(argv[2], "at-once") != 0)) return 2;
  const bool atOnce = std::strcmp(argv[2], "at-once") == 0;
  char path[PATH_MAX];
  void* library = ::realpath(argv[1], path) != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_GLOBAL) : nullptr;
  if (library == nullptr || ::pipe2(g_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "no service library: %s\n", ::dlerror());
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  const auto entry = [&](const char* name) { return reinterpret_cast<EntryPoint>(::dlsym(library, name)); };
  g_stop = entry("ServiceStop");
  int32_t result = entry("ServiceInit")(0);
  if (result >= 0) {
    pthread_t stopper{};
    ::pthread_create(&stopper, nullptr, Stopper, nullptr);
    if (atOnce) Write('s');
    result = entry("ServiceMain")(0);
    Write('e');
    ::pthread_join(stopper, nullptr);
    entry("ServiceCleanup")(0);
  }
  std::printf("0x%08x\n", static_cast<unsigned>(result));
  std::fflush(stdout);
  ::dlclose(library);
  std::printf("%s\n", Mapped(path) ? "still mapped" : "unloaded");
  std::fflush(stdout);  // before the leak check at exit, which may end the process
  return 0;
}
