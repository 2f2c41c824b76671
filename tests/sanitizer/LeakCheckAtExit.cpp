// Loads a library with a thread-local, allocates through it on the main thread
// and on a thread that still runs when the program ends by exit, as programs
// of the store whose libraries keep threads do:
//
//   cfxtest_leak_check_exit LIBRARY held|dropped
//
// "held" keeps each block in the thread's thread-local: the leak check at exit
// must finish and find nothing. "dropped" loses both: it must report them.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[2], "held") != 0 && std::strcmp(argv[2], "dropped") != 0)) {
    std::fprintf(stderr, "usage: %s LIBRARY held|dropped\n", argv[0]);
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 2;
  }
  const auto hold = reinterpret_cast<void (*)(bool)>(::dlsym(library, "cfxtestHold"));
  if (hold == nullptr) return 2;
  const bool keep = std::strcmp(argv[2], "held") == 0;
  hold(keep);
  std::atomic<bool> holding{false};
  // Never joined: it is still there when the leak check runs.
  std::thread([&] {
    hold(keep);
    holding = true;
    for (;;) ::pause();
  }).detach();
  while (!holding) std::this_thread::yield();
  std::exit(0);
}
